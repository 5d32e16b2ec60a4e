// A library client through a `quor monitor` process, to an echo server thread.
#include "monitor_connection.h"

#include <poll.h>
#include <unistd.h>

#include "echo_servers.h"
#include "processes.h"
#include "sockets.h"

namespace bench {

MonitorConnection::MonitorConnection(const char *tool, Scratch &scratch,
                                     const std::vector<std::string> &options) {
  const std::string server_path = scratch.path("monitored");
  const std::string monitor_path = scratch.path("monitor");
  Address server = unix_address(server_path);
  listen_fd_ = socket_init(server.sa());
  if (listen_fd_ < 0 || socket_listen(listen_fd_, 8) != 0) die("socket_init/socket_listen failed");

  std::vector<std::string> args = {tool, "monitor", "--quiet", "--listen", monitor_path, "--to", server_path};
  args.insert(args.end(), options.begin(), options.end());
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

MonitorConnection::~MonitorConnection() {
  close(client_);
  stop_process(pid_);
  server_.join();
  close(listen_fd_);
}

}  // namespace bench
