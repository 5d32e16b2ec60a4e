/*
 * Turns a finished run into a text table, a JSON summary and an SVG picture. report() gathers the
 * machine facts and the goals once and hands the same values on, so the outputs agree with each
 * other. The table is printed before any file is written. The table and the picture both walk the
 * cases in Bench's order and look up computed figures by case id, while the latency panels receive
 * the samples themselves.
 */
#include "report.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "picture.h"

namespace bench {
namespace {

// One line per case under the heading of its group: n, p50, p99 and the ratio
// to the case it names.
std::string cases_table(const Bench &bench, const Machine &machine) {
  std::ostringstream t;
  t << "libquor comparison  " << machine.date << "  " << machine.arch << " " << machine.kernel << ", "
    << machine.cores << " cores, " << machine.cpu << "\n";
  t << bench.options().passes << " passes round-robin in one process, " << static_cast<int>(bench.elapsed_s())
    << " s; thread's timer slack " << machine.timer_slack_ns << " ns; ratio = p50 / p50 of the named case\n";

  char line[256];
  std::string group;
  for (const Case &c : bench.cases()) {
    // A heading is printed whenever the group differs from the previous case's, so cases of one
    // group must stand next to each other; a group that came back later would get a second
    // heading.
    if (c.group != group) {
      group = c.group;
      t << "\n" << group << "\n";
      snprintf(line, sizeof line, "  %-54s %6s %11s %11s  %s\n", "", "n", "p50", "p99", "ratio");
      t << line;
    }
    // A case without figures gets its reason in place of numbers and its stats are not looked up.
    // Unavailable is tested first, so it wins when both texts are set.
    if (!c.unavailable.empty()) {
      snprintf(line, sizeof line, "  %-54s unavailable: %s\n", c.label.c_str(), c.unavailable.c_str());
      t << line;
      continue;
    }
    if (!c.failed.empty()) {
      snprintf(line, sizeof line, "  %-54s FAILED: %s\n", c.label.c_str(), c.failed.c_str());
      t << line;
      continue;
    }
    const Stats &s = bench.stats(c.id);
    std::string p50 = c.kind == Kind::kRate ? format_rate(s.p50) : format_time(s.p50);
    // For a time the bad tail is the high end, for a rate it is the low end, so rate rows put p1
    // in the p99 column.
    std::string p99 = c.kind == Kind::kRate ? format_rate(s.p1) : format_time(s.p99);
    std::string ratio;
    // The ratio stays blank when the case names no reference or the reference has no positive p50,
    // which also rules out a division by zero. A p50 of 3000 against a reference of 2000 prints as
    // 1.50x followed by the reference's id.
    if (!c.ref.empty() && bench.p50_of(c.ref) > 0) {
      const Case *r = bench.find(c.ref);
      char buf[128];
      snprintf(buf, sizeof buf, "%.2fx %s", s.p50 / bench.p50_of(c.ref), r != nullptr ? r->id.c_str() : "");
      ratio = buf;
    }
    snprintf(line, sizeof line, "  %-54s %6zu %11s %11s  %s\n", c.label.c_str(), s.n, p50.c_str(),
             p99.c_str(), ratio.c_str());
    t << line;
  }
  t << "  (rate rows: p50 and, under p99, the 1st percentile of the per-batch rates)\n";
  return t.str();
}

std::string allocations_table(const std::vector<AllocRow> &allocations) {
  std::string t = "\nallocations per message in the steady state (interposed malloc/calloc/realloc)\n";
  char line[256];
  for (const auto &a : allocations) {
    // The measured counts keep two decimals, so one stray allocation in a hundred messages still
    // shows as 0.01; the expected count is printed as a whole number.
    snprintf(line, sizeof line, "  %-54s %6.2f  (expected %.0f; frees %.2f)\n", a.what.c_str(), a.per_message,
             a.expected, a.frees_per_message);
    t += line;
  }
  return t;
}

// Latency distributions of the round-trip groups, and the rates as bars.
std::string picture(const Bench &bench, const Machine &machine) {
  std::vector<Panel> panels;
  for (const char *prefix : {"44 B round trip", "1 MiB echo"}) {
    Panel p;
    p.title = std::string(prefix) + (strcmp(prefix, "44 B round trip") == 0
                                         ? ": latency per round trip"
                                         : " (0x100000 B each way): latency per round trip");
    for (const Case &c : bench.cases()) {
      // rfind with position 0 can match only at the start, so this is a prefix test: one panel
      // takes in every latency group whose name begins with the prefix, whatever transport
      // follows.
      if (c.group.rfind(prefix, 0) != 0 || c.kind != Kind::kLatency) continue;
      Series s;
      // The transport is read from the group's name, so a group without "TCP" in it lands under
      // AF_UNIX.
      s.section = c.group.find("TCP") != std::string::npos ? "TCP LOOPBACK" : "AF_UNIX";
      s.label = c.label;
      s.family = c.family;
      s.samples = c.samples;
      // An empty note means the samples are to be drawn; the reason itself is left to the table.
      s.note = !c.unavailable.empty() ? "unavailable" : !c.failed.empty() ? "failed" : "";
      p.rows.push_back(std::move(s));
    }
    panels.push_back(std::move(p));
  }
  std::vector<Bar> bars;
  for (const Case &c : bench.cases()) {
    if (c.kind != Kind::kRate) continue;
    Bar b;
    b.label = c.label;
    b.family = c.family;
    b.value = bench.stats(c.id).p50;
    // Groups sharing one of these two prefixes are merged under a common heading; other rate
    // groups keep their own name.
    if (c.group.rfind("server", 0) == 0) {
      b.group = "server: messages answered per second";
    } else if (c.group.rfind("client threads", 0) == 0) {
      b.group = "client threads: transactions per second (" + std::to_string(machine.cores) + " cores)";
    } else {
      b.group = c.group;
    }
    bars.push_back(std::move(b));
  }
  std::string title = std::string("libquor against the floor, ZeroMQ and nng  (") + machine.arch + ", " +
                      std::to_string(machine.cores) + " cores, " + machine.date + ")";
  return render_svg(title, panels, bars);
}

void write_file(const std::string &path, const std::string &text) {
  // Opening truncates an earlier run's file, and the stream's destructor flushes and closes it on
  // return.
  std::ofstream out(path);
  out << text;
}

}  // namespace

void report(const Bench &bench, const std::vector<AllocRow> &allocations) {
  const Machine machine = machine_facts();
  const std::vector<Goal> goals = goals_of(bench, allocations, machine.cores);
  const std::string table = cases_table(bench, machine) + allocations_table(allocations) + goals_table(goals);
  fputs(table.c_str(), stdout);
  // Flushed here so that the table is out even if the run stops while the files are being written.
  fflush(stdout);

  const std::string &dir = bench.options().out_dir;
  // mkdir makes only the last component, so the parents of the output directory must exist; a
  // directory already there is left as it is.
  mkdir(dir.c_str(), 0755);
  write_file(dir + "/latest.txt", table);
  write_file(dir + "/latest.json", report_json(bench, machine, allocations, goals));
  write_file(dir + "/latest.svg", picture(bench, machine));
}

}  // namespace bench
