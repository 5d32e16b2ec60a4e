// Error lines, number and hex parsing, whole-file input, writes, and the stop pipe.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <type_traits>

#include "tool.h"

namespace quor_tool {

namespace {

void verror(const char *format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  // One write, so that the line stays whole next to other writers of stderr.
  std::string line = std::string("quor: ") + text + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  verror(format, args);
  va_end(args);
}

void fail(int status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  verror(format, args);
  va_end(args);
  fflush(stdout);
  exit(status);
}

std::string errno_text(int err) {
  char buf[128];
  // The GNU and the POSIX strerror_r differ in their result; both fill `buf`
  // or return a static text.
  auto pick = [&](auto result) -> const char * {
    if constexpr (std::is_same_v<decltype(result), int>) {
      return result == 0 ? buf : "unknown error";
    } else {
      return result;
    }
  };
  return pick(strerror_r(err, buf, sizeof buf));
}

bool parse_number(const char *text, uint64_t max, uint64_t *out) {
  if (text == nullptr || *text == '\0') return false;
  int base = 10;
  const char *p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
    if (*p == '\0') return false;
  }
  uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    int d = base == 16 ? hex_digit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
    if (d < 0) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (value > max) return false;
  *out = value;
  return true;
}

uint64_t number_option(const char *command, const char *option, const char *text, uint64_t max) {
  uint64_t value = 0;
  if (!parse_number(text, max, &value)) {
    usage_error(command, "invalid value '%s' for %s (a number from 0 to %llu, decimal or 0x hex)", text, option,
                static_cast<unsigned long long>(max));
  }
  return value;
}

bool parse_hex(const char *text, Bytes *out) {
  Bytes bytes;
  int high = -1;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == ':' || *p == '\t' || *p == '\n') {
      if (high >= 0) return false;  // a byte is always two digits
      continue;
    }
    int d = hex_digit(*p);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return false;
  *out = std::move(bytes);
  return true;
}

bool read_input(const char *path, Bytes *out, std::string *why) {
  bool is_stdin = strcmp(path, "-") == 0;
  int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno_text(errno);
    return false;
  }
  Bytes data;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.insert(data.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errno_text(errno);
      if (!is_stdin) close(fd);
      return false;
    }
    break;
  }
  if (!is_stdin) close(fd);
  *out = std::move(data);
  return true;
}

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

namespace {
int g_signal_fd = -1;

void on_stop_signal(int) {
  int saved = errno;
  if (g_signal_fd >= 0) {
    char c = 's';
    ssize_t ignored = write(g_signal_fd, &c, 1);
    (void)ignored;
  }
  errno = saved;
}
}  // namespace

WakePipe::WakePipe() {
  if (pipe(fds_) != 0) fail(kExitFailure, "pipe: %s", errno_text(errno).c_str());
  for (int fd : fds_) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

WakePipe::~WakePipe() {
  if (g_signal_fd == fds_[1]) g_signal_fd = -1;
  close(fds_[0]);
  close(fds_[1]);
}

void WakePipe::wake() const {
  char c = 'w';
  ssize_t ignored = write(fds_[1], &c, 1);
  (void)ignored;
}

void WakePipe::drain() const {
  char buf[64];
  while (read(fds_[0], buf, sizeof buf) > 0) {
  }
}

void WakePipe::catch_signals() const {
  g_signal_fd = fds_[1];
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace quor_tool
