// What `quor monitor` costs a transaction: 44 B round trips straight to a
// server, through the monitor, and through the monitor writing a pcapng capture.
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "echo_servers.h"
#include "fixtures.h"
#include "processes.h"
#include "transactions.h"

namespace bench {
namespace {

// A library client connected through a `quor monitor` process to an echo
// server thread; the monitor is stopped with SIGTERM when the run ends.
class MonitorConnection : public Fixture {
 public:
  MonitorConnection(const char *tool, Scratch &scratch, const std::string &pcap) {
    const std::string server_path = scratch.path("monitored");
    const std::string monitor_path = scratch.path("monitor");
    Address server = unix_address(server_path);
    listen_fd_ = socket_init(server.sa());
    if (listen_fd_ < 0 || socket_listen(listen_fd_, 8) != 0) die("socket_init/socket_listen failed");

    std::vector<std::string> args = {tool,         "monitor", "--quiet",  "--listen",
                                     monitor_path, "--to",    server_path};
    if (!pcap.empty()) args.insert(args.end(), {"--pcap", pcap});
    pid_ = spawn_quietly(args);

    // The monitor connects upstream when its client connects: accept that in a
    // thread, which then answers like the direct row's server.
    int l = listen_fd_;
    server_ = std::thread([l] {
      int accepted = -1;
      for (int i = 0; i < 500 && accepted <= 0; ++i) {
        pollfd p = {l, POLLIN, 0};
        poll(&p, 1, 10);
        accepted = socket_accept(l, nullptr, nullptr, 0);
      }
      if (accepted > 0) quor_echo_server(accepted);
    });
    client_ = connect_when_listening(monitor_path);
    if (client_ < 0) die("cannot connect through quor monitor");
  }
  ~MonitorConnection() override {
    close(client_);
    stop_process(pid_);
    server_.join();
    close(listen_fd_);
  }
  int fd() const { return client_; }

 private:
  pid_t pid_ = -1;
  int listen_fd_ = -1;
  int client_ = -1;
  std::thread server_;
};

}  // namespace

void add_monitor_cases(Bench &bench) {
  const std::string g = "44 B round trip through quor monitor, AF_UNIX";
  Bench *b = &bench;
  int dfd = bench.own(quor_connection(Net::kUnix, bench.scratch()))->fd();
  bench.add_latency("monitor_direct_unix_44", g, "direct: libquor send_message_to_server", "quor", "", 300,
                    [b, dfd] { return quor_transaction(dfd, kSmall, b->payload); });
#ifdef QUOR_TOOL_PATH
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
    const std::string pcap = row.pcap ? bench.scratch().path("capture") : "";
    int fd = bench.own(std::make_unique<MonitorConnection>(QUOR_TOOL_PATH, bench.scratch(), pcap))->fd();
    bench.add_latency(row.id, g, row.label, "quor", row.ref, 300,
                      [b, fd] { return quor_transaction(fd, kSmall, b->payload); });
  }
#else
  for (const char *id : {"monitor_unix_44", "monitor_pcap_unix_44"}) {
    bench.add(id, g, id, "quor", "monitor_direct_unix_44", 300).unavailable = "the quor tool is not built";
  }
#endif
}

}  // namespace bench
