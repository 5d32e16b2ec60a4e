// Shared fixtures of the test suites: captured output, scratch directories, sockets, clocks.
#ifndef QUOR_TEST_SUPPORT_H
#define QUOR_TEST_SUPPORT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quor.h"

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

// The libquor.so of this build. A test binary holds the library's objects
// already; loading this file (in a child, see below) gives a second copy whose
// load-time initialiser runs afresh, in the conditions the child arranged.
const char *library_path();

// Runs `body` in a forked child (fork without exec) with the child's standard
// output on a pipe, and returns everything the child wrote there. The child
// ends when `body` returns; a child that fails to end within `timeout_ms` is
// killed and fails the test, as does one that does not exit with status 0.
std::string run_in_child(const std::function<void()> &body, int timeout_ms = 10000);

// For such a child: loads the library file afresh (its initialiser runs then)
// and returns that copy's send_message_to_client, or NULL after printing why.
using SendFunction = int (*)(int fd, const quor_message_header_t *hdr, const void *payload);
SendFunction fresh_library_send();

}  // namespace quor_test

#endif  // QUOR_TEST_SUPPORT_H
