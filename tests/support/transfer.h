// Small fixtures of the message transfer suites: a header that goes out as it
// is, payload patterns, raw writes, log lines and refused buffer requests.
#ifndef QUOR_TEST_TRANSFER_H
#define QUOR_TEST_TRANSFER_H

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fault_alloc.h"
#include "quor.h"
#include "support.h"
#include "wire.h"

namespace quor_test {

// The wire format comes from the oracle; these names are used all over the suites.
using quor_wire::get_big_endian;
using quor_wire::header_from_wire;
using quor_wire::put_big_endian;
using quor_wire::wire_image;
using quor_wire::wire_message;

// A header with a distinct value in every field and application byte, so that
// a byte out of place shows. It already obeys the sender's rules (id 7, magic,
// flag 0x2), so it goes out exactly as it is.
inline quor_message_header_t sendable_header(uint32_t len) {
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  h.cmd = 0x1A2B;
  h.app0 = 0xA0;
  h.src = 1;
  h.app1 = 0xA1;
  h.dst = 2;
  h.dest = 200;
  for (size_t i = 0; i < sizeof h.app2; ++i) h.app2[i] = static_cast<uint8_t>(0xB0 + i);
  h.status = 5;
  for (size_t i = 0; i < sizeof h.app3; ++i) h.app3[i] = static_cast<uint8_t>(0xC0 + i);
  h.len = len;
  h.id = 7;
  h.thread = 0x0102030405060708ull;
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 0x3;
  return h;
}

// `n` bytes of a pattern that does not repeat with any small period.
inline std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return out;
}

// The payload behind a received header, as many bytes as its `len` says.
inline std::vector<uint8_t> payload_bytes(const quor_message_header_t *msg) {
  const auto *p = reinterpret_cast<const uint8_t *>(msg + 1);
  return std::vector<uint8_t>(p, p + msg->len);
}

// Makes `fd` non-blocking and writes until it refuses even a single byte.
// Returns false when it never refused.
inline bool fill_send_buffer(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return false;
  static const char chunk[4096] = {};
  for (size_t size : {sizeof chunk, size_t{1}}) {
    int i = 0;
    while (i++ < 100000 && write(fd, chunk, size) > 0) {}
    if (errno != EAGAIN) return false;
  }
  return true;
}

// Writes a whole wire image to `fd`.
inline void send_raw(int fd, const std::vector<uint8_t> &bytes) {
  write_bytes(fd, bytes.data(), bytes.size());
}

// An address no receive hands out, to see that `out` stays untouched.
inline quor_message_header_t *const kUntouched = reinterpret_cast<quor_message_header_t *>(0x1);

// One log line as the library writes it: level prefix ("ERROR: "), text, newline.
inline std::string log_line(const char *prefix, const std::string &text) { return prefix + text + "\n"; }

inline std::string pid_text() { return std::to_string(getpid()); }

// The buffer's own line when the allocator refuses it memory.
inline std::string alloc_failure_line() {
  return log_line("ERROR: ", "<quor_tls_data_buffer_get> malloc failed, errno = " + std::to_string(ENOMEM) +
                                 "(" + strerror(ENOMEM) + ")");
}

// The two buffer requests of a receive that can be refused: the thread's first,
// for the header, and the growth for a payload beyond the default block.
struct BufferFault {
  const char *name;
  bool growth;
  int left_unread;  // bytes still queued after the refused receive
};
inline const BufferFault kBufferFaults[] = {
    {"first request: nothing is read", false, 44 + 10},
    {"growth for the payload: the header is consumed", true, 100},
};

// On a thread that has not received yet, queues a message on `tx` and arms the
// allocator so that the next receive meets `fault`. For a growth, `receive` is
// called first for one empty message, which gives the thread its default block;
// then a 400000-byte message follows, of which only 100 payload bytes are sent.
inline void arm_buffer_fault(int tx, const BufferFault &fault, const std::function<int()> &receive) {
  if (fault.growth) {
    send_raw(tx, wire_message(sendable_header(0), {}));
    EXPECT_EQ(44, receive());
    send_raw(tx, wire_message(sendable_header(400000), pattern_bytes(100)));
    fail_realloc_at(1);
  } else {
    send_raw(tx, wire_message(sendable_header(10), pattern_bytes(10)));
    fail_malloc_at(1);
  }
}

// A descriptor number that is not open. It lies far above the lowest free
// number, so files opened meanwhile (a StdoutCapture, say) do not take it.
inline int closed_descriptor() {
  int fd = fcntl(STDERR_FILENO, F_DUPFD, 900);
  close(fd);
  return fd;
}

}  // namespace quor_test

#endif  // QUOR_TEST_TRANSFER_H
