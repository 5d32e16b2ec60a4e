// The load of quor bench: its settings, the connections, and the closed and open
// loops that run in one thread per connection.
#ifndef QUOR_TOOL_BENCH_LOAD_H
#define QUOR_TOOL_BENCH_LOAD_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "address.h"
#include "bench/figures.h"
#include "message.h"

namespace quor_tool::bench {

inline constexpr int kMaxConnections = 512;  // the library's waits take descriptors below FD_SETSIZE
// The open loop keeps at most this many requests waiting for a reply, in all
// connections together; a schedule that runs further ahead waits unsent.
inline constexpr size_t kMaxBacklog = size_t{1} << 18;

struct Settings {
  Address address;
  int connections = 1;
  uint64_t requests = 0;  // 0: bounded by duration only
  double duration_s = 0;  // 0: bounded by requests only
  double warmup_s = 0;
  double rate = 0;  // 0: closed loop
  int timeout_ms = kDefaultTimeoutMs;
  uint64_t reconnect_every = 0;
  quor_message_header_t hdr{};
  std::vector<Bytes> payloads;  // used in turn
  bool verify = false;
  int progress = -1;  // -1: when standard error is a terminal
  const char *histogram_path = nullptr;
  const char *plot_path = nullptr;
  std::string slo;
  bool open_loop() const { return rate > 0; }
};

// The socket a connection's thread works on, so that a stop can cut short the
// wait it is in.
struct Slot {
  std::mutex lock;
  int fd = -1;
};

// Shared by the threads of one run.
struct Run {
  const Settings &settings;
  Figures figures;
  int64_t start_ns = 0;              // the schedule's origin
  int64_t measure_ns = 0;            // end of the warmup
  int64_t end_ns = 0;                // end of the measured time; INT64_MAX when bounded by requests
  int64_t schedule_end_ns = 0;       // open loop: when the last request is due
  std::atomic<uint64_t> tickets{0};  // measured requests handed out (closed loop)
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<bool> backlog_full{false};  // the open loop reached kMaxBacklog
  std::unique_ptr<Slot[]> slots;          // one for each connection
  explicit Run(const Settings &s) : settings(s), slots(new Slot[static_cast<size_t>(s.connections)]) {}
};

int64_t now_ns();

// A connected, accepted client socket for connection `slot`, kept in its slot;
// -1 with the library's result in `rc` (-2: no socket, errno in `err`), or after
// a stop.
int open_connection(Run &run, int slot, int *rc, int *err);
// Closes the socket of connection `slot`.
void close_connection(Run &run, int slot, int fd);

// What --verify asks of a reply: an echo of the request.
bool echoes(const quor_message_header_t &reply, const uint8_t *body, const Bytes &sent);

// The threads' work: one transaction after the other, or the open loop's schedule.
void closed_loop(Run &run, int slot, int fd);
void open_loop(Run &run, int slot, int fd);

// Why the connections could not all be made: the library's result and errno.
struct ConnectFailure {
  int rc = 0;
  int err = 0;
};

// Makes every connection before the clock starts: a server that cannot take them
// all is a failure to connect, not a slow first request. False with `failure`,
// and nothing left open, when one could not be made.
bool connect_all(Run &run, std::vector<int> *fds, ConnectFailure *failure);

// Runs the load on the connections `fds` until its bound or until SIGINT or
// SIGTERM, calling `tick` about every 50 ms. `interrupted` says whether a signal
// ended the run; `finished_ns` is when the last thread ended.
void run_load(Run &run, const std::vector<int> &fds, const std::function<void(int64_t now)> &tick,
              bool *interrupted, int64_t *finished_ns);

}  // namespace quor_tool::bench

#endif  // QUOR_TOOL_BENCH_LOAD_H
