// The facts of the machine a run was measured on, as the report prints them.
#ifndef QUOR_BENCH_MACHINE_H
#define QUOR_BENCH_MACHINE_H

#include <string>

namespace bench {

struct Machine {
  std::string date;  // local time, "YYYY-MM-DD HH:MM:SS"
  std::string arch;  // uname -m
  std::string kernel;
  std::string cpu;  // the model name of /proc/cpuinfo, or "unknown"
  int cores = 0;    // the cores this process may run on
  int timer_slack_ns = 0;
};

Machine machine_facts();

}  // namespace bench

#endif  // QUOR_BENCH_MACHINE_H
