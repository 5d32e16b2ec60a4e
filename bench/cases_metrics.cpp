// What `quor monitor --metrics` costs a transaction against the plain monitor.
#include <string>
#include <vector>

#include "cases.h"
#include "monitor_connection.h"
#include "transactions.h"

namespace bench {

void add_metrics_cases(Bench &bench) {
  // Must equal the group string in cases_monitor.cpp, or the row is printed apart from the plain
  // monitor it is compared with.
  const std::string g = "44 B round trip through quor monitor, AF_UNIX";
  const char *id = "monitor_metrics_unix_44";
#ifdef QUOR_TOOL_PATH
  Bench *b = &bench;
  const std::vector<std::string> extra = {"--metrics", bench.scratch().path("metrics")};
  // bench.own() keeps the connection alive until the run ends, so the operation can hold the bare
  // descriptor.
  int fd = bench.own(std::make_unique<MonitorConnection>(QUOR_TOOL_PATH, bench.scratch(), extra))->fd();
  bench.add_latency(id, g, "through quor monitor --quiet --metrics ADDR", "quor", "monitor_unix_44", 300,
                    [b, fd] { return quor_transaction(fd, kSmall, b->payload); });
#else
  bench.add(id, g, id, "quor", "monitor_unix_44", 300).unavailable = "the quor tool is not built";
#endif
}

}  // namespace bench
