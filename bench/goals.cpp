/*
 * Turns the results of one run into goals that pass or fail, and prints them as a section of the
 * table. A goal carries its value, limit and direction, and whether its cases produced results. A
 * missing case can leave a value that would pass, so the measured flag has to be right for each
 * row. The allocation counts are folded into a single yes or no goal.
 */
#include "goals.h"

#include <stdio.h>

#include <initializer_list>

#include "cases.h"

namespace bench {

bool allocations_as_expected(const std::vector<AllocRow> &rows) {
  bool ok = !rows.empty();
  for (const AllocRow &a : rows)
    if (a.per_message != a.expected) ok = false;
  return ok;
}

// cores is only printed in the text of the thread goal; it does not scale the limit, which stays
// 6.5 on any machine.
std::vector<Goal> goals_of(const Bench &bench, const std::vector<AllocRow> &allocations, int cores) {
  auto measured = [&bench](std::initializer_list<const char *> ids) {
    // A median of zero or less stands for a case without a result, and one such id makes the whole
    // goal unmeasured.
    for (const char *id : ids)
      if (bench.p50_of(id) <= 0) return false;
    return true;
  };
  // Gives 0 when the denominator is missing instead of dividing by it. Since 0 would pass an
  // at-most goal, the rows that call this hand the same ids to measured.
  auto ratio = [&bench](const char *a, const char *b) {
    return bench.p50_of(b) > 0 ? bench.p50_of(a) / bench.p50_of(b) : 0;
  };
  const double p99_ratio =
      bench.p99_of("quor_unix_1m") > 0 ? bench.p99_of("quor_tcp_1m") / bench.p99_of("quor_unix_1m") : 0;
  // The values follow the field order of Goal: text, value, limit, at_most, measured. Some rows
  // compare with a fixed budget instead of a second case: a replay of 1.5 s is 1.5e9 / 2e9 = 0.75,
  // and 100 access checks in 50,000 ns are 500 ns each, so 0.5. The memory goal has no case id, so
  // a value above 0 counts as measured.
  return {
      {"44 B AF_UNIX transaction p50 / floor + drain (slack 1 ns)",
       ratio("quor_unix_44", "floor_drain_unix_44"), 1.1, true,
       measured({"quor_unix_44", "floor_drain_unix_44"})},
      {"44 B AF_UNIX transaction p50 / nng req/rep ipc p50 (below 1)", ratio("quor_unix_44", "nng_ipc_44"),
       1.0, true, measured({"quor_unix_44", "nng_ipc_44"})},
      {"44 B AF_UNIX Python client p50 / C client p50", ratio("python_sync_unix_44", "quor_unix_44"), 1.5,
       true, measured({"python_sync_unix_44", "quor_unix_44"})},
      {"44 B AF_UNIX Python asyncio client p50 / C client p50",
       ratio("python_asyncio_unix_44", "quor_unix_44"), 1.5, true,
       measured({"python_asyncio_unix_44", "quor_unix_44"})},
      {"server rate, libquor / raw echo", ratio("server_quor", "server_raw"), 0.9, false,
       measured({"server_quor", "server_raw"})},
      {"1 MiB AF_UNIX transaction p50 / raw 512 B floor", ratio("quor_unix_1m", "floor_unix_1m"), 1.1, true,
       measured({"quor_unix_1m", "floor_unix_1m"})},
      {"1 MiB TCP p50 / 1 MiB AF_UNIX p50", ratio("quor_tcp_1m", "quor_unix_1m"), 1.5, true,
       measured({"quor_tcp_1m", "quor_unix_1m"})},
      {"1 MiB TCP p99 / 1 MiB AF_UNIX p99", p99_ratio, 1.5, true, measured({"quor_tcp_1m", "quor_unix_1m"})},
      {"8 client threads / 1 client thread, round trips (" + std::to_string(cores) + " cores)",
       ratio("threads_8", "threads_1"), 6.5, false, measured({"threads_8", "threads_1"})},
      {"quor serve / example echo server, 8 x 44 B round trips", ratio("tool_serve_8", "tool_echo_8"), 0.9,
       false, measured({"tool_serve_8", "tool_echo_8"})},
      {"quor serve / example echo server, 1 MiB p50", ratio("tool_serve_1m", "tool_echo_1m"), 1.1, true,
       measured({"tool_serve_1m", "tool_echo_1m"})},
      {"44 B AF_UNIX through quor monitor --metrics p50 / plain monitor p50",
       ratio("monitor_metrics_unix_44", "monitor_unix_44"), 1.1, true,
       measured({"monitor_metrics_unix_44", "monitor_unix_44"})},
      {"44 B through quor monitor, a fault rule matching nothing / no rule",
       ratio("monitor_fault_unix_44", "monitor_unix_44"), 1.1, true,
       measured({"monitor_fault_unix_44", "monitor_unix_44"})},
      {"quor replay of 10,000 connections / 2 s", bench.p50_of("tool_replay_10k") / 2e9, 1.0, true,
       measured({"tool_replay_10k"})},
      {"access check, 100 rules: ns per check / 1000 ns", bench.p50_of("acl_check_100") / 100 / 1000, 1.0,
       true, measured({"acl_check_100"})},
      {"quor.lua: tshark's time per message beyond its own / 25 us",
       (bench.p50_of("tshark_quor_lua") - bench.p50_of("tshark_alone")) / 25000.0, 1.0, true,
       measured({"tshark_quor_lua", "tshark_alone"})},
      {"quor.lua: tshark's peak memory with it / without", dissector_memory_ratio(), 1.5, true,
       dissector_memory_ratio() > 0},
      {"quor decode --schema / quor decode, 100,000 small replies",
       ratio("decode_schema_small", "decode_small"), 2.0, true,
       measured({"decode_schema_small", "decode_small"})},
      {"quor call by name with JSON: time added to a 44 B call / 1 ms",
       (bench.p50_of("call_schema_44") - bench.p50_of("call_cmd_44")) / 1e6, 1.0, true,
       measured({"call_schema_44", "call_cmd_44"})},
      {"generated C: wifi.scan reply encode / memcpy of the struct",
       ratio("gen_c_encode_scan", "memcpy_scan_out"), 2.0, true,
       measured({"gen_c_encode_scan", "memcpy_scan_out"})},
      {"generated C: wifi.scan reply decode / memcpy of the struct",
       ratio("gen_c_decode_scan", "memcpy_scan_in"), 2.0, true,
       measured({"gen_c_decode_scan", "memcpy_scan_in"})},
      {"allocations: server receive 0, server send 0, client transaction 1, access check 0, generated C 0",
       allocations_as_expected(allocations) ? 1.0 : 0.0, 1.0, false, true, true},
  };
}

std::string goals_table(const std::vector<Goal> &goals) {
  std::string t = "\ngoals (ratios within this run)\n";
  char line[256];
  for (const Goal &g : goals) {
    // This test comes first because met() is also false for an unmeasured goal, which would
    // otherwise print as MISSED.
    if (!g.measured) {
      snprintf(line, sizeof line, "  %-66s %8s  n/a\n", g.text.c_str(), "-");
    } else if (g.yes_no) {
      snprintf(line, sizeof line, "  %-66s %8s  %s\n", g.text.c_str(), g.value >= 1 ? "yes" : "no",
               g.met() ? "met" : "MISSED");
    } else {
      // Rounding affects the print only, as met() compares the full value: 1.104 against a limit
      // of 1.1 shows as 1.10x and still reads MISSED. The width of 66 pads shorter texts and does
      // not cut longer ones.
      snprintf(line, sizeof line, "  %-66s %7.2fx  %s (%s %.2f)\n", g.text.c_str(), g.value,
               g.met() ? "met" : "MISSED", g.at_most ? "<=" : ">=", g.limit);
    }
    t += line;
  }
  return t;
}

}  // namespace bench
