// The rows of the comparison, one function per group of rows; add_cases
// (cases.cpp) calls them in the order the groups are printed.
//
// A new row goes into the function of its group, or into a function of its
// own (declared here, called from add_cases, in a cases_*.cpp listed in
// CMakeLists.txt). It takes three steps:
//   1. Set up what it runs on, once: a Fixture (fixtures.h) handed to
//      bench.own(), which keeps it until the run ends.
//   2. bench.add_latency(id, group, label, family, ref, n, op): `op` is one
//      timed operation, false when it failed; or bench.add_rate(..., batch):
//      `batch` appends one sample in operations per second. `n` is the count
//      per pass at full scale.
//   3. Where it cannot run (a peer not built in), bench.add(...).unavailable
//      says why; the row is printed with that reason instead of figures.
// `id` is unique: latest.json names the row by it, another row's `ref` takes
// its ratio against it, and goals.cpp may hold it to a goal. A row whose
// `group` is that of an existing group is printed in it, wherever it was added.
// `family` picks the colour in the picture (floor, quor, zmq, nng; others are
// grey); latency rows of the groups "44 B round trip, ..." and "1 MiB echo
// ..." are drawn as distributions, rate rows as bars.
#ifndef QUOR_BENCH_CASES_H
#define QUOR_BENCH_CASES_H

#include <string>

#include "bench.h"
#include "steady_allocations.h"

namespace bench {

void add_cases(Bench &bench);

// cases_round_trip.cpp: the drain's wait, 44 B and 1 MiB round trips over
// AF_UNIX and TCP against the floor, ZeroMQ and nng.
void add_drain_cases(Bench &bench);
void add_round_trip_cases(Bench &bench, Net net);
// The group of the 44 B round trips over `net`.
std::string small_round_trip_group(Net net);
// cases_rate.cpp: one server thread under pipelined clients; client threads.
void add_server_rate_cases(Bench &bench);
void add_thread_scaling_cases(Bench &bench);
// cases_monitor.cpp: 44 B round trips through `quor monitor`, with and without --pcap.
void add_monitor_cases(Bench &bench);
// cases_metrics.cpp: the same through `quor monitor --metrics`.
void add_metrics_cases(Bench &bench);
// cases_faults.cpp: the same through the monitor with a fault rule loaded that
// matches nothing: what looking at every header costs.
void add_fault_cases(Bench &bench);
// cases_python.cpp: the Python package's clients, blocking and asyncio, in the
// 44 B round-trip groups.
void add_python_cases(Bench &bench);
// cases_tool.cpp: quor serve and the example echo server as processes, loaded
// by this program's clients and by quor bench.
void add_tool_cases(Bench &bench);
// cases_dissector.cpp: tshark over a fixed capture, alone and with the
// Wireshark dissector; and tshark's peak memory with the dissector over
// that without (0 when not measured).
void add_dissector_cases(Bench &bench);
double dissector_memory_ratio();
// cases_acl.cpp: a check of the access-rule add-on against 100 rules, and its
// allocations per check (a row of the steady allocations, expected 0).
void add_acl_cases(Bench &bench);
AllocRow acl_check_allocations();
// cases_schema.cpp: quor decode with and without --schema over captures of
// small and of 1 MiB replies; quor call by name with JSON against --cmd.
void add_schema_cases(Bench &bench);
// cases_gen_c.cpp: the C `quor schema c` generates for the example, encoding
// and decoding its scan reply against a memcpy of the struct; and its
// allocations per encode and decode (a row of the steady allocations, expected 0).
void add_gen_c_cases(Bench &bench);
AllocRow gen_c_allocations();

}  // namespace bench

#endif  // QUOR_BENCH_CASES_H
