// Shared fixtures of the test suites: captured output, scratch directories, sockets, clocks.
#ifndef QUOR_TEST_SUPPORT_H
#define QUOR_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <vector>

namespace quor_test {

// Redirects standard output (fd 1 and stdout) into a file until stop().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string stop();  // everything written since construction

 private:
  int saved_ = -1;
  int file_ = -1;
  bool stopped_ = false;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A connected pair of sockets, closed on destruction unless released.
struct SocketPair {
  explicit SocketPair(int type = SOCK_STREAM, int domain = AF_UNIX);
  ~SocketPair();
  int a = -1;
  int b = -1;
};

// Address helpers.
sockaddr_un unix_address(const std::string &path);
sockaddr_in loopback_address(uint16_t port);
// The port a socket is bound to (getsockname).
uint16_t bound_port(int fd);
// "01 02 ff" or "0102ff" to bytes.
std::vector<uint8_t> hex_bytes(const std::string &hex);

// Reads exactly n bytes (blocking, bounded by timeout_ms); fewer on EOF or timeout.
std::vector<uint8_t> read_bytes(int fd, size_t n, int timeout_ms = 5000);
// Writes all bytes or fails the test.
void write_bytes(int fd, const void *data, size_t n);
// Bytes waiting to be read without blocking (FIONREAD).
int pending_bytes(int fd);
// Number of open descriptors of this process.
int open_descriptor_count();

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Slack for timing checks: sanitizers and emulators slow everything down.
double timing_slack_ms();

}  // namespace quor_test

#endif  // QUOR_TEST_SUPPORT_H
