// quor bench's connections, its closed loop, and the run that drives one thread
// per connection.
#include "bench/load.h"

#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "results.h"
#include "stop_pipe.h"

namespace quor_tool::bench {

namespace {

constexpr int kReconnectBackoffMs = 10;
constexpr int kTickMs = 50;

// A result of send_message_to_server as one of the kinds, by the exit status
// quor call gives it; -1 when it is a reply.
int kind_of_transaction(int rc) {
  if (rc == 0) return -1;
  switch (result_meaning(LibraryCall::kTransaction, rc).status) {
    case kExitTimeout: return kTimeout;
    case kExitClosed: return kClosed;
    case kExitProtocol: return kProtocol;
    default: return kOther;
  }
}

// Ends the run: every thread sees `stop`, and a thread that waits inside the
// library for a reply or an acceptance is woken by its socket's shutdown.
void stop_all(Run &run) {
  run.stop = true;
  for (int i = 0; i < run.settings.connections; ++i) {
    std::lock_guard<std::mutex> hold(run.slots[i].lock);
    if (run.slots[i].fd >= 0) shutdown(run.slots[i].fd, SHUT_RDWR);
  }
}

}  // namespace

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int open_connection(Run &run, int slot, int *rc, int *err) {
  const Address &a = run.settings.address;
  int fd = -1;
  {
    // Under the slot's lock, so that a stop either sees this socket or this
    // thread sees the stop.
    std::lock_guard<std::mutex> hold(run.slots[slot].lock);
    if (run.stop.load()) {
      *rc = -2;
      *err = EINTR;
      return -1;
    }
    fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *rc = -2;
      *err = errno;
      return -1;
    }
    run.slots[slot].fd = fd;
  }
  // Non-blocking, as quor call: a frame that stalls ends the receive after 50 ms.
  set_socket_nonblocking(fd);
  const int64_t start = now_ns();
  errno = 0;
  *rc = socket_connect_timeo(fd, a.sa(), run.settings.timeout_ms);
  *err = errno;
  if (*rc != 0) {
    close_connection(run, slot, fd);
    return -1;
  }
  run.figures.connect.record(static_cast<uint64_t>(now_ns() - start));
  if (run.settings.open_loop() && a.family() == AF_INET) {
    // Pipelined frames go out whole; Nagle would hold them back behind the replies.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

void close_connection(Run &run, int slot, int fd) {
  std::lock_guard<std::mutex> hold(run.slots[slot].lock);
  if (run.slots[slot].fd == fd) run.slots[slot].fd = -1;
  close(fd);
}

bool echoes(const quor_message_header_t &reply, const uint8_t *body, const Bytes &sent) {
  return reply.status == 0 && reply.len == sent.size() &&
         (sent.empty() || memcmp(body, sent.data(), sent.size()) == 0);
}

void closed_loop(Run &run, int slot, int fd) {
  const Settings &s = run.settings;
  Figures &f = run.figures;
  quor_message_header_t hdr = s.hdr;
  uint64_t on_this_connection = 0;
  uint64_t turn = 0;
  for (;;) {
    const int64_t now = now_ns();
    if (run.stop.load(std::memory_order_relaxed) || now >= run.end_ns) break;
    const bool measured = now >= run.measure_ns;
    uint64_t seq = turn++;
    if (measured) {
      seq = run.tickets.fetch_add(1, std::memory_order_relaxed);
      if (s.requests > 0 && seq >= s.requests) break;
      f.requests.fetch_add(1, std::memory_order_relaxed);
    }
    if (fd >= 0 && s.reconnect_every > 0 && on_this_connection >= s.reconnect_every) {
      close_connection(run, slot, fd);
      fd = -1;
    }
    if (fd < 0) {
      int rc = 0, err = 0;
      fd = open_connection(run, slot, &rc, &err);
      if (fd < 0) {
        if (run.stop.load()) break;
        if (measured) f.count(kConnect);
        usleep(kReconnectBackoffMs * 1000);
        continue;
      }
      on_this_connection = 0;
    }
    const Bytes &payload = s.payloads[seq % s.payloads.size()];
    hdr.len = static_cast<uint32_t>(payload.size());
    quor_message_header_t *reply = nullptr;
    const int64_t start = now_ns();
    const int rc =
        send_message_to_server(fd, &hdr, payload.empty() ? nullptr : payload.data(), &reply, s.timeout_ms);
    const int64_t end = now_ns();
    ++on_this_connection;
    const int kind = kind_of_transaction(rc);
    if (kind < 0) {
      const uint8_t *body = reinterpret_cast<const uint8_t *>(reply + 1);
      if (measured) {
        f.answered.fetch_add(1, std::memory_order_relaxed);
        f.latency.record(static_cast<uint64_t>(end - start));
        f.bytes_sent.fetch_add(kHeaderSize + payload.size(), std::memory_order_relaxed);
        f.bytes_received.fetch_add(kHeaderSize + reply->len, std::memory_order_relaxed);
        f.replied(end);
        if (reply->status != 0) {
          f.count(kErrorStatus);
        } else if (s.verify && !echoes(*reply, body, payload)) {
          f.count(kMismatch);
        }
      }
      free(reply);
      continue;
    }
    // A transaction the stop cut short failed for no fault of the server's.
    if (run.stop.load()) break;
    if (measured) f.count(kind);
    // After a timeout the connection is still good: the next request's drain
    // discards a late reply. Anything else leaves the stream in doubt.
    if (kind != kTimeout) {
      close_connection(run, slot, fd);
      fd = -1;
    }
  }
  if (fd >= 0) close_connection(run, slot, fd);
}

bool connect_all(Run &run, std::vector<int> *fds, ConnectFailure *failure) {
  for (int i = 0; i < run.settings.connections; ++i) {
    int fd = open_connection(run, i, &failure->rc, &failure->err);
    if (fd < 0) {
      for (size_t j = 0; j < fds->size(); ++j) close_connection(run, static_cast<int>(j), (*fds)[j]);
      fds->clear();
      return false;
    }
    fds->push_back(fd);
  }
  return true;
}

void run_load(Run &run, const std::vector<int> &fds, const std::function<void(int64_t now)> &tick,
              bool *interrupted, int64_t *finished_ns) {
  const Settings &s = run.settings;
  StopPipe wake;
  wake.catch_signals();
  run.start_ns = now_ns();
  run.measure_ns = run.start_ns + static_cast<int64_t>(s.warmup_s * 1e9);
  run.end_ns = s.duration_s > 0 ? run.measure_ns + static_cast<int64_t>(s.duration_s * 1e9) : INT64_MAX;
  if (s.open_loop()) {
    run.schedule_end_ns = run.end_ns;
    if (s.requests > 0) {
      const double all = ceil(s.warmup_s * s.rate) + static_cast<double>(s.requests);
      run.schedule_end_ns = std::min(run.end_ns, run.start_ns + static_cast<int64_t>(all * 1e9 / s.rate));
    }
  }
  // Stop signals reach the main thread only; it tells the workers.
  sigset_t stop_signals, before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  std::vector<std::thread> threads;
  run.running = s.connections;
  for (int i = 0; i < s.connections; ++i) {
    threads.emplace_back([&run, i, fd = fds[static_cast<size_t>(i)]] {
      if (run.settings.open_loop()) {
        open_loop(run, i, fd);
      } else {
        closed_loop(run, i, fd);
      }
      run.running.fetch_sub(1);
    });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  *interrupted = false;
  while (run.running.load() > 0) {
    pollfd p = {wake.read_fd(), POLLIN, 0};
    if (poll(&p, 1, kTickMs) > 0) {
      wake.drain();
      if (!*interrupted) stop_all(run);
      *interrupted = true;
    }
    tick(now_ns());
  }
  for (std::thread &t : threads) t.join();
  *finished_ns = now_ns();
}

}  // namespace quor_tool::bench
