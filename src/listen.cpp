// Server sockets: bind, listen, and accepting clients with the acceptance byte.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal.h"

namespace quor::detail {
namespace {

constexpr unsigned char kAcceptanceByte = 0x01;

// socket_init
constexpr int kInitFailed = -1;
constexpr int kInitBindFailed = -2;
constexpr int kInitCloexecFailed = -3;

// socket_listen
constexpr int kListenBadFd = -2;
constexpr int kListenFlagsFailed = -3;

// socket_accept
constexpr int kAcceptRejected = 0;
constexpr int kAcceptFailed = -1;
constexpr int kAcceptCloexecFailed = -2;
constexpr int kAcceptWriteFailed = -3;

void close_keeping_errno(int fd) {
  ErrnoSaver keep_errno;
  close(fd);
}

// Removes a socket file left by an earlier run, and nothing else: a regular
// file or directory at the path is never deleted (bind then reports it).
void remove_stale_socket(const struct sockaddr_un *addr) {
  char path[sizeof addr->sun_path + 1];
  size_t n = strnlen(addr->sun_path, sizeof addr->sun_path);
  if (n == 0) return;
  memcpy(path, addr->sun_path, n);
  path[n] = '\0';
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
}

int stream_socket(int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd != 0) return fd;
  // Descriptor 0 is read as "no socket" by callers: take another one while 0
  // is still held, then give 0 back.
  int other = socket(family, SOCK_STREAM, 0);
  close_keeping_errno(0);
  return other;
}

}  // namespace

socklen_t address_length(const struct sockaddr *addr) {
  const uint16_t family = addr->sa_family;
  if (family == AF_UNIX) {
    // Never read past the field, even when the path fills it without a NUL.
    const auto *un = reinterpret_cast<const struct sockaddr_un *>(addr);
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                  strnlen(un->sun_path, sizeof un->sun_path));
  }
  if (family == AF_INET) return sizeof(struct sockaddr_in);
  return 0;
}

}  // namespace quor::detail

using namespace quor::detail;

QUOR_EXPORT int socket_init(const struct sockaddr *addr) {
  if (addr == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", "socket_init");
    return kInitFailed;
  }
  socklen_t length = address_length(addr);
  if (length == 0) return kInitFailed;
  if (addr->sa_family == AF_UNIX) remove_stale_socket(reinterpret_cast<const struct sockaddr_un *>(addr));

  int fd = stream_socket(addr->sa_family);
  if (fd < 0) return kInitFailed;

  errno = 0;
  if (bind(fd, addr, length) != 0) {
    int err = errno;
    char text[kErrorTextSize];
    log_add(kLogError, "<%s> bind: %s", "socket_init", error_text(err, text));
    close_keeping_errno(fd);
    return kInitBindFailed;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close_keeping_errno(fd);
    return kInitCloexecFailed;
  }
  return fd;
}

QUOR_EXPORT int socket_listen(int fd, int backlog) {
  if (fd < 0) return kListenBadFd;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return kListenFlagsFailed;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return kListenFlagsFailed;
  return listen(fd, backlog);
}

QUOR_EXPORT int set_socket_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) flags = 0;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

QUOR_EXPORT int socket_accept(int listen_fd, struct sockaddr *addr, socklen_t *addrlen, int reject) {
  SigpipeGuard guard;

  errno = 0;
  int fd = accept(listen_fd, addr, addrlen);
  if (fd < 0) return kAcceptFailed;
  if (reject) {
    close_keeping_errno(fd);
    return kAcceptRejected;
  }
  // 0 means "rejected" to callers, so a kept client never gets descriptor 0;
  // the copy that replaces it is close-on-exec from the start.
  if (fd == 0) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close_keeping_errno(fd);
    if (moved < 0) return kAcceptCloexecFailed;
    fd = moved;
  } else if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close_keeping_errno(fd);
    return kAcceptCloexecFailed;
  }
  ssize_t n = write(fd, &kAcceptanceByte, 1);
  if (n != 1) {
    int err = errno;
    char text[kErrorTextSize];
    log_add(kLogError, "<%s> write return %d '%s'", "socket_accept", static_cast<int>(n),
            n == -1 ? error_text(err, text) : "");
    close_keeping_errno(fd);
    return kAcceptWriteFailed;
  }
  return fd;
}
