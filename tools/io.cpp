// Writes that finish or fail, on sockets, pipes and files alike.
#include "io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor_tool {

bool write_all(int fd, const uint8_t *data, size_t size, int timeout_ms) {
  while (size > 0) {
    // Sockets get MSG_NOSIGNAL: a vanished peer is an error here, not a SIGPIPE.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      int r = poll(&p, 1, timeout_ms);
      if (r == 0) errno = ETIMEDOUT;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace quor_tool
