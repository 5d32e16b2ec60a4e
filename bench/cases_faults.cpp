// What fault rules cost the monitor when none applies: 44 B round trips through
// `quor monitor` with a rule loaded that matches nothing, against the plain monitor.
#include <memory>
#include <string>
#include <vector>

#include "cases.h"
#include "monitor_connection.h"
#include "transactions.h"

namespace bench {

void add_fault_cases(Bench &bench) {
  const std::string g = "44 B round trip through quor monitor, AF_UNIX";
  const char *id = "monitor_fault_unix_44";
  const char *label = "through quor monitor --quiet --fault (matches nothing)";
#ifdef QUOR_TOOL_PATH
  Bench *b = &bench;
  // The transactions' cmd is 1: the rule reads every header and takes none.
  const std::vector<std::string> options = {"--fault", "cmd=0x8000-0xFFFF drop"};
  int fd = bench.own(std::make_unique<MonitorConnection>(QUOR_TOOL_PATH, bench.scratch(), options))->fd();
  bench.add_latency(id, g, label, "quor", "monitor_unix_44", 300,
                    [b, fd] { return quor_transaction(fd, kSmall, b->payload); });
#else
  bench.add(id, g, label, "quor", "monitor_unix_44", 300).unavailable = "the quor tool is not built";
#endif
}

}  // namespace bench
