// `quor bench`: load on a server from many connections, closed or open loop, and
// latency figures that include the backlog a slow server causes.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "frame.h"
#include "histogram.h"
#include "latency_plot.h"
#include "message.h"
#include "numbers.h"
#include "options.h"
#include "payload.h"
#include "print.h"
#include "results.h"
#include "stop_pipe.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor bench [OPTIONS] ADDR (--requests N | --duration S)\n"
    "\n"
    "Load the server at ADDR with requests from several connections and report the\n"
    "latency distribution, the rate and the errors.\n"
    "\n"
    "Load model:\n"
    "  --connections N    connections, each in a thread of its own (default 1)\n"
    "  --rate R           open loop: R requests per second in all, sent on a fixed\n"
    "                     schedule and pipelined, whatever the replies do; latency\n"
    "                     counts from the time a request was due; \"uncorrected\" is\n"
    "                     what a tester waiting for each reply would report\n"
    "                     (without --rate: closed loop, each connection runs one\n"
    "                     transaction after the other through send_message_to_server)\n"
    "  --reconnect-every K  closed loop: a new connection after every K transactions\n"
    "Bounds (at least one of --requests and --duration):\n"
    "  --requests N       N measured requests in all\n"
    "  --duration S       measure for S seconds (also 500ms, 2m)\n"
    "  --warmup S         run S seconds first without counting them (default 0)\n"
    "  --timeout MS       deadline of each request and of connecting (default 5000);\n"
    "                     a missed deadline is counted, the run goes on\n"
    "Requests (header fields decimal or 0x hex):\n"
    "  --cmd N --src N --dst N --dest N --flags N   as for quor call\n"
    "  --size N           a payload of N bytes (default 0)\n"
    "  --sizes N,N,...    payload sizes used in turn\n"
    "  --data TEXT        the bytes of TEXT as the payload\n"
    "  --file PATH        the contents of PATH as the payload\n"
    "  --verify           a reply must have status 0 and carry the request's payload\n"
    "                     (an echo); others are counted as mismatches\n"
    "Output:\n"
    "  --progress         a progress line on standard error every second (default:\n"
    "                     only when standard error is a terminal); --no-progress\n"
    "  --histogram FILE   the latency distribution as HdrHistogram text (.hgrm, ms)\n"
    "  --plot FILE        the latency distribution as an SVG picture\n"
    "  --slo LIST         conditions, e.g. 'p99<5ms,errors=0': exit 7 if one fails\n"
    "                     (p50 p90 p99 p999 p9999 min mean max with ns/us/ms/s;\n"
    "                     errors, timeout, closed, protocol, error_status, mismatch,\n"
    "                     connect, answered; rate in requests per second;\n"
    "                     operators < <= > >= =)\n"
    "  --json, --help\n"
    "\n"
    "The summary goes to standard output. \"answered\" counts every reply that arrived,\n"
    "whatever its status; a reply with a status other than 0 is also an error\n"
    "(error_status). A connection that was closed or sent bytes that are not a reply\n"
    "is replaced by a new one.\n";

constexpr int kMaxConnections = 512;  // the library's waits take descriptors below FD_SETSIZE
constexpr uint64_t kMaxRequests = uint64_t{1} << 40;
constexpr double kMaxSeconds = 7 * 24 * 3600;
constexpr double kMaxRate = 10e6;
constexpr int kReconnectBackoffMs = 10;
constexpr double kShortfallWarning = 0.95;  // achieved rate below this share of --rate
constexpr uint32_t kIdStride = 2;           // a reply whose id is off by one is no match
constexpr size_t kReadChunk = 256 * 1024;
constexpr int kProgressMs = 1000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- what went wrong with a request ----
enum Kind { kTimeout, kClosed, kProtocol, kErrorStatus, kMismatch, kConnect, kOther, kKinds };
constexpr const char *kKindNames[kKinds] = {"timeout",  "closed",  "protocol", "error_status",
                                            "mismatch", "connect", "other"};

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

// ---- settings ----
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

// "10", "1.5", "500ms", "2s", "1m" as seconds.
bool parse_seconds(const char *text, double *out) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (end == text || errno != 0 || !std::isfinite(v) || v < 0 || text[0] == '-') return false;
  if (strcmp(end, "ms") == 0) {
    v /= 1000;
  } else if (strcmp(end, "m") == 0) {
    v *= 60;
  } else if (*end != '\0' && strcmp(end, "s") != 0) {
    return false;
  }
  if (v > kMaxSeconds) return false;
  *out = v;
  return true;
}

double seconds_option(const char *option, const char *text) {
  double v = 0;
  if (!parse_seconds(text, &v)) {
    usage_error("bench", "invalid value '%s' for %s (seconds, e.g. 10, 1.5, 500ms or 2m)", text, option);
  }
  return v;
}

Bytes pattern_payload(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// ---- the figures all connections add to ----
struct Figures {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> errors[kKinds] = {};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> late{0};  // replies after their request had timed out, or stale ones
  std::atomic<int64_t> last_reply_ns{0};
  Histogram latency;      // closed loop: the call; open loop: from the time a request was due
  Histogram uncorrected;  // open loop: from its write or the previous reply, the later
  Histogram connect;      // socket_connect_timeo, acceptance byte included

  uint64_t error_total() const {
    uint64_t n = 0;
    for (const auto &e : errors) n += e.load(std::memory_order_relaxed);
    return n;
  }
  void count(int kind) { errors[kind].fetch_add(1, std::memory_order_relaxed); }
  void replied(int64_t at) {
    int64_t seen = last_reply_ns.load(std::memory_order_relaxed);
    while (at > seen && !last_reply_ns.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {}
  }
};

// Shared by the threads of one run.
struct Run {
  const Settings &settings;
  Figures figures;
  int64_t start_ns = 0;              // the schedule's origin
  int64_t measure_ns = 0;            // end of the warmup
  int64_t end_ns = 0;                // end of the measured time; INT64_MAX when bounded by requests
  std::atomic<uint64_t> tickets{0};  // measured requests handed out (closed loop)
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  int64_t schedule_end_ns = 0;  // open loop: when the last request is due
  explicit Run(const Settings &s) : settings(s) {}
};

// What --verify asks of a reply: an echo of the request.
bool echoes(const quor_message_header_t &reply, const uint8_t *body, const Bytes &sent) {
  return reply.status == 0 && reply.len == sent.size() &&
         (sent.empty() || memcmp(body, sent.data(), sent.size()) == 0);
}

// A connected, accepted client socket, or -1 with the library's result in `rc`.
int open_connection(Run &run, int *rc, int *err) {
  const Address &a = run.settings.address;
  int fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *rc = -2;
    *err = errno;
    return -1;
  }
  // Non-blocking, as quor call: a frame that stalls ends the receive after 50 ms.
  set_socket_nonblocking(fd);
  const int64_t start = now_ns();
  errno = 0;
  *rc = socket_connect_timeo(fd, a.sa(), run.settings.timeout_ms);
  *err = errno;
  if (*rc != 0) {
    close(fd);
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

[[noreturn]] void connect_failed(const Address &a, int rc, int err) {
  if (rc == -2) {
    fail(kExitConnect, "bench: %s: cannot connect: %s (socket_connect_timeo returned %d)", a.text.c_str(),
         errno_text(err).c_str(), rc);
  }
  fail(kExitConnect, "bench: %s: %s (socket_connect_timeo returned %d)", a.text.c_str(),
       result_text(LibraryCall::kConnect, rc), rc);
}

// ---- closed loop: each thread one transaction after the other ----
void closed_loop(Run &run, int fd) {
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
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      int rc = 0, err = 0;
      fd = open_connection(run, &rc, &err);
      if (fd < 0) {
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
    if (measured) f.count(kind);
    // After a timeout the connection is still good: the next request's drain
    // discards a late reply. Anything else leaves the stream in doubt.
    if (kind != kTimeout) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

// ---- open loop: a fixed schedule, requests pipelined, replies paired by id ----
class OpenConnection {
 public:
  OpenConnection(Run &run, int index, int fd) : run_(run), s_(run.settings), f_(run.figures), fd_(fd) {
    next_ = static_cast<uint64_t>(index);
  }
  void run();

 private:
  struct Outstanding {
    int64_t due_ns;
    int64_t sent_ns;  // 0 until its first byte is written
    size_t payload;   // index into the settings' payloads
    bool measured;
  };
  struct Frame {
    uint32_t id;
    uint8_t header[kHeaderSize];
    const Bytes *payload;
    size_t written = 0;
  };

  int64_t due(uint64_t k) const {
    return run_.start_ns + static_cast<int64_t>(static_cast<double>(k) * 1e9 / s_.rate);
  }
  bool scheduled_all(uint64_t k) const {
    if (due(k) >= run_.end_ns) return true;
    return s_.requests > 0 && k >= warmup_requests() + s_.requests;
  }
  uint64_t warmup_requests() const { return static_cast<uint64_t>(ceil(s_.warmup_s * s_.rate)); }
  void schedule(int64_t now);
  void send_ready(int64_t now);
  void receive(int64_t now);
  void take_reply(const quor_message_header_t &hdr, const uint8_t *body, int64_t now);
  void expire(int64_t now);
  void lose_connection(int kind);

  Run &run_;
  const Settings &s_;
  Figures &f_;
  int fd_;
  uint64_t next_;  // the next request of the whole schedule that is this connection's
  uint32_t next_id_ = kIdStride;
  uint32_t last_id_ = 0;
  int64_t retry_ns_ = 0;
  int64_t previous_replies_ns_ = 0;              // when the last read that brought replies returned
  std::map<uint32_t, Outstanding> outstanding_;  // by id, which follows the schedule
  std::deque<Frame> out_;
  Bytes in_;
  size_t in_start_ = 0;
  Bytes chunk_ = Bytes(kReadChunk);
};

void OpenConnection::schedule(int64_t now) {
  const uint64_t stride = static_cast<uint64_t>(s_.connections);
  while (!scheduled_all(next_) && due(next_) <= now) {
    const uint64_t k = next_;
    next_ += stride;
    const bool measured = k >= warmup_requests();
    if (measured) f_.requests.fetch_add(1, std::memory_order_relaxed);
    if (fd_ < 0 && now >= retry_ns_) {
      int rc = 0, err = 0;
      fd_ = open_connection(run_, &rc, &err);
      if (fd_ < 0) retry_ns_ = now + int64_t{kReconnectBackoffMs} * 1000000;
    }
    if (fd_ < 0) {
      if (measured) f_.count(kConnect);
      continue;
    }
    const size_t which = k % s_.payloads.size();
    quor_message_header_t hdr = s_.hdr;
    // What the library's sender would write: a fresh id, the magic, the thread,
    // and flags bit 0x2 forcing bits 0x2 and 0x1 when it is clear.
    hdr.id = next_id_;
    last_id_ = next_id_;
    next_id_ += kIdStride;
    if (next_id_ == 0) next_id_ = kIdStride;
    hdr.magic = QUOR_MESSAGE_MAGIC;
    hdr.thread = static_cast<uint64_t>(pthread_self());
    if ((hdr.flags & 0x2) == 0) hdr.flags |= 0x3;
    hdr.len = static_cast<uint32_t>(s_.payloads[which].size());
    Frame frame;
    frame.id = hdr.id;
    quor_header_hton(&hdr);
    memcpy(frame.header, &hdr, kHeaderSize);
    frame.payload = &s_.payloads[which];
    out_.push_back(frame);
    outstanding_[frame.id] = {due(k), 0, which, measured};
  }
}

void OpenConnection::send_ready(int64_t now) {
  while (fd_ >= 0 && !out_.empty()) {
    Frame &frame = out_.front();
    auto it = outstanding_.find(frame.id);
    if (frame.written == 0 && it != outstanding_.end()) it->second.sent_ns = now;
    iovec parts[2];
    int n = 0;
    const size_t total = kHeaderSize + frame.payload->size();
    if (frame.written < kHeaderSize) {
      parts[n++] = {frame.header + frame.written, kHeaderSize - frame.written};
      if (!frame.payload->empty())
        parts[n++] = {const_cast<uint8_t *>(frame.payload->data()), frame.payload->size()};
    } else {
      const size_t at = frame.written - kHeaderSize;
      parts[n++] = {const_cast<uint8_t *>(frame.payload->data()) + at, frame.payload->size() - at};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (w <= 0) {
      lose_connection(kClosed);
      return;
    }
    frame.written += static_cast<size_t>(w);
    if (frame.written == total) {
      if (it != outstanding_.end() && it->second.measured)
        f_.bytes_sent.fetch_add(total, std::memory_order_relaxed);
      out_.pop_front();
    }
  }
}

void OpenConnection::receive(int64_t now) {
  for (;;) {
    bool took = false;
    if (fd_ < 0) return;
    ssize_t r = read(fd_, chunk_.data(), chunk_.size());
    if (r > 0) in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r <= 0) {
      lose_connection(kClosed);
      return;
    }
    while (in_.size() - in_start_ >= kHeaderSize) {
      const quor_message_header_t hdr = header_from_wire(in_.data() + in_start_);
      if (hdr.magic != QUOR_MESSAGE_MAGIC || hdr.len > kMaxPayload) {
        lose_connection(kProtocol);
        return;
      }
      if (in_.size() - in_start_ < kHeaderSize + hdr.len) break;
      take_reply(hdr, in_.data() + in_start_ + kHeaderSize, now);
      if (fd_ < 0) return;
      in_start_ += kHeaderSize + hdr.len;
      took = true;
    }
    if (took) previous_replies_ns_ = now;
    // Keep the unread part of a frame at the front.
    if (in_start_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(in_start_));
      in_start_ = 0;
    }
  }
}

void OpenConnection::take_reply(const quor_message_header_t &hdr, const uint8_t *body, int64_t now) {
  auto it = outstanding_.find(hdr.id);
  if (it == outstanding_.end()) {
    // As the library's request call does: an id beyond every request sent is a
    // broken stream; a smaller one is a late or stale reply and is skipped.
    if (hdr.id > last_id_) {
      lose_connection(kProtocol);
    } else {
      f_.late.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const Outstanding o = it->second;
  outstanding_.erase(it);
  if (!o.measured) return;
  f_.answered.fetch_add(1, std::memory_order_relaxed);
  f_.bytes_received.fetch_add(kHeaderSize + hdr.len, std::memory_order_relaxed);
  f_.latency.record(static_cast<uint64_t>(std::max<int64_t>(0, now - o.due_ns)));
  // The uncorrected figure is what a tester that waits for each reply would see:
  // from the later of the request's write and the previous replies' arrival.
  const int64_t from = std::max(o.sent_ns > 0 ? o.sent_ns : now, previous_replies_ns_);
  f_.uncorrected.record(static_cast<uint64_t>(std::max<int64_t>(0, now - from)));
  f_.replied(now);
  if (hdr.status != 0) {
    f_.count(kErrorStatus);
  } else if (s_.verify && !echoes(hdr, body, s_.payloads[o.payload])) {
    f_.count(kMismatch);
  }
}

// A request times out `timeout_ms` after it was written, or after it was due
// while it still waits behind others.
void OpenConnection::expire(int64_t now) {
  const int64_t limit = int64_t{s_.timeout_ms} * 1000000;
  while (!outstanding_.empty()) {
    auto it = outstanding_.begin();
    const int64_t from = it->second.sent_ns > 0 ? it->second.sent_ns : it->second.due_ns;
    if (now - from < limit) return;
    if (it->second.measured) f_.count(kTimeout);
    outstanding_.erase(it);
  }
}

void OpenConnection::lose_connection(int kind) {
  for (const auto &[id, o] : outstanding_) {
    if (o.measured) f_.count(kind);
  }
  outstanding_.clear();
  out_.clear();
  in_.clear();
  in_start_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void OpenConnection::run() {
  // The schedule is kept to the microsecond, not to the default timer slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  for (;;) {
    int64_t now = now_ns();
    if (run_.stop.load(std::memory_order_relaxed)) break;
    schedule(now);
    send_ready(now);
    expire(now);
    const bool done = scheduled_all(next_);
    if (done && outstanding_.empty()) break;

    int64_t wake = now + int64_t{kProgressMs} * 1000000;
    if (!done) wake = std::min(wake, due(next_));
    if (!outstanding_.empty()) {
      const auto &o = outstanding_.begin()->second;
      wake = std::min(wake, (o.sent_ns > 0 ? o.sent_ns : o.due_ns) + int64_t{s_.timeout_ms} * 1000000);
    }
    if (fd_ < 0) {
      // Nothing to wait for on a socket: sleep until the next request is due.
      if (wake > now) usleep(static_cast<useconds_t>((wake - now) / 1000));
      continue;
    }
    pollfd p = {fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    const int64_t wait = std::max<int64_t>(0, wake - now);
    timespec ts = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    int n = ppoll(&p, 1, &ts, nullptr);
    if (n <= 0) continue;
    now = now_ns();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) receive(now);
    if (p.revents & POLLOUT) send_ready(now);
  }
  if (fd_ >= 0) close(fd_);
}

// ---- the library's log lines ----
// While the load runs, a failing server makes the library log a line for every
// request. Those lines go to standard error instead of into the summary, the
// first kLogLinesShown of them, and then how many more there were.
class LibraryLog {
 public:
  static constexpr int kLogLinesShown = 20;
  LibraryLog() {
    int p[2];
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || pipe2(p, O_CLOEXEC) != 0) return;
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    reader_ = std::thread([this, fd = p[0]] { forward(fd); });
  }
  ~LibraryLog() { finish(); }
  void finish() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);  // the pipe's last write end closes: the reader ends
    close(saved_);
    saved_ = -1;
    if (reader_.joinable()) reader_.join();
    if (lines_ > kLogLinesShown) {
      error("bench: %llu more lines of the library's log not shown",
            static_cast<unsigned long long>(lines_ - kLogLinesShown));
    }
  }

 private:
  void forward(int fd) {
    char buf[4096];
    std::string line;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        line += buf[i];
        if (buf[i] != '\n') continue;
        if (++lines_ <= kLogLinesShown) {
          ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
          (void)ignored;
        }
        line.clear();
      }
    }
    close(fd);
  }

  int saved_ = -1;
  std::thread reader_;
  uint64_t lines_ = 0;
};

// ---- formatting ----
std::string duration_text(double ns) {
  char buf[32];
  if (ns < 1e3) {
    snprintf(buf, sizeof buf, "%.0f ns", ns);
  } else if (ns < 1e6) {
    snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  } else if (ns < 1e9) {
    snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    snprintf(buf, sizeof buf, "%.3f s", ns / 1e9);
  }
  return buf;
}

std::string bytes_rate_text(double per_s) {
  char buf[32];
  if (per_s < 1e3) {
    snprintf(buf, sizeof buf, "%.0f B/s", per_s);
  } else if (per_s < 1e6) {
    snprintf(buf, sizeof buf, "%.1f kB/s", per_s / 1e3);
  } else {
    snprintf(buf, sizeof buf, "%.1f MB/s", per_s / 1e6);
  }
  return buf;
}

struct Percentile {
  const char *name;   // as in the JSON and the --slo conditions
  const char *label;  // as in the text summary
  double value;       // percent; < 0: not a percentile
};
constexpr Percentile kShown[] = {{"min", "min", -1},         {"mean", "mean", -2}, {"p50", "p50", 50},
                                 {"p90", "p90", 90},         {"p99", "p99", 99},   {"p999", "p99.9", 99.9},
                                 {"p9999", "p99.99", 99.99}, {"max", "max", -3}};

double latency_figure(const Histogram &h, const Percentile &p) {
  if (p.value == -1) return static_cast<double>(h.min());
  if (p.value == -2) return h.mean();
  if (p.value == -3) return static_cast<double>(h.max());
  return static_cast<double>(h.value_at_percentile(p.value));
}

struct Outcome {
  double seconds = 0;  // the measured window
  double rate = 0;     // answered per second
  double sent_per_s = 0, received_per_s = 0;
};

// ---- --slo ----
struct Condition {
  std::string text;
  std::string metric;
  std::string op;
  double limit = 0;  // ns for latency, a count or a rate otherwise
  bool latency = false;
};

const Percentile *latency_metric(const std::string &name) {
  for (const Percentile &p : kShown) {
    if (name == p.name || name == p.label) return &p;
  }
  return nullptr;
}

bool count_metric(const std::string &name) {
  if (name == "errors" || name == "answered" || name == "requests" || name == "rate") return true;
  return std::any_of(std::begin(kKindNames), std::end(kKindNames), [&](const char *k) { return name == k; });
}

std::vector<Condition> parse_slo(const std::string &list) {
  std::vector<Condition> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string text = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    Condition c;
    c.text = text;
    size_t op_at = text.find_first_of("<>=");
    if (op_at == std::string::npos || op_at == 0) {
      usage_error("bench", "invalid --slo condition '%s' (e.g. p99<5ms or errors=0)", text.c_str());
    }
    c.metric = text.substr(0, op_at);
    size_t op_len = (op_at + 1 < text.size() && text[op_at + 1] == '=') ? 2 : 1;
    c.op = text.substr(op_at, op_len);
    if (c.op == "==") c.op = "=";
    std::string value = text.substr(op_at + op_len);
    char *end = nullptr;
    errno = 0;
    double v = strtod(value.c_str(), &end);
    if (value.empty() || end == value.c_str() || errno != 0 || !std::isfinite(v) || v < 0) {
      usage_error("bench", "invalid value in --slo condition '%s'", text.c_str());
    }
    std::string unit = end;
    if (latency_metric(c.metric) != nullptr) {
      c.latency = true;
      static const std::pair<const char *, double> kUnits[] = {
          {"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
      const auto *u =
          std::find_if(std::begin(kUnits), std::end(kUnits), [&](auto &p) { return unit == p.first; });
      if (u == std::end(kUnits)) {
        usage_error("bench", "--slo condition '%s' needs a unit: ns, us, ms or s", text.c_str());
      }
      v *= u->second;
    } else if (count_metric(c.metric)) {
      if (!unit.empty())
        usage_error("bench", "--slo condition '%s': %s takes a plain number", text.c_str(), c.metric.c_str());
    } else {
      usage_error("bench",
                  "unknown figure '%s' in --slo (p50 p90 p99 p999 p9999 min mean max, errors, timeout, "
                  "closed, protocol, error_status, mismatch, connect, answered, requests, rate)",
                  c.metric.c_str());
    }
    c.limit = v;
    out.push_back(c);
  }
  return out;
}

struct Verdict {
  double value = 0;
  bool ok = false;
  bool measured = true;  // false: a latency condition with no reply to measure
};

Verdict judge(const Condition &c, const Figures &f, const Outcome &o) {
  Verdict v;
  if (c.latency) {
    v.measured = f.latency.count() > 0;
    v.value = latency_figure(f.latency, *latency_metric(c.metric));
  } else if (c.metric == "errors") {
    v.value = static_cast<double>(f.error_total());
  } else if (c.metric == "answered") {
    v.value = static_cast<double>(f.answered.load());
  } else if (c.metric == "requests") {
    v.value = static_cast<double>(f.requests.load());
  } else if (c.metric == "rate") {
    v.value = o.rate;
  } else {
    for (int k = 0; k < kKinds; ++k) {
      if (c.metric == kKindNames[k]) v.value = static_cast<double>(f.errors[k].load());
    }
  }
  if (c.op == "<") v.ok = v.value < c.limit;
  if (c.op == "<=") v.ok = v.value <= c.limit;
  if (c.op == ">") v.ok = v.value > c.limit;
  if (c.op == ">=") v.ok = v.value >= c.limit;
  if (c.op == "=") v.ok = v.value == c.limit;
  // No reply at all is no evidence that the latency is good.
  if (!v.measured) v.ok = false;
  return v;
}

// ---- JSON ----

std::string num(double v) {
  char buf[64];
  if (v == floor(v) && fabs(v) < 1e15) {
    snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

std::string latency_json(const Histogram &h) {
  std::string s = "{";
  for (const Percentile &p : kShown) {
    if (s.size() > 1) s += ',';
    s += std::string("\"") + p.name + "\":" + num(round(latency_figure(h, p) / 1e3 * 1000) / 1000);
  }
  return s + "}";
}

std::string settings_json(const Settings &s) {
  std::string j = "{\"address\":";
  append_json_string(j, s.address.text);
  j += ",\"model\":\"" + std::string(s.open_loop() ? "open" : "closed") + "\"";
  j += ",\"connections\":" + std::to_string(s.connections);
  j += ",\"requests\":" + (s.requests > 0 ? std::to_string(s.requests) : std::string("null"));
  j += ",\"duration_s\":" + (s.duration_s > 0 ? num(s.duration_s) : std::string("null"));
  j += ",\"warmup_s\":" + num(s.warmup_s);
  j += ",\"rate\":" + (s.open_loop() ? num(s.rate) : std::string("null"));
  j += ",\"timeout_ms\":" + std::to_string(s.timeout_ms);
  j += ",\"reconnect_every\":" + std::to_string(s.reconnect_every);
  j += ",\"cmd\":" + std::to_string(s.hdr.cmd) + ",\"src\":" + std::to_string(s.hdr.src) +
       ",\"dst\":" + std::to_string(s.hdr.dst) + ",\"dest\":" + std::to_string(s.hdr.dest) +
       ",\"flags\":" + std::to_string(s.hdr.flags);
  j += ",\"sizes\":[";
  for (size_t i = 0; i < s.payloads.size(); ++i)
    j += (i > 0 ? "," : "") + std::to_string(s.payloads[i].size());
  j += "],\"verify\":" + std::string(s.verify ? "true" : "false") + "}";
  return j;
}

// ---- the run ----
void progress_line(Run &run, bool terminal, int64_t now, uint64_t *last_answered, int64_t *last_ns) {
  const Figures &f = run.figures;
  const uint64_t answered = f.answered.load();
  const double elapsed = static_cast<double>(now - run.start_ns) / 1e9;
  const double rate =
      static_cast<double>(answered - *last_answered) * 1e9 / static_cast<double>(now - *last_ns);
  *last_answered = answered;
  *last_ns = now;
  char line[256];
  snprintf(line, sizeof line, "%s%6.1f s %10llu requests %9.0f/s  p99 %s  %llu errors%s",
           terminal ? "\r" : "", elapsed, static_cast<unsigned long long>(f.requests.load()), rate,
           f.latency.count() > 0
               ? duration_text(static_cast<double>(f.latency.value_at_percentile(99))).c_str()
               : "-",
           static_cast<unsigned long long>(f.error_total()), terminal ? "\x1b[K" : "\n");
  ssize_t ignored = write(STDERR_FILENO, line, strlen(line));
  (void)ignored;
}

Outcome outcome(const Run &run, int64_t finished_ns) {
  Outcome o;
  const Figures &f = run.figures;
  int64_t end = std::max(f.last_reply_ns.load(), run.settings.open_loop() ? run.schedule_end_ns : 0);
  if (end <= run.measure_ns) end = finished_ns;
  o.seconds = static_cast<double>(end - run.measure_ns) / 1e9;
  if (o.seconds > 0) {
    o.rate = static_cast<double>(f.answered.load()) / o.seconds;
    o.sent_per_s = static_cast<double>(f.bytes_sent.load()) / o.seconds;
    o.received_per_s = static_cast<double>(f.bytes_received.load()) / o.seconds;
  }
  return o;
}

void print_text_summary(const Run &run, const Outcome &o) {
  const Settings &s = run.settings;
  const Figures &f = run.figures;
  std::string sizes;
  for (size_t i = 0; i < s.payloads.size(); ++i)
    sizes += (i > 0 ? "," : "") + std::to_string(s.payloads[i].size());
  std::string model =
      s.open_loop() ? "open loop at " + num(s.rate) + " requests/s" : std::string("closed loop");
  printf("bench %s: %s, %d connection%s, payload %s B\n", s.address.text.c_str(), model.c_str(),
         s.connections, s.connections == 1 ? "" : "s", sizes.c_str());
  printf("requests    %llu sent, %llu answered, %llu errors\n",
         static_cast<unsigned long long>(f.requests.load()),
         static_cast<unsigned long long>(f.answered.load()),
         static_cast<unsigned long long>(f.error_total()));
  std::string kinds;
  for (int k = 0; k < kKinds; ++k) {
    kinds += std::string(k > 0 ? "  " : "") + kKindNames[k] + " " + std::to_string(f.errors[k].load());
  }
  printf("errors      %s\n", kinds.c_str());
  printf("rate        %.1f requests/s over %.3f s, %s sent, %s received\n", o.rate, o.seconds,
         bytes_rate_text(o.sent_per_s).c_str(), bytes_rate_text(o.received_per_s).c_str());
  auto latency_line = [](const char *label, const Histogram &h) {
    std::string line;
    for (const Percentile &p : kShown) {
      line += std::string(line.empty() ? "" : "  ") + p.label + " " + duration_text(latency_figure(h, p));
    }
    printf("%-11s %s\n", label, h.count() > 0 ? line.c_str() : "no replies");
  };
  latency_line("latency", f.latency);
  if (s.open_loop()) latency_line("uncorrected", f.uncorrected);
  printf("connects    %llu, p50 %s, max %s\n", static_cast<unsigned long long>(f.connect.count()),
         duration_text(static_cast<double>(f.connect.value_at_percentile(50))).c_str(),
         duration_text(static_cast<double>(f.connect.max())).c_str());
  if (f.late.load() > 0) {
    printf("late        %llu replies arrived after their request had timed out, or carried a stale id\n",
           static_cast<unsigned long long>(f.late.load()));
  }
}

void print_json_summary(const Run &run, const Outcome &o, const std::vector<Condition> &slo,
                        const std::vector<Verdict> &verdicts) {
  const Settings &s = run.settings;
  const Figures &f = run.figures;
  std::string j = "{\"version\":\"" QUOR_VERSION "\",\"settings\":" + settings_json(s);
  j += ",\"requests\":" + std::to_string(f.requests.load());
  j += ",\"answered\":" + std::to_string(f.answered.load());
  j += ",\"errors\":{";
  for (int k = 0; k < kKinds; ++k)
    j += std::string("\"") + kKindNames[k] + "\":" + std::to_string(f.errors[k].load()) + ",";
  j += "\"total\":" + std::to_string(f.error_total()) + "}";
  j += ",\"late\":" + std::to_string(f.late.load());
  j += ",\"duration_s\":" + num(round(o.seconds * 1e6) / 1e6);
  j += ",\"rate\":" + num(round(o.rate * 10) / 10);
  if (s.open_loop()) j += ",\"target_rate\":" + num(s.rate);
  j += ",\"bytes_per_s\":{\"sent\":" + num(round(o.sent_per_s)) +
       ",\"received\":" + num(round(o.received_per_s)) + "}";
  j += ",\"latency_us\":" + latency_json(f.latency);
  if (s.open_loop()) j += ",\"uncorrected_latency_us\":" + latency_json(f.uncorrected);
  j += ",\"connects\":{\"count\":" + std::to_string(f.connect.count()) + ",\"p50_us\":" +
       num(round(static_cast<double>(f.connect.value_at_percentile(50)) / 1e3 * 1000) / 1000) +
       ",\"max_us\":" + num(round(static_cast<double>(f.connect.max()) / 1e3 * 1000) / 1000) + "}";
  if (!slo.empty()) {
    bool all = true;
    j += ",\"slo\":{\"conditions\":[";
    for (size_t i = 0; i < slo.size(); ++i) {
      all &= verdicts[i].ok;
      j += i > 0 ? "," : "";
      j += "{\"condition\":";
      append_json_string(j, slo[i].text);
      double shown = slo[i].latency ? verdicts[i].value / 1e3 : verdicts[i].value;
      j += std::string(",") + (slo[i].latency ? "\"value_us\":" : "\"value\":") +
           num(round(shown * 1000) / 1000) + ",\"met\":" + (verdicts[i].ok ? "true" : "false") + "}";
    }
    j += std::string("],\"met\":") + (all ? "true" : "false") + "}";
  }
  j += "}\n";
  fputs(j.c_str(), stdout);
}

}  // namespace

int cmd_bench(int argc, char **argv) {
  enum {
    kConnections = 1000,
    kRate,
    kReconnect,
    kRequests,
    kDuration,
    kWarmup,
    kTimeoutOpt,
    kCmd,
    kSrc,
    kDst,
    kDest,
    kFlags,
    kSize,
    kSizes,
    kData,
    kFile,
    kVerify,
    kProgress,
    kNoProgress,
    kHistogram,
    kPlot,
    kSlo
  };
  const std::vector<struct option> options = {
      {"connections", required_argument, nullptr, kConnections},
      {"rate", required_argument, nullptr, kRate},
      {"reconnect-every", required_argument, nullptr, kReconnect},
      {"requests", required_argument, nullptr, kRequests},
      {"duration", required_argument, nullptr, kDuration},
      {"warmup", required_argument, nullptr, kWarmup},
      {"timeout", required_argument, nullptr, kTimeoutOpt},
      {"cmd", required_argument, nullptr, kCmd},
      {"src", required_argument, nullptr, kSrc},
      {"dst", required_argument, nullptr, kDst},
      {"dest", required_argument, nullptr, kDest},
      {"flags", required_argument, nullptr, kFlags},
      {"size", required_argument, nullptr, kSize},
      {"sizes", required_argument, nullptr, kSizes},
      {"data", required_argument, nullptr, kData},
      {"file", required_argument, nullptr, kFile},
      {"verify", no_argument, nullptr, kVerify},
      {"progress", no_argument, nullptr, kProgress},
      {"no-progress", no_argument, nullptr, kNoProgress},
      {"histogram", required_argument, nullptr, kHistogram},
      {"plot", required_argument, nullptr, kPlot},
      {"slo", required_argument, nullptr, kSlo},
  };
  Settings s;
  std::vector<uint64_t> sizes;
  Bytes fixed;
  int sources = 0;
  bool bounded = false;
  int first = parse_options("bench", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kConnections:
        s.connections = static_cast<int>(number_option("bench", "--connections", arg, kMaxConnections));
        if (s.connections == 0) usage_error("bench", "--connections needs at least 1");
        break;
      case kRate: {
        char *end = nullptr;
        errno = 0;
        s.rate = strtod(arg, &end);
        if (end == arg || *end != '\0' || errno != 0 || !std::isfinite(s.rate) || s.rate <= 0 ||
            s.rate > kMaxRate) {
          usage_error("bench", "invalid value '%s' for --rate (requests per second, above 0, at most %.0f)",
                      arg, kMaxRate);
        }
        break;
      }
      case kReconnect:
        s.reconnect_every = number_option("bench", "--reconnect-every", arg, kMaxRequests);
        if (s.reconnect_every == 0) usage_error("bench", "--reconnect-every needs at least 1 transaction");
        break;
      case kRequests:
        s.requests = number_option("bench", "--requests", arg, kMaxRequests);
        if (s.requests == 0) usage_error("bench", "--requests needs at least 1 request");
        bounded = true;
        break;
      case kDuration:
        s.duration_s = seconds_option("--duration", arg);
        if (s.duration_s <= 0) usage_error("bench", "--duration needs more than 0 seconds");
        bounded = true;
        break;
      case kWarmup: s.warmup_s = seconds_option("--warmup", arg); break;
      case kTimeoutOpt:
        s.timeout_ms = static_cast<int>(number_option("bench", "--timeout", arg, INT32_MAX));
        break;
      case kCmd: s.hdr.cmd = static_cast<uint16_t>(number_option("bench", "--cmd", arg, 0xFFFF)); break;
      case kSrc: s.hdr.src = static_cast<uint8_t>(number_option("bench", "--src", arg, 0xFF)); break;
      case kDst: s.hdr.dst = static_cast<uint8_t>(number_option("bench", "--dst", arg, 0xFF)); break;
      case kDest: s.hdr.dest = static_cast<uint8_t>(number_option("bench", "--dest", arg, 0xFF)); break;
      case kFlags:
        s.hdr.flags = static_cast<uint32_t>(number_option("bench", "--flags", arg, 0xFFFFFFFF));
        break;
      case kSize:
        ++sources;
        sizes = {number_option("bench", "--size", arg, kMaxPayload)};
        break;
      case kSizes: {
        ++sources;
        sizes.clear();
        std::string list = arg;
        size_t at = 0;
        for (;;) {
          size_t comma = list.find(',', at);
          std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
          sizes.push_back(number_option("bench", "--sizes", one.c_str(), kMaxPayload));
          if (comma == std::string::npos) break;
          at = comma + 1;
        }
        break;
      }
      case kData:
        ++sources;
        fixed.assign(arg, arg + strlen(arg));
        break;
      case kFile:
        ++sources;
        fixed = payload_file("bench", arg);
        break;
      case kVerify: s.verify = true; break;
      case kProgress: s.progress = 1; break;
      case kNoProgress: s.progress = 0; break;
      case kHistogram: s.histogram_path = arg; break;
      case kPlot: s.plot_path = arg; break;
      case kSlo: s.slo = arg; break;
    }
  });
  if (argc - first != 1) usage_error("bench", "expected one address (see 'quor bench --help')");
  if (!bounded) usage_error("bench", "give --requests N or --duration S: every run needs a bound");
  if (sources > 1) usage_error("bench", "give at most one of --size, --sizes, --data and --file");
  if (fixed.size() > kMaxPayload) payload_too_large("bench", std::to_string(fixed.size()));
  if (s.requests > 0 && static_cast<uint64_t>(s.connections) > s.requests) {
    usage_error("bench", "--connections %d is more than --requests %llu: each connection needs a request",
                s.connections, static_cast<unsigned long long>(s.requests));
  }
  if (s.open_loop() && s.reconnect_every > 0) {
    usage_error("bench",
                "--reconnect-every is for the closed loop; the open loop (--rate) keeps its connections");
  }
  if (s.open_loop() && s.duration_s > 0 && s.rate * s.duration_s < s.connections) {
    usage_error("bench",
                "--rate %g for %g s makes %.1f requests, fewer than one for each of the %d connections",
                s.rate, s.duration_s, s.rate * s.duration_s, s.connections);
  }
  const std::vector<Condition> slo = s.slo.empty() ? std::vector<Condition>() : parse_slo(s.slo);
  s.address = address_argument("bench", argv[first]);
  if (sizes.empty() && fixed.empty()) sizes = {0};
  if (!sizes.empty()) {
    for (uint64_t n : sizes) s.payloads.push_back(pattern_payload(n));
  } else {
    s.payloads.push_back(fixed);
  }
  FILE *histogram_file = nullptr;
  if (s.histogram_path != nullptr) {
    histogram_file = fopen(s.histogram_path, "we");
    if (histogram_file == nullptr) {
      fail(kExitFailure, "bench: cannot open --histogram file '%s': %s", s.histogram_path,
           errno_text(errno).c_str());
    }
  }
  if (s.plot_path != nullptr) {
    // Opened now so that a bad path is refused before the run, not after it.
    FILE *probe = fopen(s.plot_path, "we");
    if (probe == nullptr)
      fail(kExitFailure, "bench: cannot open --plot file '%s': %s", s.plot_path, errno_text(errno).c_str());
    fclose(probe);
  }

  Run run(s);
  // Every connection is made before the clock starts: a server that cannot take
  // them all is a failure to connect, not a slow first request.
  std::vector<int> fds;
  for (int i = 0; i < s.connections; ++i) {
    int rc = 0, err = 0;
    int fd = open_connection(run, &rc, &err);
    if (fd < 0) {
      for (int open_fd : fds) close(open_fd);
      connect_failed(s.address, rc, err);
    }
    fds.push_back(fd);
  }
  StopPipe wake;
  wake.catch_signals();
  LibraryLog library_log;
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
  // Stop signals reach the main thread only; the workers finish what they do.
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
        OpenConnection(run, i, fd).run();
      } else {
        closed_loop(run, fd);
      }
      run.running.fetch_sub(1);
    });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  const bool terminal = isatty(STDERR_FILENO) == 1;
  const bool progress = s.progress == 1 || (s.progress < 0 && terminal);
  uint64_t last_answered = 0;
  int64_t last_ns = run.start_ns;
  int64_t next_progress = run.start_ns + int64_t{kProgressMs} * 1000000;
  bool printed = false;
  bool interrupted = false;
  while (run.running.load() > 0) {
    pollfd p = {wake.read_fd(), POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      wake.drain();
      run.stop = true;
      interrupted = true;
    }
    const int64_t now = now_ns();
    if (progress && now >= next_progress) {
      progress_line(run, terminal, now, &last_answered, &last_ns);
      printed = true;
      next_progress += int64_t{kProgressMs} * 1000000;
    }
  }
  for (std::thread &t : threads) t.join();
  const int64_t finished = now_ns();
  library_log.finish();
  if (printed && terminal) {
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
  if (interrupted) error("bench: interrupted; the figures cover the requests until then");

  const Outcome o = outcome(run, finished);
  std::vector<Verdict> verdicts;
  bool slo_met = true;
  for (const Condition &c : slo) {
    verdicts.push_back(judge(c, run.figures, o));
    slo_met &= verdicts.back().ok;
  }
  if (g_output.json) {
    print_json_summary(run, o, slo, verdicts);
  } else {
    print_text_summary(run, o);
    for (size_t i = 0; i < slo.size(); ++i) {
      std::string shown =
          slo[i].latency ? duration_text(verdicts[i].value) : num(round(verdicts[i].value * 10) / 10);
      printf("slo         %s: %s, %s\n", slo[i].text.c_str(),
             verdicts[i].measured ? shown.c_str() : "no replies", verdicts[i].ok ? "met" : "MISSED");
    }
  }
  fflush(stdout);
  if (s.open_loop() && o.rate < kShortfallWarning * s.rate && !interrupted) {
    error(
        "bench: warning: achieved %.1f requests/s, short of the --rate of %g: the server (or this client) "
        "cannot keep up",
        o.rate, s.rate);
  }
  int status = kExitOk;
  if (histogram_file != nullptr) {
    bool ok = run.figures.latency.write_hgrm(histogram_file, 1e6);
    if (fclose(histogram_file) != 0 || !ok) {
      error("bench: cannot write --histogram file '%s': %s", s.histogram_path, errno_text(errno).c_str());
      status = kExitFailure;
    }
  }
  if (s.plot_path != nullptr) {
    std::vector<PlotSeries> series = {
        {s.open_loop() ? "latency (from the time due)" : "latency", &run.figures.latency}};
    if (s.open_loop())
      series.push_back(
          {"uncorrected (as a tester waiting for each reply sees it)", &run.figures.uncorrected});
    std::string title = "quor bench " + s.address.text;
    std::string why;
    if (!write_latency_plot(s.plot_path, title, series, &why)) {
      error("bench: cannot write --plot file '%s': %s", s.plot_path, why.c_str());
      status = kExitFailure;
    }
  }
  fflush(stdout);
  if (status != kExitOk) return status;
  if (!slo_met) {
    error("bench: a --slo condition was missed");
    return kExitSlo;
  }
  return kExitOk;
}

}  // namespace quor_tool
