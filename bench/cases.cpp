/*
 * Registers the rows of the comparison; Bench::run() ranks groups by first appearance, so the
 * order of these calls decides the order of the groups.
 */
#include "cases.h"

namespace bench {

void add_cases(Bench &bench) {
  add_drain_cases(bench);
  for (Net net : {Net::kUnix, Net::kTcp}) add_round_trip_cases(bench, net);
  add_monitor_cases(bench);
  add_metrics_cases(bench);
  add_fault_cases(bench);
  add_python_cases(bench);
  add_server_rate_cases(bench);
  add_thread_scaling_cases(bench);
  add_tool_cases(bench);
  add_dissector_cases(bench);
  add_acl_cases(bench);
  add_schema_cases(bench);
  add_gen_c_cases(bench);
}

}  // namespace bench
