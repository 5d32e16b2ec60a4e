// A library client connected through a `quor monitor` process to an echo server thread.
#ifndef QUOR_BENCH_MONITOR_CONNECTION_H
#define QUOR_BENCH_MONITOR_CONNECTION_H

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace bench {

// The monitor runs with --quiet and `options`; it is stopped with SIGTERM when
// the run ends.
class MonitorConnection : public Fixture {
 public:
  MonitorConnection(const char *tool, Scratch &scratch, const std::vector<std::string> &options);
  ~MonitorConnection() override;
  int fd() const { return client_; }

 private:
  pid_t pid_ = -1;
  int listen_fd_ = -1;
  int client_ = -1;
  std::thread server_;
};

}  // namespace bench

#endif  // QUOR_BENCH_MONITOR_CONNECTION_H
