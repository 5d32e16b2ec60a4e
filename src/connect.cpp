// Client connections: connecting, and waiting for the server's acceptance byte.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

namespace quor::detail {
namespace {

constexpr struct timespec kConnectWait = {1, 0};

constexpr int kConnectBadAddress = -1;
constexpr int kConnectFailed = -2;
constexpr int kConnectRejected = -3;
constexpr int kConnectNoAcceptance = -4;
constexpr int kConnectWaitFailed = -5;
constexpr int kConnectWouldBlock = -9;
constexpr int kConnectAlready = -10;
constexpr int kConnectInProgress = -11;

// Connects and, unless `then_acceptance` is false, waits for the acceptance byte.
int connect_common(const char *name, int fd, const struct sockaddr *addr, bool then_acceptance) {
  if (addr == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", name);
    return kConnectBadAddress;
  }
  socklen_t length = address_length(addr);
  if (length == 0) return kConnectBadAddress;

  errno = 0;
  if (connect(fd, addr, length) == 0) return then_acceptance ? get_acc_code(fd) : 0;
  if (errno == EALREADY) {
    log_add(kLogError, "<%s> EALREADY", name);
    return kConnectAlready;
  }
  if (errno == EINPROGRESS) {
    if (wait_for_connect_result(fd) != 0) {
      log_add(kLogError, "<%s> wait_for_connect_result failed", name);
      return kConnectInProgress;
    }
    return then_acceptance ? get_acc_code(fd) : 0;
  }
  return kConnectFailed;
}

}  // namespace

// 0 once a connection in progress has completed without error within one
// second; -1 otherwise. The pending error itself is not reported.
int wait_for_connect_result(int fd) {
  if (wait_fd(fd, WaitFor::kWrite, &kConnectWait) != kWaitReady) return -1;
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return -1;
  return pending != 0 ? -1 : 0;
}

// Waits one second for the acceptance byte and consumes exactly that byte:
// whatever the server sends after it stays in the socket for the caller.
int get_acc_code(int fd) {
  int w = wait_fd(fd, WaitFor::kRead, &kConnectWait);
  if (w == kWaitTimedOut) return kConnectNoAcceptance;
  if (w != kWaitReady) return kConnectWaitFailed;
  unsigned char acceptance;
  ssize_t n = read(fd, &acceptance, sizeof acceptance);
  if (n > 0) return 0;
  if (n == 0) return kConnectRejected;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    log_add(kLogError, "<%s> EAGAIN or EWOULDBLOCK", "get_acc_code");
    return kConnectWouldBlock;
  }
  return kConnectRejected;
}

}  // namespace quor::detail

using namespace quor::detail;

QUOR_EXPORT int socket_connect(int fd, const struct sockaddr *addr) {
  return connect_common("socket_connect", fd, addr, true);
}

QUOR_EXPORT int socket_connect2(int fd, const struct sockaddr *addr) {
  return connect_common("socket_connect2", fd, addr, false);
}

QUOR_EXPORT int socket_connect_timeo(int fd, const struct sockaddr *addr, int timeout_ms) {
  int rc = socket_connect(fd, addr);
  if (rc != kConnectAlready && rc != kConnectInProgress) return rc;

  // A negative limit waits without end, as poll() does.
  struct timespec limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  short revents = 0;
  int n = poll_fd(fd, POLLIN, timeout_ms < 0 ? nullptr : &limit, &revents);
  if (n > 0 && (revents & POLLIN)) return get_acc_code(fd);
  if (n == 0) return kConnectInProgress;
  return kConnectWaitFailed;
}
