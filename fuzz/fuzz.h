// What the fuzz targets share: a peer that feeds bytes into a socket, and what
// a receiver must make of a stream, read with the tests' wire oracle.
#ifndef QUOR_FUZZ_H
#define QUOR_FUZZ_H

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <thread>
#include <vector>

#include "quor.h"
#include "wire.h"

namespace quor_fuzz {

using Bytes = std::vector<uint8_t>;

// The tests' own reading of the wire format, which the library is held against.
using quor_wire::header_from_wire;
using quor_wire::header_to_wire;
using quor_wire::kHeaderSize;
using quor_wire::kMaxPayload;

// libFuzzer runs with -max_len=65536; anything longer is cut to this, so that a
// whole input always fits the socket's queue when a target needs it queued.
inline constexpr size_t kMaxInput = 65536;

// A broken promise of the library: report it and crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

// What a receiver that takes one message per call makes of the next bytes of a
// stream that is queued whole and then ends: the result it must return, and
// where the stream stands afterwards.
struct Step {
  int rc = 0;                      // len + 44, 0 for the end, or the failure's code
  size_t payload_at = 0;           // stream offset of a whole message's payload
  quor_message_header_t header{};  // host order, when 44 header bytes were there
  bool header_read = false;
};

struct ReceiveCodes {
  int bad_magic;
  int too_long;
  int short_header;  // 0 when a short header simply ends the stream
};
inline constexpr ReceiveCodes kRecvCodes = {-1, -2, 0};
inline constexpr ReceiveCodes kRecvCredCodes = {-1, -4, -3};

inline Step next_step(std::span<const uint8_t> stream, size_t *pos, const ReceiveCodes &codes) {
  Step s;
  const size_t left = stream.size() - *pos;
  if (left == 0) return s;
  if (left < kHeaderSize) {
    *pos = stream.size();
    s.rc = codes.short_header;
    return s;
  }
  s.header = header_from_wire(stream.data() + *pos);
  s.header_read = true;
  *pos += kHeaderSize;
  if (s.header.magic != QUOR_MESSAGE_MAGIC) {
    s.rc = codes.bad_magic;
    return s;
  }
  if (s.header.len > kMaxPayload) {
    s.rc = codes.too_long;
    return s;
  }
  if (stream.size() - *pos < s.header.len) {
    *pos = stream.size();
    return s;  // cut off inside the payload: the end
  }
  s.payload_at = *pos;
  *pos += s.header.len;
  s.rc = static_cast<int>(s.header.len + kHeaderSize);
  return s;
}

// A peer on the other end of a socket: writes bytes from a thread of its own,
// in pieces of `piece` bytes (0: all in one call), then shuts its sending side
// down. MSG_NOSIGNAL: a reader that has gone ends the writing with EPIPE.
class Feeder {
 public:
  Feeder(int fd, std::span<const uint8_t> data, size_t piece)
      : thread_([fd, data, piece] { write_all(fd, data, piece); }) {}
  ~Feeder() { thread_.join(); }
  Feeder(const Feeder &) = delete;
  Feeder &operator=(const Feeder &) = delete;

  static bool write_all(int fd, std::span<const uint8_t> data, size_t piece) {
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
      size_t n = data.size() - done;
      if (piece != 0 && n > piece) n = piece;
      ssize_t w = send(fd, data.data() + done, n, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        ok = false;
        break;
      }
    }
    shutdown(fd, SHUT_WR);
    return ok;
  }

 private:
  std::thread thread_;
};

// A connected Unix stream pair, closed on destruction.
struct Pair {
  Pair() {
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    close_a();
    if (b >= 0) close(b);
  }
  void close_a() {
    if (a >= 0) close(a);
    a = -1;
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  int a = -1;
  int b = -1;
};

// Set up once, from LLVMFuzzerInitialize below.
//
// The library logs every refused message on standard output; a fuzzing run
// would spend its time printing them.
//
// libFuzzer's time limit comes as SIGALRM, whose handler it installs without
// SA_RESTART: landing in a thread inside the library it would end a receive
// (EINTR reads as the end of the stream) or a wait, and the results would no
// longer follow from the bytes alone. SIGALRM is blocked in the fuzzing
// thread, and so in every thread it starts, and taken by one that does nothing
// else, which still lets libFuzzer catch a target that hangs.
inline void prepare_process() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::thread([alarm] {
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    for (;;) pause();
  }).detach();
}

}  // namespace quor_fuzz

// Each target is a program of its own that includes this header once.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quor_fuzz::prepare_process();
  return 0;
}

#endif  // QUOR_FUZZ_H
