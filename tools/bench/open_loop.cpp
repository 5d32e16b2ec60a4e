// quor bench's open loop: requests on a fixed schedule, pipelined on each
// connection, their replies paired by id.
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>

#include "bench/load.h"
#include "errors.h"
#include "frame.h"

namespace quor_tool::bench {

namespace {

constexpr int kReconnectBackoffMs = 10;
constexpr int64_t kIdleWakeNs = 1000000000;  // the longest sleep with nothing due
constexpr int64_t kStopCheckNs = 50000000;   // the longest sleep without a socket to wake it
constexpr uint32_t kIdStride = 2;            // a reply whose id is off by one is no match
constexpr size_t kReadChunk = 256 * 1024;
// The library's receive gives up on a frame whose next bytes do not come within
// this time; bench's clients would see a protocol error there, so bench does too.
constexpr int64_t kStallNs = 50 * 1000000;
constexpr size_t kMinBacklog = 64;

class OpenConnection {
 public:
  OpenConnection(Run &run, int slot, int fd)
      : run_(run),
        s_(run.settings),
        f_(run.figures),
        slot_(slot),
        fd_(fd),
        next_(static_cast<uint64_t>(slot)),
        limit_ns_(int64_t{run.settings.timeout_ms} * 1000000),
        backlog_(std::max(kMinBacklog, kMaxBacklog / static_cast<size_t>(run.settings.connections))) {}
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
  bool backlog_full() const { return outstanding_.size() >= backlog_; }
  // A frame begun and not continued for the library's stall time.
  bool stalled(int64_t now) const {
    return fd_ >= 0 && in_.size() > in_start_ && now - last_bytes_ns_ >= kStallNs;
  }
  int64_t wake_time(int64_t now) const;
  void schedule(int64_t now);
  void enqueue(uint64_t k, bool measured);
  void send_ready(int64_t now);
  void receive(int64_t now);
  void take_reply(const quor_message_header_t &hdr, const uint8_t *body, int64_t now);
  void expire(int64_t now);
  void lose_connection(int kind);

  Run &run_;
  const Settings &s_;
  Figures &f_;
  const int slot_;
  int fd_;
  uint64_t next_;  // the next request of the whole schedule that is this connection's
  const int64_t limit_ns_;
  const size_t backlog_;  // the most requests outstanding on this connection
  uint32_t next_id_ = kIdStride;
  uint32_t last_id_ = 0;
  int64_t retry_ns_ = 0;
  int64_t previous_replies_ns_ = 0;              // when the last read that brought replies returned
  int64_t last_bytes_ns_ = 0;                    // when the last read brought bytes
  std::map<uint32_t, Outstanding> outstanding_;  // by id, which follows the schedule
  std::deque<Frame> out_;
  Bytes in_;
  size_t in_start_ = 0;
  Bytes chunk_ = Bytes(kReadChunk);
};

// Every request due by `now` is sent, or counted: a connection that cannot be
// made, or a request that is already past its deadline because bench's own
// backlog held it back, never goes out.
void OpenConnection::schedule(int64_t now) {
  const uint64_t stride = static_cast<uint64_t>(s_.connections);
  while (!scheduled_all(next_) && due(next_) <= now) {
    const uint64_t k = next_;
    const bool measured = k >= warmup_requests();
    if (now - due(k) >= limit_ns_) {
      next_ += stride;
      if (measured) {
        f_.requests.fetch_add(1, std::memory_order_relaxed);
        f_.count(kTimeout);
      }
      continue;
    }
    if (backlog_full()) {
      if (!run_.backlog_full.exchange(true)) {
        error(
            "bench: warning: %zu requests wait for a reply on one connection, the most bench keeps: it "
            "cannot keep up with --rate %g; requests due meanwhile wait unsent, and count as timeouts "
            "once past --timeout",
            outstanding_.size(), s_.rate);
      }
      return;
    }
    next_ += stride;
    if (measured) f_.requests.fetch_add(1, std::memory_order_relaxed);
    if (fd_ < 0 && now >= retry_ns_) {
      int rc = 0, err = 0;
      fd_ = open_connection(run_, slot_, &rc, &err);
      if (fd_ < 0) retry_ns_ = now + int64_t{kReconnectBackoffMs} * 1000000;
    }
    if (fd_ < 0) {
      if (measured && !run_.stop.load()) f_.count(kConnect);
      continue;
    }
    enqueue(k, measured);
  }
}

void OpenConnection::enqueue(uint64_t k, bool measured) {
  const size_t which = k % s_.payloads.size();
  quor_message_header_t hdr = s_.hdr;
  // What the library's sender would write: a fresh id, the magic, the thread and
  // its flags.
  hdr.id = next_id_;
  last_id_ = next_id_;
  next_id_ += kIdStride;
  if (next_id_ == 0) next_id_ = kIdStride;
  hdr.magic = QUOR_MESSAGE_MAGIC;
  hdr.thread = static_cast<uint64_t>(pthread_self());
  hdr.flags = sender_flags(hdr.flags);
  hdr.len = static_cast<uint32_t>(s_.payloads[which].size());
  Frame frame;
  frame.id = hdr.id;
  quor_header_hton(&hdr);
  memcpy(frame.header, &hdr, kHeaderSize);
  frame.payload = &s_.payloads[which];
  out_.push_back(frame);
  outstanding_[frame.id] = {due(k), 0, which, measured};
}

void OpenConnection::send_ready(int64_t now) {
  while (fd_ >= 0 && !out_.empty()) {
    Frame &frame = out_.front();
    auto it = outstanding_.find(frame.id);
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
    if (frame.written == 0 && it != outstanding_.end()) it->second.sent_ns = now;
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
    last_bytes_ns_ = now;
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
  if (now - o.due_ns >= limit_ns_) {
    // Past its deadline before this read: a timeout, whenever expire() would
    // have noticed it.
    f_.count(kTimeout);
    f_.late.fetch_add(1, std::memory_order_relaxed);
    return;
  }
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

// A request times out `timeout_ms` after it was due, however long it waited in
// this connection's queue; one that never left the queue is not sent at all.
void OpenConnection::expire(int64_t now) {
  if (stalled(now)) {
    // Bytes that came while this thread was busy elsewhere are no stall.
    receive(now);
    if (stalled(now)) {
      lose_connection(kProtocol);
      return;
    }
  }
  while (!outstanding_.empty()) {
    auto it = outstanding_.begin();
    if (now - it->second.due_ns < limit_ns_) break;
    if (it->second.measured) f_.count(kTimeout);
    outstanding_.erase(it);
  }
  // Expired requests are the oldest, at the queue's front; one already partly
  // written goes out whole, or the stream would break.
  const size_t keep = !out_.empty() && out_.front().written > 0 ? 1 : 0;
  while (out_.size() > keep && outstanding_.count(out_[keep].id) == 0) {
    out_.erase(out_.begin() + static_cast<ptrdiff_t>(keep));
  }
}

void OpenConnection::lose_connection(int kind) {
  if (!run_.stop.load()) {
    for (const auto &[id, o] : outstanding_) {
      if (o.measured) f_.count(kind);
    }
  }
  outstanding_.clear();
  out_.clear();
  in_.clear();
  in_start_ = 0;
  if (fd_ >= 0) close_connection(run_, slot_, fd_);
  fd_ = -1;
}

// When there is next something to do without the socket's help: a request due
// (or, with the backlog full, one that reaches its deadline unsent), the oldest
// one's deadline, the end of a stall.
int64_t OpenConnection::wake_time(int64_t now) const {
  int64_t wake = now + kIdleWakeNs;
  if (!scheduled_all(next_)) wake = std::min(wake, due(next_) + (backlog_full() ? limit_ns_ : 0));
  if (!outstanding_.empty()) wake = std::min(wake, outstanding_.begin()->second.due_ns + limit_ns_);
  if (in_.size() > in_start_) wake = std::min(wake, last_bytes_ns_ + kStallNs);
  return wake;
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
    if (scheduled_all(next_) && outstanding_.empty()) break;
    const int64_t wake = wake_time(now);
    if (fd_ < 0) {
      // Nothing to wait for on a socket: sleep until the next request is due,
      // looking at the stop now and then.
      const int64_t sleep_ns = std::min(wake - now, kStopCheckNs);
      if (sleep_ns > 0) usleep(static_cast<useconds_t>(sleep_ns / 1000));
      continue;
    }
    pollfd p = {fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    const int64_t wait = std::max<int64_t>(0, wake - now);
    timespec ts = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    int n = ppoll(&p, 1, &ts, nullptr);
    if (n <= 0 || run_.stop.load()) continue;
    now = now_ns();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) receive(now);
    if (p.revents & POLLOUT) send_ready(now);
  }
  if (fd_ >= 0) close_connection(run_, slot_, fd_);
}

}  // namespace

void open_loop(Run &run, int slot, int fd) { OpenConnection(run, slot, fd).run(); }

}  // namespace quor_tool::bench
