// What the library's source files share; never installed.
#ifndef QUOR_INTERNAL_H
#define QUOR_INTERNAL_H

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "quor.h"

#define QUOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace quor::detail {

inline constexpr uint32_t kHeaderSize = sizeof(quor_message_header_t);
inline constexpr uint32_t kMaxPayload = QUOR_MESSAGE_MAX_LEN - kHeaderSize;  // 0xFFFD4

// Syslog priorities used by the library's own lines.
inline constexpr int kLogError = 3;
inline constexpr int kLogDebug = 7;

// ---- logging (log.cpp) ----
// log_add leaves errno as it found it, so a log line on a failure path needs no
// ErrnoSaver of its own.
int log_emit(int level, const char *format, va_list args);

// Thread-safe text of an errno value; the result lives in `buf` or is static.
inline constexpr size_t kErrorTextSize = 128;
const char *error_text(int err, char (&buf)[kErrorTextSize]);

// Restores errno when it goes out of scope, so that logging and cleanup on a
// failure path leave the caller the errno of the call that failed.
class ErrnoSaver {
 public:
  ErrnoSaver();
  ~ErrnoSaver();
  ErrnoSaver(const ErrnoSaver &) = delete;
  ErrnoSaver &operator=(const ErrnoSaver &) = delete;

 private:
  int saved_;
};

// ---- wire header (header.cpp) ----
uint32_t next_message_id();
// The rules every outgoing message obeys, applied to a header in host order:
// a zero id gets a fresh one, the magic is set, and flag bit 0x2 (with 0x1) defaults on.
void apply_sender_rules(quor_message_header_t *hdr);

// ---- per-thread buffer (buffer.cpp) ----
struct quor_tls_data_t {
  uint32_t capacity;
  void *data;
};
inline constexpr uint32_t kSmallRequestLimit = 0x7FFF;
inline constexpr uint32_t kDefaultBlockSize = 0x5A000;

extern int cached_pid;
// Start of the calling thread's block, at least as large as the effective size
// for `size`, or NULL (logged) when no block can be provided.
void *quor_tls_data_buffer_get(uint32_t size);
void quor_tls_data_destructor(void *record);
// The calling thread's record, or NULL when it has none yet.
quor_tls_data_t *quor_tls_data_current();

// ---- SIGPIPE guard (sigpipe.cpp) ----
struct sigpipe_state {
  int pending_before;
  int unblock_after;
  sigset_t set;
};
void sigpipe_prepare(sigpipe_state *state);
void sigpipe_block(sigpipe_state *state);
void sigpipe_restore(sigpipe_state *state);

// Blocks SIGPIPE in the calling thread for the guard's lifetime.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigpipe_prepare(&state_);
    sigpipe_block(&state_);
  }
  ~SigpipeGuard() { sigpipe_restore(&state_); }
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  sigpipe_state state_;
};

// ---- one-descriptor wait (wait.cpp) ----
enum class WaitFor { kRead, kWrite };
inline constexpr int kWaitReady = 0;
inline constexpr int kWaitTimedOut = -1;
inline constexpr int kWaitFailed = -2;
inline constexpr int kWaitNotMarked = -3;
// Waits up to `timeout` (NULL: without limit) for `fd` to become readable or
// writable, with the outcomes of a select() on a set holding `fd` alone: ready (0),
// timed out (-1), failed, EINTR and descriptors that are not open included (-2),
// or woken without `fd` being ready in the wanted direction (-3). Any descriptor
// value works, FD_SETSIZE and above included. Nothing is retried or logged.
int wait_fd(int fd, WaitFor direction, const struct timespec *timeout);
// The raw form beneath wait_fd: ppoll on `fd` for `events`, with what it reported
// in `revents`. Returns the count ppoll returned (0 timed out, -1 failed).
int poll_fd(int fd, short events, const struct timespec *timeout, short *revents);
int wait_fd_writable(int fd);  // 50 ms
int wait_fd_readable(int fd);  // 50 ms

// ---- sending (send.cpp) ----
int send_message_to_client_int(int fd, const quor_message_header_t *hdr, const void *payload,
                               int *to_write, int *write_errno);

// ---- connections (listen.cpp, connect.cpp) ----
// Length of the address for bind/connect, or 0 for a family the library refuses.
socklen_t address_length(const struct sockaddr *addr);
int wait_for_connect_result(int fd);
int get_acc_code(int fd);

// ---- transactions (transaction.cpp) ----
struct Time {
  int32_t sec;
  int32_t usec;
};
// Deadline `timeout_ms` after `now`, microseconds carried once.
Time deadline_after(Time now, int timeout_ms);
// `deadline` minus `now`, microseconds borrowed once; negative when passed.
Time time_remaining(Time deadline, Time now);
inline constexpr size_t kDrainLimit = 4u << 20;

// Lowers the calling thread's timer slack to `slack_ns` (at least 1) for the
// guard's lifetime, so that a short timed wait ends when it asks to instead of
// up to the default 50 us later. Never raises the slack; the thread's own value
// comes back when the guard ends, and errno is never changed.
class TimerSlackGuard {
 public:
  explicit TimerSlackGuard(unsigned long slack_ns);
  ~TimerSlackGuard();
  TimerSlackGuard(const TimerSlackGuard &) = delete;
  TimerSlackGuard &operator=(const TimerSlackGuard &) = delete;

 private:
  long saved_ = 0;  // the thread's own slack while lowered, 0 when left alone
};
inline constexpr unsigned long kDrainTimerSlackNs = 1;

int send_message_to_server__(int fd, const quor_message_header_t *hdr, const void *payload,
                             int timeout_ms, int *reply_len, quor_message_header_t **reply,
                             void (*watchdog)(void));

}  // namespace quor::detail

#endif  // QUOR_INTERNAL_H
