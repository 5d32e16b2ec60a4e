// Receiving one framed message, with or without the sender's credentials.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

namespace quor::detail {
namespace {

constexpr const char *kRecv = "recv_message";
constexpr const char *kRecvCred = "recv_message_cred";
constexpr const char *kLenTooLong =
    "<%s> recv_header->len > (QUOR_MESSAGE_MAX_LEN - sizeof(quor_message_header_t))";

// recv_message
constexpr int kRecvEnded = 0;
constexpr int kRecvBadMagic = -1;
constexpr int kRecvTooLong = -2;
constexpr int kRecvBadFd = -6;
constexpr int kRecvStalled = -9;
constexpr int kRecvNoBuffer = -10;

// recv_message_cred
constexpr int kCredBadMagic = -1;
constexpr int kCredForeignControl = -2;
constexpr int kCredShortHeader = -3;
constexpr int kCredTooLong = -4;
constexpr int kCredNullPointer = -11;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

enum class ReadOutcome { kDone, kEnded, kStalled };

// Reads exactly `missing` bytes to `dst`, waiting up to 50 ms whenever the
// socket has nothing yet. On a stall, `missing` holds what is still missing and
// `wait_result` the wait's code.
ReadOutcome read_exactly(int fd, unsigned char *dst, uint32_t *missing, int *wait_result) {
  while (*missing > 0) {
    ssize_t n = read(fd, dst, *missing);
    if (n > 0) {
      dst += n;
      *missing -= static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0 || !would_block(errno)) return ReadOutcome::kEnded;
    int w = wait_fd_readable(fd);
    if (w != kWaitReady) {
      *wait_result = w;
      return ReadOutcome::kStalled;
    }
  }
  return ReadOutcome::kDone;
}

// The kernel's own values for "no credentials": uid 0 and gid 0 would name root.
void clear_credentials(struct ucred *cred) {
  cred->pid = 0;
  cred->uid = static_cast<uid_t>(-1);
  cred->gid = static_cast<gid_t>(-1);
}

// The control message after `c` (the first one when `c` is null), or null when
// what recvmsg filled holds no further whole one: a message returned has at
// least its header and lies wholly within the bytes received. The walk goes by
// offset rather than through CMSG_NXTHDR, which some C libraries define as a
// macro comparing a size_t with a pointer difference, breaking a -Werror build
// with clang.
struct cmsghdr *next_control_message(struct msghdr *message, struct cmsghdr *c) {
  auto *start = static_cast<unsigned char *>(message->msg_control);
  size_t end = message->msg_controllen;
  size_t offset = 0;
  // The kernel pads each message to the alignment CMSG_SPACE uses.
  if (c != nullptr)
    offset = static_cast<size_t>(reinterpret_cast<unsigned char *>(c) - start) + CMSG_ALIGN(c->cmsg_len);
  if (offset > end || end - offset < sizeof(struct cmsghdr)) return nullptr;
  auto *next = reinterpret_cast<struct cmsghdr *>(start + offset);
  if (next->cmsg_len < CMSG_LEN(0) || next->cmsg_len > end - offset) return nullptr;
  return next;
}

// Descriptors a peer passes with SCM_RIGHTS are installed in this process by the
// kernel; nobody asked for them, so they are closed rather than leaked one per
// message until the server runs out of descriptors.
void close_passed_descriptors(struct msghdr *message) {
  ErrnoSaver keep_errno;
  for (struct cmsghdr *c = next_control_message(message, nullptr); c != nullptr;
       c = next_control_message(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
      close(fd);
    }
  }
}

}  // namespace
}  // namespace quor::detail

using namespace quor::detail;

QUOR_EXPORT int recv_message(int fd, quor_message_header_t **out) {
  if (out == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL, pid = %d", kRecv, getpid());
    return kRecvNoBuffer;
  }
  if (fd < 0) return kRecvBadFd;

  auto *buffer = static_cast<unsigned char *>(quor_tls_data_buffer_get(kHeaderSize));
  if (buffer == nullptr) return kRecvNoBuffer;

  uint32_t missing = kHeaderSize;
  int wait_result = 0;
  switch (read_exactly(fd, buffer, &missing, &wait_result)) {
    case ReadOutcome::kDone: break;
    case ReadOutcome::kEnded: return kRecvEnded;
    case ReadOutcome::kStalled: {
      log_add(kLogError, "<%s> _read header failed (%d)! EAGAIN or EWOULDBLOCK, pid = %d, wait_result = %d",
              kRecv, static_cast<int>(missing), getpid(), wait_result);
      return kRecvStalled;
    }
  }

  auto *header = reinterpret_cast<quor_message_header_t *>(buffer);
  quor_header_ntoh(header);
  quor_message_header_t recv_header;
  memcpy(&recv_header, header, sizeof recv_header);
  if (recv_header.magic != QUOR_MESSAGE_MAGIC) {
    log_add(kLogError, "<%s> recv_header->magic %X != %X", kRecv, recv_header.magic, QUOR_MESSAGE_MAGIC);
    return kRecvBadMagic;
  }
  if (recv_header.len > kMaxPayload) {
    log_add(kLogError, kLenTooLong, kRecv);
    return kRecvTooLong;
  }

  // Growth keeps the header already read at the start of the block.
  buffer = static_cast<unsigned char *>(quor_tls_data_buffer_get(recv_header.len + kHeaderSize));
  if (buffer == nullptr) return kRecvNoBuffer;

  missing = recv_header.len;
  switch (read_exactly(fd, buffer + kHeaderSize, &missing, &wait_result)) {
    case ReadOutcome::kDone: break;
    case ReadOutcome::kEnded: return kRecvEnded;
    case ReadOutcome::kStalled: {
      log_add(kLogDebug, "<%s> received %u byte, dest to: %d cmd: %X", kRecv, recv_header.len - missing,
              recv_header.dest, recv_header.cmd);
      log_add(kLogError,
              "<%s> read payload(len=%d) failed! EAGAIN or EWOULDBLOCK, pid = %d, wait_result = %d", kRecv,
              static_cast<int>(missing), getpid(), wait_result);
      return kRecvStalled;
    }
  }
  *out = reinterpret_cast<quor_message_header_t *>(buffer);
  return static_cast<int>(recv_header.len + kHeaderSize);
}

QUOR_EXPORT int recv_message_cred(int fd, quor_message_header_t **out, struct ucred *cred) {
  if (out == nullptr || cred == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", kRecvCred);
    return kCredNullPointer;
  }
  struct msghdr message;
  memset(&message, 0, sizeof message);
  auto *buffer = static_cast<unsigned char *>(quor_tls_data_buffer_get(kHeaderSize));
  if (buffer == nullptr) return kRecvNoBuffer;

  struct iovec piece = {buffer, kHeaderSize};
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct ucred))];
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  ssize_t got = recvmsg(fd, &message, 0);
  if (got == 0) return kRecvEnded;
  if (got < 0) {
    if (!would_block(errno)) return kRecvEnded;
    log_add(kLogError, "<%s> EAGAIN or EWOULDBLOCK", kRecvCred);
    return kRecvStalled;
  }

  if (message.msg_controllen <= sizeof(struct cmsghdr)) {
    clear_credentials(cred);
  } else {
    struct cmsghdr *first = next_control_message(&message, nullptr);
    if (first == nullptr || first->cmsg_len != CMSG_LEN(sizeof(struct ucred)) ||
        first->cmsg_level != SOL_SOCKET || first->cmsg_type != SCM_CREDENTIALS) {
      close_passed_descriptors(&message);
      return kCredForeignControl;
    }
    memcpy(cred, CMSG_DATA(first), sizeof *cred);
  }
  if (got < static_cast<ssize_t>(kHeaderSize)) return kCredShortHeader;

  auto *header = reinterpret_cast<quor_message_header_t *>(buffer);
  quor_header_ntoh(header);
  quor_message_header_t recv_header;
  memcpy(&recv_header, header, sizeof recv_header);
  if (recv_header.magic != QUOR_MESSAGE_MAGIC) return kCredBadMagic;
  if (recv_header.len > kMaxPayload) {
    log_add(kLogError, kLenTooLong, kRecvCred);
    return kCredTooLong;
  }

  buffer = static_cast<unsigned char *>(quor_tls_data_buffer_get(recv_header.len + kHeaderSize));
  if (buffer == nullptr) return kRecvNoBuffer;

  uint32_t missing = recv_header.len;
  int wait_result = 0;
  switch (read_exactly(fd, buffer + kHeaderSize, &missing, &wait_result)) {
    case ReadOutcome::kDone: break;
    case ReadOutcome::kEnded: return kRecvEnded;
    case ReadOutcome::kStalled: {
      log_add(kLogError, "<%s> read payload failed (%d)! EAGAIN or EWOULDBLOCK, pid = %d, wait_result = %d",
              kRecvCred, static_cast<int>(missing), getpid(), wait_result);
      return kRecvStalled;
    }
  }
  *out = reinterpret_cast<quor_message_header_t *>(buffer);
  return static_cast<int>(recv_header.len + kHeaderSize);
}

QUOR_EXPORT int mark_socket_for_cred(int fd, int on) {
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}
