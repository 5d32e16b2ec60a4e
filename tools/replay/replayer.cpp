// The replayer's scheduler: one poll loop over every connection, each step
// released when what the recorded client had seen before it has come again.
#include "replay/replayer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "errors.h"
#include "exit_status.h"
#include "text.h"

namespace quor_tool::replay {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr uint64_t kEnd = UINT64_MAX;

}  // namespace

void Replayer::plan() {
  for (size_t c = 0; c < capture_.connections.size(); ++c) {
    const CapturedConnection &rec = capture_.connections[c];
    steps_.push_back({Step::kOpen, c, 0, rec.open_order, rec.open_us});
    if (rec.accepted) expected_.push_back({rec.acceptance_order, c, -1});
    for (size_t r = 0; r < rec.requests.size(); ++r) {
      steps_.push_back({Step::kSend, c, r, rec.requests[r].first_order, rec.requests[r].first_us});
      if (rec.reply_of[r] >= 0) {
        expected_.push_back(
            {rec.answers[static_cast<size_t>(rec.reply_of[r])].last_order, c, static_cast<int>(r)});
      }
    }
    // A client that never closed in the capture closes once everything else is done.
    steps_.push_back({Step::kClose, c, 0, rec.client_closed ? rec.close_order : kEnd, rec.close_us});
  }
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const Step &a, const Step &b) { return a.order < b.order; });
  std::stable_sort(expected_.begin(), expected_.end(),
                   [](const Expected &a, const Expected &b) { return a.order < b.order; });
  // Whatever the server had said before the client's step was recorded, the
  // client had seen: the step waits for it again.
  for (Step &s : steps_) {
    s.needs = static_cast<size_t>(
        std::lower_bound(expected_.begin(), expected_.end(), s.order,
                         [](const Expected &e, uint64_t order) { return e.order < order; }) -
        expected_.begin());
  }
  if (!steps_.empty()) first_us_ = steps_.front().time_us;
}

bool Replayer::settled(const Expected &e) const {
  const Live &live = result_.conns[e.conn];
  if (e.request < 0) return live.accept != Live::Accept::kAwait || live.failed;
  const Sent &s = live.sent[static_cast<size_t>(e.request)];
  return s.state != Sent::State::kOutstanding && s.state != Sent::State::kUnsent;
}

bool Replayer::ready(const Step &s, Clock::time_point now) {
  while (settled_upto_ < expected_.size() && settled(expected_[settled_upto_])) ++settled_upto_;
  if (settled_upto_ < s.needs) {
    // Settled out of order: count what is settled among the ones needed.
    for (size_t i = settled_upto_; i < s.needs; ++i) {
      if (!settled(expected_[i])) return false;
    }
  }
  if (s.kind == Step::kClose) {
    // What is queued goes out first, unless the server stopped reading and
    // every request on the connection has already timed out.
    const Live &live = result_.conns[s.conn];
    const bool waiting = std::any_of(live.open.begin(), live.open.end(), [&live](size_t r) {
      return live.sent[r].state == Sent::State::kOutstanding;
    });
    if (!live.failed && live.out_sent < live.out.size() && waiting) return false;
  }
  if (options_.speed > 0 && capture_.timed && s.order != kEnd) {
    if (now < due(s)) return false;
  }
  return true;
}

void Replayer::open(size_t c, Clock::time_point now) {
  Live &live = result_.conns[c];
  live.opened = now;
  live.reached = true;
  const CapturedConnection &rec = capture_.connections[c];
  live.accept_deadline =
      now + std::chrono::milliseconds(timeout_for(ms_between(rec.open_us, rec.acceptance_us)));
  int fd = socket(options_.to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0 &&
      connect(fd, options_.to.sa(),
              options_.to.family() == AF_UNIX ? static_cast<socklen_t>(sizeof(sockaddr_un))
                                              : static_cast<socklen_t>(sizeof(sockaddr_in))) != 0) {
    err = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Nothing listens at all: that is no test of the server, but its absence.
    if (!any_connected_) {
      fail(kExitConnect, "replay: cannot connect to %s: %s", options_.to.text.c_str(),
           errno_text(err).c_str());
    }
    note(RunEvent::kRefused, c);
    live.failed = true;
    live.failure = "could not connect: " + errno_text(err);
    live.accept = rec.accepted ? Live::Accept::kNever : Live::Accept::kAwait;
    return;
  }
  any_connected_ = true;
  socklen_t local_size = sizeof live.local;
  if (options_.to.family() == AF_INET)
    getsockname(fd, reinterpret_cast<sockaddr *>(&live.local), &local_size);
  note(RunEvent::kOpen, c);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  live.fd = fd;
  StreamDecoder::Sink sink;
  sink.acceptance = [&live](uint64_t offset, uint8_t byte) {
    live.taken = offset + 1;
    // One that comes after its deadline stays a timeout: the requests were not sent.
    if (live.accept == Live::Accept::kAwait) live.accept = Live::Accept::kGot;
    live.acceptance = byte;
  };
  sink.message = [this, c](uint64_t offset, const quor_message_header_t &hdr,
                           std::span<const uint8_t> payload) {
    result_.conns[c].taken = offset + kHeaderSize + payload.size();
    on_message(c, hdr, payload);
  };
  sink.problem = [&live](const std::string &problem) {
    // The decoder skips what it cannot read: no frame is under way.
    live.taken = live.fed;
    live.problems.push_back(problem);
  };
  // A connection the recorded server never accepted may carry no acceptance now either.
  live.decoder = std::make_unique<StreamDecoder>(
      rec.accepted ? StreamDecoder::Acceptance::kExpect : StreamDecoder::Acceptance::kDetect,
      std::move(sink));
}

void Replayer::on_message(size_t c, const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
  Live &live = result_.conns[c];
  const Clock::time_point now = Clock::now();
  CapturedMessage m;
  m.hdr = hdr;
  m.frame = encode_frame(hdr, payload);
  auto waiting = live.by_id.find(hdr.id);
  for (std::deque<size_t> *queue = waiting == live.by_id.end() ? nullptr : &waiting->second;
       queue != nullptr && !queue->empty(); queue->pop_front()) {
    Sent &s = live.sent[queue->front()];
    if (s.state == Sent::State::kOutstanding) {
      queue->pop_front();
      s.state = Sent::State::kAnswered;
      s.reply = std::move(m);
      s.ms =
          std::chrono::duration<double, std::milli>(now - (s.is_written ? s.written : live.opened)).count();
      return;
    }
    if (s.state == Sent::State::kTimedOut) {
      queue->pop_front();
      s.why = format("; the reply came after %.0f ms",
                     std::chrono::duration<double, std::milli>(now - s.written).count());
      return;
    }
  }
  live.extras.push_back(std::move(m));
}

void Replayer::end(size_t c, const std::string &why) {
  Live &live = result_.conns[c];
  if (live.fd >= 0) {
    close(live.fd);
    note(RunEvent::kServerEnd, c);
    note(RunEvent::kClosed, c);
  }
  live.fd = -1;
  if (live.decoder) live.decoder->finish();
  live.failed = true;
  live.failure = why;
  if (live.accept == Live::Accept::kAwait && capture_.connections[c].accepted)
    live.accept = Live::Accept::kNever;
  for (size_t r : live.open) {
    Sent &s = live.sent[r];
    if (s.state == Sent::State::kOutstanding) {
      s.state = Sent::State::kMissing;
      s.why = why;
    }
  }
}

// Every recorded client byte goes out in its place: the bytes before a request
// that are not a message (garbage the recorded server saw) go with it, and
// those after the last request go before the close.
void Replayer::queue_client_bytes(size_t c, uint64_t upto) {
  Live &live = result_.conns[c];
  const Bytes &stream = capture_.connections[c].c2s.bytes;
  upto = std::min<uint64_t>(upto, stream.size());
  if (upto <= live.queued_upto) return;
  live.out.insert(live.out.end(), stream.begin() + static_cast<ptrdiff_t>(live.queued_upto),
                  stream.begin() + static_cast<ptrdiff_t>(upto));
  live.queued_upto = upto;
}

// The client's last step: what is left of its bytes, then a half-close, as
// shutdown(SHUT_WR) or close() both look to the server. The connection is read
// on until the server closes it or nothing more is awaited (done_with).
void Replayer::close_conn(size_t c) {
  Live &live = result_.conns[c];
  live.closed = true;
  if (live.fd < 0) return;
  if (!live.failed && live.accept != Live::Accept::kTimedOut) {
    queue_client_bytes(c, capture_.connections[c].c2s.bytes.size());
  }
  write_to(c);
}

// Nothing is awaited any more on a connection whose client is done: no request
// is outstanding (with or without a recorded reply, each waits up to its
// timeout) and the acceptance byte came or its wait is over.
bool Replayer::done_with(const Live &live) const {
  if (!live.closed || live.accept == Live::Accept::kAwait) return false;
  return std::none_of(live.open.begin(), live.open.end(),
                      [&live](size_t r) { return live.sent[r].state == Sent::State::kOutstanding; });
}

void Replayer::finish(size_t c) {
  Live &live = result_.conns[c];
  if (live.fd >= 0) read_from(c);  // what already arrived
  if (live.fd >= 0) {
    close(live.fd);
    if (!live.shut_down) note(RunEvent::kClientEnd, c);
    note(RunEvent::kClosed, c);
    live.fd = -1;
    if (live.decoder) live.decoder->finish();
  }
  live.closed = true;
  for (size_t r : live.open) {
    Sent &s = live.sent[r];
    if (s.state != Sent::State::kOutstanding) continue;
    // Only a stopped run leaves requests waiting here.
    s.state = Sent::State::kMissing;
    s.why = "the replay was stopped before the reply";
  }
}

void Replayer::read_from(size_t c) {
  Live &live = result_.conns[c];
  uint8_t buf[kReadChunk];
  for (;;) {
    ssize_t n = read(live.fd, buf, sizeof buf);
    if (n > 0) {
      note(RunEvent::kToClient, c, buf, static_cast<size_t>(n));
      live.fed += static_cast<uint64_t>(n);
      live.decoder->feed(buf, static_cast<size_t>(n));
      if (live.fd < 0) return;
      live.stall_deadline = Clock::now() + std::chrono::milliseconds(kLibraryStallMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    end(c, n == 0 ? "the server closed the connection" : "the connection broke: " + errno_text(errno));
    return;
  }
}

void Replayer::write_to(size_t c) {
  Live &live = result_.conns[c];
  while (live.out_sent < live.out.size()) {
    ssize_t n = send(live.fd, live.out.data() + live.out_sent, live.out.size() - live.out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      note(RunEvent::kToServer, c, live.out.data() + live.out_sent, static_cast<size_t>(n));
      live.out_sent += static_cast<size_t>(n);
      live.written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    end(c, "sending to the server failed: " + errno_text(errno));
    return;
  }
  const Clock::time_point now = Clock::now();
  for (size_t r : live.open) {
    Sent &s = live.sent[r];
    if (s.state == Sent::State::kOutstanding && !s.is_written && live.written >= s.end) {
      s.is_written = true;
      s.written = now;
    }
  }
  if (live.out_sent == live.out.size()) {
    live.out.clear();
    live.out_sent = 0;
    if (live.closed && !live.shut_down) {
      // A server that already went away makes this fail; its end is read next.
      shutdown(live.fd, SHUT_WR);
      live.shut_down = true;
      note(RunEvent::kClientEnd, c);
    }
  }
}

void Replayer::perform(const Step &s, Clock::time_point now) {
  Live &live = result_.conns[s.conn];
  const CapturedConnection &rec = capture_.connections[s.conn];
  switch (s.kind) {
    case Step::kOpen: open(s.conn, now); break;
    case Step::kSend: {
      Sent &sent = live.sent[s.request];
      if (live.failed || live.accept == Live::Accept::kTimedOut) {
        sent.state = Sent::State::kMissing;
        sent.why =
            "not sent: " + (live.failed ? live.failure : std::string("the server never accepted the client"));
        break;
      }
      const CapturedMessage &req = rec.requests[s.request];
      queue_client_bytes(s.conn, req.offset + req.frame.size());
      sent.state = Sent::State::kOutstanding;
      live.open.push_back(s.request);
      live.by_id[req.hdr.id].push_back(s.request);
      sent.end = live.written + (live.out.size() - live.out_sent);
      sent.written = now;
      sent.timeout_ms = timeout_for(rec.latency_ms(s.request));
      sent.deadline = now + std::chrono::milliseconds(sent.timeout_ms);
      write_to(s.conn);
      break;
    }
    case Step::kClose: close_conn(s.conn); break;
  }
}

void Replayer::check_deadlines(Clock::time_point now) {
  for (size_t c : active_) {
    Live &live = result_.conns[c];
    if (live.fd < 0) continue;
    if (live.accept == Live::Accept::kAwait && now >= live.accept_deadline)
      live.accept = Live::Accept::kTimedOut;
    if (live.fed > live.taken && now >= live.stall_deadline) {
      read_from(c);  // bytes that came while this process was not looking are no stall
      if (live.fd >= 0 && live.fed > live.taken && now >= live.stall_deadline) {
        end(c, "the reply stopped inside its frame for more than " + std::to_string(kLibraryStallMs) +
                   " ms, which a client of the library takes for a protocol error");
        continue;
      }
    }
    for (size_t r : live.open) {
      Sent &s = live.sent[r];
      if (s.state == Sent::State::kOutstanding && now >= s.deadline) s.state = Sent::State::kTimedOut;
    }
    // What is settled leaves the list, so that each pass looks at the open requests only.
    std::erase_if(live.open, [&live](size_t r) { return live.sent[r].state != Sent::State::kOutstanding; });
  }
}

// One wait for sockets, deadlines and the next step's time, and what it brings;
// false when there is nothing to wait for.
bool Replayer::poll_once(size_t next) {
  Clock::time_point wake = Clock::time_point::max();
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (size_t c : active_) {
    Live &live = result_.conns[c];
    fds.push_back({live.fd, static_cast<short>(POLLIN | (live.out_sent < live.out.size() ? POLLOUT : 0)), 0});
    which.push_back(c);
    if (live.accept == Live::Accept::kAwait) wake = std::min(wake, live.accept_deadline);
    if (live.fed > live.taken) wake = std::min(wake, live.stall_deadline);
    for (size_t r : live.open) {
      if (live.sent[r].state == Sent::State::kOutstanding) wake = std::min(wake, live.sent[r].deadline);
    }
  }
  if (next < steps_.size()) {
    const Step &s = steps_[next];
    if (options_.speed > 0 && capture_.timed && s.order != kEnd) wake = std::min(wake, due(s));
  }
  int timeout = -1;
  if (wake != Clock::time_point::max()) {
    timeout = static_cast<int>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
  }
  // Nothing can move any more; cannot happen while every wait has a deadline.
  if (fds.empty() && timeout < 0) return false;
  if (options_.stop_fd >= 0) fds.push_back({options_.stop_fd, POLLIN, 0});
  int n = poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno != EINTR) fail(kExitFailure, "replay: poll failed: %s", errno_text(errno).c_str());
  if (n > 0 && options_.stop_fd >= 0 && fds.back().revents != 0) result_.stopped = true;
  for (size_t i = 0; n > 0 && i < which.size(); ++i) {
    const size_t c = which[i];
    if ((fds[i].revents & POLLOUT) && result_.conns[c].fd >= 0) write_to(c);
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && result_.conns[c].fd >= 0) read_from(c);
  }
  return true;
}

RunResult Replayer::run() {
  plan();
  result_.conns.resize(capture_.connections.size());
  for (size_t c = 0; c < capture_.connections.size(); ++c) {
    result_.conns[c].sent.resize(capture_.connections[c].requests.size());
  }
  start_ = Clock::now();
  size_t next = 0;
  while (!result_.stopped) {
    Clock::time_point now = Clock::now();
    check_deadlines(now);
    while (next < steps_.size() && ready(steps_[next], now)) {
      const Step &s = steps_[next++];
      perform(s, now);
      if (s.kind == Step::kOpen && result_.conns[s.conn].fd >= 0) active_.push_back(s.conn);
    }
    for (size_t c : active_) {
      if (result_.conns[c].fd >= 0 && done_with(result_.conns[c])) finish(c);
    }
    std::erase_if(active_, [this](size_t c) { return result_.conns[c].fd < 0; });
    if ((next == steps_.size() && active_.empty()) || !poll_once(next)) break;
  }
  for (size_t c = 0; c < result_.conns.size(); ++c) {
    if (result_.conns[c].fd >= 0) finish(c);
  }
  return std::move(result_);
}

}  // namespace quor_tool::replay
