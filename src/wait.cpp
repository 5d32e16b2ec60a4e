// The one-descriptor wait behind every timed wait of the library.
#include <errno.h>
#include <poll.h>

#include "internal.h"

namespace quor::detail {
namespace {

// The conditions under which select() marks a descriptor in its read or write set.
constexpr short kReadReady = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteReady = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

constexpr struct timespec kTransferWait = {0, 50 * 1000 * 1000};

}  // namespace

// ppoll rather than select: an fd_set cannot hold descriptors at or above
// FD_SETSIZE, and ppoll's timespec keeps the sub-millisecond waits exact.
int wait_fd(int fd, WaitFor direction, const struct timespec *timeout) {
  if (fd < 0) {
    errno = EBADF;
    return kWaitFailed;
  }
  struct pollfd entry;
  entry.fd = fd;
  entry.events = direction == WaitFor::kRead ? POLLIN : POLLOUT;
  entry.revents = 0;
  int n = ppoll(&entry, 1, timeout, nullptr);
  if (n == 0) return kWaitTimedOut;
  if (n < 0) return kWaitFailed;
  // select() fails with EBADF for a descriptor that is not open.
  if (entry.revents & POLLNVAL) {
    errno = EBADF;
    return kWaitFailed;
  }
  short ready = direction == WaitFor::kRead ? kReadReady : kWriteReady;
  return (entry.revents & ready) ? kWaitReady : kWaitNotMarked;
}

int wait_fd_writable(int fd) { return wait_fd(fd, WaitFor::kWrite, &kTransferWait); }

int wait_fd_readable(int fd) { return wait_fd(fd, WaitFor::kRead, &kTransferWait); }

}  // namespace quor::detail
