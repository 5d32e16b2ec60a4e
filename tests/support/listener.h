// A server socket made with the library's own calls, for the connection suites.
#ifndef QUOR_TEST_LISTENER_H
#define QUOR_TEST_LISTENER_H

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quor.h"
#include "support.h"

namespace quor_test {

enum class Family { kUnix, kLoopback };

inline const char *family_name(Family family) { return family == Family::kUnix ? "unix" : "loopback"; }

inline constexpr Family kBothFamilies[] = {Family::kUnix, Family::kLoopback};

// Where a test server binds: "server.sock" in `dir`, or 127.0.0.1 port 0.
inline sockaddr_storage server_address(Family family, const TempDir &dir) {
  sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  if (family == Family::kUnix) {
    sockaddr_un un = unix_address(dir.file("server.sock"));
    memcpy(&addr, &un, sizeof un);
  } else {
    sockaddr_in in = loopback_address(0);
    memcpy(&addr, &in, sizeof in);
  }
  return addr;
}

inline const sockaddr *as_sockaddr(const sockaddr_storage &addr) {
  return reinterpret_cast<const sockaddr *>(&addr);
}

// socket_init and socket_listen at server_address(); address() is where clients
// reach it (for 127.0.0.1 with the port read back).
class Listener {
 public:
  Listener(Family family, const TempDir &dir, int backlog = 16)
      : family_(family), addr_(server_address(family, dir)) {
    fd_ = socket_init(address());
    if (fd_ < 0) {
      ADD_FAILURE() << "socket_init: " << fd_ << " " << strerror(errno);
      return;
    }
    if (socket_listen(fd_, backlog) != 0) ADD_FAILURE() << "socket_listen: " << strerror(errno);
    if (family == Family::kLoopback) {
      sockaddr_in in = loopback_address(bound_port(fd_));
      memcpy(&addr_, &in, sizeof in);
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  bool ok() const { return fd_ > 0; }
  int fd() const { return fd_; }
  const sockaddr *address() const { return as_sockaddr(addr_); }
  socklen_t address_size() const {
    return family_ == Family::kUnix ? sizeof(sockaddr_un) : sizeof(sockaddr_in);
  }

  // A fresh blocking stream socket of the listener's family (caller closes it).
  int client_socket() const {
    int fd = socket(family_ == Family::kUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ADD_FAILURE() << "socket: " << strerror(errno);
    return fd;
  }

  // socket_accept once a client is waiting, or -1 when none came within timeout_ms.
  int accept_client(int reject = 0, int timeout_ms = 5000) const {
    Clock::time_point start = Clock::now();
    for (;;) {
      int left = timeout_ms - static_cast<int>(ms_since(start));
      if (left <= 0) return -1;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) < 0 && errno != EINTR) return -1;
      int rc = socket_accept(fd_, nullptr, nullptr, reject);
      if (rc != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return rc;
    }
  }

 private:
  Family family_;
  sockaddr_storage addr_;
  int fd_ = -1;
};

}  // namespace quor_test

#endif  // QUOR_TEST_LISTENER_H
