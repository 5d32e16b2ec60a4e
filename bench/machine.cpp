/*
 * Gathers the facts that put a run's numbers in context from uname, /proc/cpuinfo, the scheduler's
 * affinity mask and the calling thread's timer slack.
 */
#include "machine.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace bench {
namespace {

int online_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process pinned to two cores gets 2 here, however many the machine has; the system-wide count
  // below is only the fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

Machine machine_facts() {
  Machine m;
  struct utsname un;
  uname(&un);
  char date[64];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", localtime(&now));
  m.date = date;
  m.arch = un.machine;
  m.kernel = un.release;
  m.cpu = cpu_model();
  m.cores = online_cores();
  m.timer_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return m;
}

}  // namespace bench
