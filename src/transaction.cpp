// Request/reply transactions: the drain, the engine, and the public request calls.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "balloc.h"
#include "clockgettime.h"
#include "internal.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ "transaction.cpp"
#endif

namespace quor::detail {
namespace {

constexpr int32_t kMicrosPerSecond = 1000000;
constexpr struct timespec kDrainQuiet = {0, 100 * 1000};
constexpr struct timespec kReplyCycle = {1, 0};
constexpr size_t kDrainPiece = 512;

// quor_socket_clean
constexpr int kCleanQuiet = 0;
constexpr int kCleanClosed = -1;
constexpr int kCleanBadFd = -6;
constexpr int kCleanWouldBlock = -9;

// send_message_to_server__
constexpr int kTxnSendFailed = -1;
constexpr int kTxnWaitFailed = -2;
constexpr int kTxnDeadline = -3;
constexpr int kTxnConnection = -4;
constexpr int kTxnGreaterId = -5;
constexpr int kTxnBadFd = -6;
constexpr int kTxnRecvFailed = -7;
constexpr int kTxnNullPointer = -8;

// request entry points
constexpr int kRequestNoMemory = -8;
constexpr int kRequestNullPointer = -9;

Time read_clock() {
  int32_t now[2] = {0, 0};
  clockgettime(now);
  return Time{now[0], now[1]};
}

using Allocator = void *(*)(size_t size);

void *heap_block(size_t size) { return malloc(size); }
void *balloc_block(size_t size) { return balloc(__FILE_NAME__, __LINE__, size); }

int request_copy(int fd, const quor_message_header_t *hdr, const void *payload,
                 quor_message_header_t **reply, int timeout_ms, void (*watchdog)(void),
                 Allocator allocate) {
  int reply_len = 0;
  quor_message_header_t *in_buffer = nullptr;
  int rc = send_message_to_server__(fd, hdr, payload, timeout_ms, &reply_len, &in_buffer, watchdog);
  if (rc != 0) return rc;

  size_t size = static_cast<uint32_t>(reply_len) + size_t{kHeaderSize};
  auto *copy = static_cast<quor_message_header_t *>(allocate(size));
  *reply = copy;
  if (copy == nullptr) return kRequestNoMemory;
  memcpy(copy, in_buffer, size);
  return 0;
}

}  // namespace

// prctl() through syscall(): the slack comes back as a long, where libc's int
// result would cut a large value short and the guard would restore another.
TimerSlackGuard::TimerSlackGuard(unsigned long slack_ns) {
  ErrnoSaver keep_errno;
  long current = syscall(SYS_prctl, PR_GET_TIMERSLACK, 0L, 0L, 0L, 0L);
  // A slack of 0 would mean "the default" to PR_SET_TIMERSLACK: never set it.
  if (slack_ns == 0 || current <= 0 || static_cast<unsigned long>(current) <= slack_ns) return;
  if (syscall(SYS_prctl, PR_SET_TIMERSLACK, slack_ns, 0L, 0L, 0L) == 0) saved_ = current;
}

TimerSlackGuard::~TimerSlackGuard() {
  if (saved_ == 0) return;
  ErrnoSaver keep_errno;
  syscall(SYS_prctl, PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0L, 0L, 0L);
}

Time deadline_after(Time now, int timeout_ms) {
  int32_t sec = timeout_ms / 1000;
  int32_t usec = (timeout_ms - sec * 1000) * 1000;
  Time deadline{now.sec + sec, now.usec + usec};
  if (deadline.usec > kMicrosPerSecond - 1) {
    deadline.sec += 1;
    deadline.usec -= kMicrosPerSecond;
  }
  return deadline;
}

Time time_remaining(Time deadline, Time now) {
  Time left{deadline.sec - now.sec, deadline.usec - now.usec};
  if (left.usec < 0) {
    left.sec -= 1;
    left.usec += kMicrosPerSecond;
  }
  return left;
}

// Runs one transaction. On 0 the reply lies in the calling thread's buffer and
// stays valid until that thread's next send or receive.
int send_message_to_server__(int fd, const quor_message_header_t *hdr, const void *payload,
                             int timeout_ms, int *reply_len, quor_message_header_t **reply,
                             void (*watchdog)(void)) {
  if (fd < 0) return kTxnBadFd;
  if (hdr == nullptr || reply_len == nullptr || reply == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", "send_message_to_server__");
    return kTxnNullPointer;
  }
  quor_message_header_t request;
  memcpy(&request, hdr, sizeof request);
  const uint32_t request_id = next_message_id();
  request.id = request_id;
  request.magic = QUOR_MESSAGE_MAGIC;
  request.thread = static_cast<uint64_t>(pthread_self());

  if (quor_socket_clean(fd) != kCleanQuiet) return kTxnConnection;
  if (send_message_to_client(fd, &request, payload) != 0) return kTxnSendFailed;

  const Time deadline = deadline_after(read_clock(), timeout_ms);
  for (;;) {
    int w = wait_fd(fd, WaitFor::kRead, &kReplyCycle);
    if (w == kWaitFailed) return kTxnWaitFailed;
    if (w != kWaitTimedOut) {
      quor_message_header_t *message = nullptr;
      int got = recv_message(fd, &message);
      if (got == 0) return kTxnConnection;
      if (got < 0) return kTxnRecvFailed;
      if (message->id > request_id) return kTxnGreaterId;
      if (message->id == request_id) {
        *reply_len = static_cast<int>(message->len);
        *reply = message;
        return 0;
      }
      // A smaller id is a reply that came too late for an earlier request.
    }
    if (watchdog != nullptr) watchdog();
    Time left = time_remaining(deadline, read_clock());
    if (left.sec < 0 || left.usec < 0) return kTxnDeadline;
  }
}

}  // namespace quor::detail

using namespace quor::detail;

QUOR_EXPORT int quor_socket_clean(int fd) {
  if (fd < 0) return kCleanBadFd;
  unsigned char scratch[kDrainPiece];
  size_t drained = 0;
  // The quiet window is 100 us; the thread's usual 50 us of timer slack would
  // stretch every drain, and so every transaction, by half as much again.
  TimerSlackGuard slack(kDrainTimerSlackNs);
  for (;;) {
    // A failed wait counts as quiet, as a failing select() did.
    int w = wait_fd(fd, WaitFor::kRead, &kDrainQuiet);
    if (w == kWaitTimedOut || w == kWaitFailed) return kCleanQuiet;
    ssize_t n = read(fd, scratch, sizeof scratch);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      // A peer that never pauses would keep the drain going forever.
      if (drained > kDrainLimit) return kCleanClosed;
      continue;
    }
    if (n == 0) return kCleanClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      log_add(kLogError, "<%s> EAGAIN or EWOULDBLOCK", "quor_socket_clean");
      return kCleanWouldBlock;
    }
    return kCleanClosed;
  }
}

QUOR_EXPORT int send_message_to_server_wd(int fd, const quor_message_header_t *hdr, const void *payload,
                                          quor_message_header_t **reply, int timeout_ms,
                                          void (*watchdog)(void)) {
  if (hdr == nullptr || reply == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL, %p %p", "send_message_to_server_wd",
            static_cast<const void *>(hdr), static_cast<void *>(reply));
    return kRequestNullPointer;
  }
  return request_copy(fd, hdr, payload, reply, timeout_ms, watchdog, heap_block);
}

QUOR_EXPORT int send_message_to_server(int fd, const quor_message_header_t *hdr, const void *payload,
                                       quor_message_header_t **reply, int timeout_ms) {
  return send_message_to_server_wd(fd, hdr, payload, reply, timeout_ms, nullptr);
}

QUOR_EXPORT int send_message_to_server2_wd(int fd, const quor_message_header_t *hdr, const void *payload,
                                           quor_message_header_t **reply, int timeout_ms,
                                           void (*watchdog)(void)) {
  if (hdr == nullptr || payload == nullptr || reply == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", "send_message_to_server2_wd");
    return kRequestNullPointer;
  }
  return request_copy(fd, hdr, payload, reply, timeout_ms, watchdog, balloc_block);
}

QUOR_EXPORT int send_message_to_server2(int fd, const quor_message_header_t *hdr, const void *payload,
                                        quor_message_header_t **reply, int timeout_ms) {
  return send_message_to_server2_wd(fd, hdr, payload, reply, timeout_ms, nullptr);
}
