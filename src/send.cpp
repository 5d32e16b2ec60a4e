// Sending one framed message, and the OK and error notices that answer a request.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

namespace quor::detail {
namespace {

constexpr const char *kSendInt = "send_message_to_client_int";
constexpr size_t kMaxPiece = 512;

constexpr int kSendTooLong = -1;
constexpr int kSendBadFd = -6;
constexpr int kSendTruncated = -8;
constexpr int kSendStalled = -9;
constexpr int kSendNoBuffer = -10;
constexpr int kSendNullHeader = -11;

// A payload that lies inside the thread's own block (a message just received
// and sent on) must be found again after the block grows and moves.
bool offset_in_block(const void *p, const quor_tls_data_t *record, size_t *offset) {
  if (record == nullptr || record->data == nullptr) return false;
  auto addr = reinterpret_cast<uintptr_t>(p);
  auto base = reinterpret_cast<uintptr_t>(record->data);
  if (addr < base || addr >= base + record->capacity) return false;
  *offset = addr - base;
  return true;
}

// Sends the last piece of a longer message on a TCP socket at once. Nagle's
// algorithm coalesces the earlier pieces well, but holds the last, short one
// back until everything in flight is acknowledged, and a peer that delays its
// acknowledgement stalls the whole message by tens of milliseconds. For that
// piece alone TCP_NODELAY is switched on; the destructor switches it off again,
// so the socket keeps its own setting. Other sockets, a socket that has
// TCP_NODELAY on already and a corked one (its owner decides when to push) are
// left alone. errno is never changed.
class LastPiecePush {
 public:
  explicit LastPiecePush(int fd) : fd_(fd) {}
  ~LastPiecePush() {
    if (!switched_) return;
    ErrnoSaver keep_errno;
    const int off = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  }
  LastPiecePush(const LastPiecePush &) = delete;
  LastPiecePush &operator=(const LastPiecePush &) = delete;

  void before_last_piece() {
    ErrnoSaver keep_errno;
    int value = 0;
    socklen_t size = sizeof value;
    // Fails for every socket that is not TCP, and for what is not a socket.
    if (getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0 || value != 0) return;
    size = sizeof value;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, &size) != 0 || value != 0) return;
    const int on = 1;
    switched_ = setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }

 private:
  int fd_;
  bool switched_ = false;
};

int send_notice(const char *name, int fd, const quor_message_header_t *hdr, uint8_t status) {
  if (hdr == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", name);
    return kSendTruncated;
  }
  quor_message_header_t notice;
  memcpy(&notice, hdr, sizeof notice);
  notice.len = 0;
  notice.status = status;
  return send_message_to_client(fd, &notice, nullptr);
}

}  // namespace

// Writes `hdr` and `len` payload bytes from the thread's buffer in pieces of at
// most 512 bytes. `to_write` and `write_errno` are written only for -8.
int send_message_to_client_int(int fd, const quor_message_header_t *hdr, const void *payload,
                               int *to_write, int *write_errno) {
  if (fd < 0) return kSendBadFd;
  if (hdr == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL", kSendInt);
    return kSendNullHeader;
  }
  // Refused before the buffer is requested: a bogus length must not grow the
  // thread's block, which never shrinks.
  const uint32_t len = hdr->len;
  if (len > kMaxPayload) return kSendTooLong;

  // The header is taken first, so it may live anywhere, the thread's block included.
  quor_message_header_t copy;
  memcpy(&copy, hdr, sizeof copy);
  size_t payload_offset = 0;
  // Only a payload that will be copied needs the look-up; notices skip it.
  bool payload_in_block = len != 0 && payload != nullptr &&
                          offset_in_block(payload, quor_tls_data_current(), &payload_offset);

  auto *buffer = static_cast<unsigned char *>(quor_tls_data_buffer_get(len + kHeaderSize));
  if (buffer == nullptr) {
    log_add(kLogError, "<%s> quor_tls_data_buffer_get failed", kSendInt);
    return kSendNoBuffer;
  }
  if (len != 0) {
    if (payload == nullptr) {
      log_add(kLogError, "<%s> incoming payload is NULL, but length is not 0 !!!", kSendInt);
      memset(buffer + kHeaderSize, 0, len);
    } else {
      const void *from = payload_in_block ? buffer + payload_offset : payload;
      memmove(buffer + kHeaderSize, from, len);
    }
  }
  auto *wire = reinterpret_cast<quor_message_header_t *>(buffer);
  memcpy(wire, &copy, sizeof copy);
  apply_sender_rules(wire);

  const uint32_t total = len + kHeaderSize;
  uint32_t written = 0;
  quor_header_hton(wire);

  SigpipeGuard guard;
  LastPiecePush push(fd);
  // A message of one piece has nothing of its own to wait behind, and pays nothing.
  bool last_piece_seen = total <= kMaxPiece;
  while (written < total) {
    uint32_t remaining = total - written;
    size_t piece = remaining < kMaxPiece ? remaining : kMaxPiece;
    if (!last_piece_seen && remaining <= kMaxPiece) {
      push.before_last_piece();
      last_piece_seen = true;
    }
    errno = 0;
    ssize_t n = write(fd, buffer + written, piece);
    if (n > 0) {
      written += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_fd_writable(fd) == kWaitReady) continue;
      quor_header_ntoh(wire);
      log_add(kLogDebug, "<%s> written %u byte, dest to: %d cmd: %X", kSendInt, written, wire->dest,
              wire->cmd);
      log_add(kLogError, "<%s> EAGAIN or EWOULDBLOCK", kSendInt);
      return kSendStalled;
    }
    *to_write = static_cast<int>(remaining);
    *write_errno = n == 0 ? 0 : errno;
    quor_header_ntoh(wire);
    return kSendTruncated;
  }
  return 0;
}

}  // namespace quor::detail

using namespace quor::detail;

QUOR_EXPORT int send_message_to_client(int fd, const quor_message_header_t *hdr, const void *payload) {
  int to_write = 0;
  int write_errno = 0;
  int rc = send_message_to_client_int(fd, hdr, payload, &to_write, &write_errno);
  if (rc == kSendTruncated) {
    ErrnoSaver keep_errno;
    char text[kErrorTextSize];
    log_add(kLogError, "<%s> message was trunkated, to_write = %d, pid = %d, errno = %d (%s)!!!",
            "send_message_to_client", to_write, getpid(), write_errno, error_text(write_errno, text));
  }
  return rc;
}

QUOR_EXPORT int send_message_to_client_notruncate(int fd, const quor_message_header_t *hdr,
                                                  const void *payload) {
  int to_write = 0;
  int write_errno = 0;
  return send_message_to_client_int(fd, hdr, payload, &to_write, &write_errno);
}

QUOR_EXPORT int send_ok_to_client(int fd, const quor_message_header_t *hdr) {
  return send_notice("send_ok_to_client", fd, hdr, 0);
}

QUOR_EXPORT int send_error_to_client(int fd, const quor_message_header_t *hdr, uint8_t code) {
  return send_notice("send_error_to_client", fd, hdr, code);
}
