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

int poll_fd(int fd, short events, const struct timespec *timeout, short *revents) {
  struct pollfd entry;
  entry.fd = fd;
  entry.events = events;
  entry.revents = 0;
  int n = ppoll(&entry, 1, timeout, nullptr);
  *revents = n > 0 ? entry.revents : 0;
  return n;
}

// ppoll rather than select: an fd_set cannot hold descriptors at or above
// FD_SETSIZE, and ppoll's timespec keeps the sub-millisecond waits exact.
int wait_fd(int fd, WaitFor direction, const struct timespec *timeout) {
  // ppoll would silently skip a negative descriptor and sleep the whole timeout.
  if (fd < 0) {
    errno = EBADF;
    return kWaitFailed;
  }
  short revents = 0;
  int n = poll_fd(fd, direction == WaitFor::kRead ? POLLIN : POLLOUT, timeout, &revents);
  if (n == 0) return kWaitTimedOut;
  if (n < 0) return kWaitFailed;
  // select() fails with EBADF for a descriptor that is not open.
  if (revents & POLLNVAL) {
    errno = EBADF;
    return kWaitFailed;
  }
  short ready = direction == WaitFor::kRead ? kReadReady : kWriteReady;
  return (revents & ready) ? kWaitReady : kWaitNotMarked;
}

int wait_fd_writable(int fd) { return wait_fd(fd, WaitFor::kWrite, &kTransferWait); }

int wait_fd_readable(int fd) { return wait_fd(fd, WaitFor::kRead, &kTransferWait); }

}  // namespace quor::detail
