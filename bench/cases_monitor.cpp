// What `quor monitor` costs a transaction: 44 B round trips straight to a
// server, through the monitor, and through the monitor writing a pcapng capture.
#include <string>
#include <vector>

#include "cases.h"
#include "fixtures.h"
#include "monitor_connection.h"
#include "transactions.h"

namespace bench {

void add_monitor_cases(Bench &bench) {
  const std::string g = "44 B round trip through quor monitor, AF_UNIX";
  Bench *b = &bench;
  // The fixture belongs to the bench, and the operation keeps only its descriptor. Both are
  // captured by value because the operation runs long after this function has returned.
  int dfd = bench.own(quor_connection(Net::kUnix, bench.scratch()))->fd();
  bench.add_latency("monitor_direct_unix_44", g, "direct: libquor send_message_to_server", "quor", "", 300,
                    [b, dfd] { return quor_transaction(dfd, kSmall, b->payload); });
#ifdef QUOR_TOOL_PATH
  // Each ref names the row one step simpler: the plain monitor is measured against the direct
  // connection, the capturing one against the plain monitor, so its ratio shows what the capture
  // adds.
  const struct {
    const char *id;
    const char *label;
    const char *ref;
    bool pcap;
  } rows[] = {
      {"monitor_unix_44", "through quor monitor --quiet", "monitor_direct_unix_44", false},
      {"monitor_pcap_unix_44", "through quor monitor --quiet --pcap FILE", "monitor_unix_44", true},
  };
  for (const auto &row : rows) {
    std::vector<std::string> options;
    if (row.pcap) options = {"--pcap", bench.scratch().path("capture")};
    int fd = bench.own(std::make_unique<MonitorConnection>(QUOR_TOOL_PATH, bench.scratch(), options))->fd();
    bench.add_latency(row.id, g, row.label, "quor", row.ref, 300,
                      [b, fd] { return quor_transaction(fd, kSmall, b->payload); });
  }
#else
  // The ids match those of the built branch, so rows that name monitor_unix_44 as their ref still
  // find it.
  for (const char *id : {"monitor_unix_44", "monitor_pcap_unix_44"}) {
    bench.add(id, g, id, "quor", "monitor_direct_unix_44", 300).unavailable = "the quor tool is not built";
  }
#endif
}

}  // namespace bench
