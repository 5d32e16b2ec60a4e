// The poll-loop server: accepting, reading requests, and carrying out scheduled answers.
#include "poll_server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "errors.h"
#include "exit_status.h"
#include "frame.h"
#include "io.h"
#include "quor.h"
#include "results.h"

namespace quor_tool {

namespace {

// Crafted bytes wait for a client that does not read no longer than the
// library's own sends do (50 ms, then the client is dropped): one such client
// must not hold up the others, whichever way its answers are written.
constexpr int kRawWriteTimeoutMs = 50;
constexpr useconds_t kAcceptBackoffUs = 100 * 1000;

// A fresh id from the library's own counter, as it gives a header without one:
// read back from a notice it writes into a socket pair.
uint32_t library_id() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  quor_message_header_t probe;
  memset(&probe, 0, sizeof probe);
  uint8_t wire[kHeaderSize];
  uint32_t id = 0;
  if (send_ok_to_client(pair[0], &probe) == 0 && read(pair[1], wire, sizeof wire) == sizeof wire) {
    id = header_from_wire(wire).id;
  }
  close(pair[0]);
  close(pair[1]);
  return id;
}

// The header as the library puts it on the wire: the line then shows the id
// and flags the client receives.
quor_message_header_t as_sent(quor_message_header_t hdr) {
  hdr.magic = QUOR_MESSAGE_MAGIC;
  hdr.flags = sender_flags(hdr.flags);
  if (hdr.id == 0) hdr.id = library_id();
  return hdr;
}

const char *send_function(Action::Kind kind) {
  switch (kind) {
    case Action::Kind::kOk: return "send_ok_to_client";
    case Action::Kind::kError: return "send_error_to_client";
    default: return "send_message_to_client";
  }
}

}  // namespace

PollServer::~PollServer() {
  for (auto &[number, conn] : conns_) {
    if (!conn.closed) close(conn.fd);
  }
  for (int fd : listen_fds_) close(fd);
  for (const Address &a : bound_) {
    std::string path = a.unix_path();
    if (!path.empty()) unlink(path.c_str());
  }
}

bool PollServer::open() {
  for (const Address &address : config_.addresses) {
    Address bound;
    int fd = listen_on(config_.name, address, &bound, config_.replace);
    if (fd < 0) return false;
    // Marked here, the accepted sockets inherit credential passing from the
    // start: socket_accept sends the acceptance byte before it returns, so a
    // client's first request can arrive before we could mark its socket, and
    // the kernel attaches no credentials to what was sent meanwhile.
    if (config_.cred && address.family() == AF_UNIX && mark_socket_for_cred(fd, 1) != 0) {
      error("%s: cannot switch credential passing on: %s (mark_socket_for_cred returned -1)", config_.name,
            errno_text(errno).c_str());
    }
    listen_fds_.push_back(fd);
    bound_.push_back(bound);
  }
  return true;
}

Credentials PollServer::last_credentials() {
  std::lock_guard<std::mutex> lock(cred_mutex_);
  return last_cred_;
}

LineContext PollServer::context(const Conn &conn, const char *dir) const {
  LineContext ctx;
  ctx.actor = config_.actor;
  ctx.conn = conn.number;
  ctx.dir = dir;
  // What a description decodes the payload as: what the server received is a
  // request, what it sends an answer.
  if (dir != nullptr) ctx.role = strcmp(dir, "<-") == 0 ? Role::kRequest : Role::kReply;
  return ctx;
}

int PollServer::run() {
  bool stopping = false;
  for (;;) {
    for (auto it = conns_.begin(); it != conns_.end();)
      it = it->second.closed ? conns_.erase(it) : std::next(it);
    const bool count_reached = config_.count >= 0 && requests_ >= config_.count;
    if (stopping) break;
    // Lines that cannot be written would be lost: stop instead.
    if (printing_ && output_failed()) return kExitFailure;
    if (count_reached &&
        std::none_of(conns_.begin(), conns_.end(), [](auto &c) { return !c.second.pending.empty(); }))
      break;

    // Kept between rounds: a busy server does not allocate for every poll.
    std::vector<pollfd> &fds = poll_fds_;
    fds.clear();
    fds.push_back({stop_.read_fd(), POLLIN, 0});
    const size_t first_listener = fds.size();
    const bool accepting = !config_.no_accept && !count_reached;
    if (accepting) {
      for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    }
    const size_t first_conn = fds.size();
    std::vector<int> &numbers = poll_numbers_;
    numbers.clear();
    Clock::time_point next_due = Clock::time_point::max();
    for (auto &[number, conn] : conns_) {
      // Once the count is reached no further request is read; only answers go out.
      fds.push_back({conn.fd, static_cast<short>(count_reached ? 0 : POLLIN), 0});
      numbers.push_back(number);
      if (!conn.pending.empty()) next_due = std::min(next_due, conn.pending.front().due);
    }
    int timeout = -1;
    if (next_due != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }

    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      error("%s: poll failed: %s", config_.name, errno_text(errno).c_str());
      return kExitFailure;
    }
    if (fds[0].revents != 0) {
      stop_.drain();
      stopping = true;
      continue;
    }
    const Clock::time_point now = Clock::now();
    for (auto &[number, conn] : conns_) run_due(conn, now);
    if (accepting) {
      for (size_t i = 0; i < listen_fds_.size(); ++i) {
        if (fds[first_listener + i].revents != 0)
          accept_clients(listen_fds_[i], bound_[i].family() == AF_UNIX);
      }
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
      short revents = fds[first_conn + i].revents;
      auto it = conns_.find(numbers[i]);
      if (revents == 0 || it == conns_.end() || it->second.closed) continue;
      if (count_reached) {
        close_conn(it->second, "closed by client");
      } else {
        read_request(it->second);
      }
    }
  }
  return status_;
}

void PollServer::accept_clients(int listen_fd, bool unix_domain) {
  for (;;) {
    errno = 0;
    int fd = socket_accept(listen_fd, nullptr, nullptr, config_.reject ? 1 : 0);
    if (fd == 0 && config_.reject) {
      Conn turned_away;
      turned_away.number = next_number_++;
      if (printing_) print_event(context(turned_away, nullptr), "rejected", "client rejected");
      continue;
    }
    if (fd < 0) {
      int err = errno;
      if (fd == -1 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
      if (fd == -1 && err == ECONNABORTED) continue;
      error("%s: accepting a client failed: %s (socket_accept returned %d)", config_.name,
            errno_text(err).c_str(), fd);
      // Out of descriptors keeps the listener readable: do not spin on it.
      if (fd == -1) usleep(kAcceptBackoffUs);
      return;
    }
    set_socket_nonblocking(fd);
    Conn conn;
    conn.fd = fd;
    // Only Unix-domain sockets carry credentials; TCP requests show none.
    conn.cred = config_.cred && unix_domain;
    if (conn.cred && mark_socket_for_cred(fd, 1) != 0) {
      error("%s: cannot switch credential passing on: %s (mark_socket_for_cred returned -1)", config_.name,
            errno_text(errno).c_str());
      conn.cred = false;
    }
    conn.number = next_number_++;
    if (printing_) print_event(context(conn, nullptr), "accepted", "client accepted");
    conns_.emplace(conn.number, std::move(conn));
  }
}

void PollServer::read_request(Conn &conn) {
  quor_message_header_t *msg = nullptr;
  struct ucred uc = {};
  int rc = conn.cred ? recv_message_cred(conn.fd, &msg, &uc) : recv_message(conn.fd, &msg);
  if (rc == 0) {
    close_conn(conn, "closed by client");
    return;
  }
  if (rc < 0) {
    error("%s: conn %d: receiving a request failed: %s (%s returned %d)", config_.name, conn.number,
          result_text(conn.cred ? LibraryCall::kReceiveCred : LibraryCall::kReceive, rc),
          conn.cred ? "recv_message_cred" : "recv_message", rc);
    close_conn(conn, "closed after a bad request");
    return;
  }
  // The message lives in this thread's buffer only until the next send or receive.
  Request &req = request_;
  req.conn = conn.number;
  req.fd = conn.fd;
  req.hdr = *msg;
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(msg + 1);
  req.payload.assign(payload, payload + msg->len);
  req.cred = Credentials();
  if (conn.cred) {
    // No credentials come back as pid 0 with uid and gid -1, never as root.
    req.cred.present = !(uc.pid == 0 && uc.uid == static_cast<uid_t>(-1) && uc.gid == static_cast<gid_t>(-1));
    req.cred.pid = uc.pid;
    req.cred.uid = uc.uid;
    req.cred.gid = uc.gid;
    std::lock_guard<std::mutex> lock(cred_mutex_);
    last_cred_ = req.cred;
  }
  ++requests_;
  if (printing_)
    print_message(context(conn, "<-"), req.hdr, req.payload, nullptr, config_.cred ? &req.cred : nullptr);

  const Clock::time_point now = Clock::now();
  Clock::time_point due = conn.pending.empty() ? now : std::max(now, conn.pending.back().due);
  std::vector<Action> actions = config_.policy(req);
  const bool quiet = !printing_ || g_output.quiet;
  for (size_t i = 0; i < actions.size(); ++i) {
    Action &action = actions[i];
    due += std::chrono::milliseconds(action.delay_ms);
    if (action.kind == Action::Kind::kEcho) {
      if (i == 0 && quiet && conn.pending.empty() && due <= now) {
        if (!echo_in_place(conn, msg)) return;
        continue;
      }
      action.kind = Action::Kind::kReply;
      action.hdr = req.hdr;
      action.payload = req.payload;
    }
    conn.pending.push_back({due, std::move(action)});
  }
  run_due(conn, now);
}

// What the example echo server does: the received message sent on from the
// thread's buffer, which the library allows, so that a benchmark against
// quor serve measures the library rather than the tool's copies.
bool PollServer::echo_in_place(Conn &conn, const quor_message_header_t *msg) {
  int rc = send_message_to_client(conn.fd, msg, msg + 1);
  if (rc == 0) return true;
  error("%s: conn %d: sending the answer failed (send_message_to_client returned %d)", config_.name,
        conn.number, rc);
  close_conn(conn, "closed after a failed send");
  return false;
}

void PollServer::run_due(Conn &conn, Clock::time_point now) {
  while (!conn.closed && !conn.pending.empty() && conn.pending.front().due <= now) {
    Action action = std::move(conn.pending.front().action);
    conn.pending.pop_front();
    if (!perform(conn, action)) return;
  }
}

bool PollServer::perform(Conn &conn, const Action &action) {
  const bool library_send = action.kind == Action::Kind::kReply || action.kind == Action::Kind::kEcho ||
                            action.kind == Action::Kind::kOk || action.kind == Action::Kind::kError;
  const quor_message_header_t hdr = library_send ? as_sent(action.hdr) : action.hdr;
  quor_message_header_t shown = hdr;
  const uint8_t *payload = action.payload.empty() ? nullptr : action.payload.data();
  int rc = 0;
  bool ok = true;
  switch (action.kind) {
    case Action::Kind::kEcho:  // turned into a reply when it was scheduled
    case Action::Kind::kReply: rc = send_message_to_client(conn.fd, &hdr, payload); break;
    case Action::Kind::kOk:
      rc = send_ok_to_client(conn.fd, &hdr);
      shown.len = 0;
      shown.status = 0;
      break;
    case Action::Kind::kError:
      rc = send_error_to_client(conn.fd, &hdr, action.code);
      shown.len = 0;
      shown.status = action.code;
      break;
    case Action::Kind::kRaw:
      ok = write_all(conn.fd, action.raw.data(), action.raw.size(), kRawWriteTimeoutMs);
      break;
    case Action::Kind::kClose: close_conn(conn, "closed by server"); return false;
  }
  if (action.kind == Action::Kind::kRaw && !ok) {
    error("%s: conn %d: writing the answer failed: %s", config_.name, conn.number, errno_text(errno).c_str());
    close_conn(conn, "closed after a failed send");
    return false;
  }
  if (rc != 0) {
    error("%s: conn %d: sending the answer failed (%s returned %d)", config_.name, conn.number,
          send_function(action.kind), rc);
    close_conn(conn, "closed after a failed send");
    return false;
  }
  if (printing_ && (action.kind != Action::Kind::kRaw || !action.note.empty())) {
    std::span<const uint8_t> shown_payload;
    if (action.kind != Action::Kind::kOk && action.kind != Action::Kind::kError)
      shown_payload = action.payload;
    print_message(context(conn, "->"), shown, shown_payload,
                  action.note.empty() ? nullptr : action.note.c_str());
  }
  return true;
}

void PollServer::close_conn(Conn &conn, const char *why) {
  if (conn.closed) return;
  close(conn.fd);
  conn.closed = true;
  conn.pending.clear();
  if (printing_) print_event(context(conn, nullptr), "closed", why);
}

}  // namespace quor_tool
