/*
 * Performs the single operations that a latency case times, over a descriptor that is already
 * connected. The raw variants move a prebuilt frame with plain socket calls, while the library
 * variant builds a header and lets the library do the rest. The raw transaction goes through quiet
 * wait, write, reply wait, read and copy in that order, which gives a floor to hold the library's
 * time against. Each operation reports failure as false and leaves the descriptor open.
 */
#include "transactions.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "quor.h"
#include "sockets.h"

namespace bench {
namespace {

constexpr struct timespec kDrainQuiet = {0, 100 * 1000};
constexpr struct timespec kReplyWait = {1, 0};

// Keeps the compiler from dropping a malloc/memcpy/free that has no visible use.
inline void keep(void *p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

void drain_wait(int fd, bool low_slack) {
  // The value -1 means either that low slack was not asked for or that prctl failed, and 1 is
  // already the target. The test saved > 1 therefore covers all these cases, both for lowering the
  // slack and for restoring it after the wait.
  int saved = low_slack ? prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : -1;
  if (saved > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  pollfd p = {fd, POLLIN, 0};
  ppoll(&p, 1, &kDrainQuiet, nullptr);
  if (saved > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved), 0, 0, 0);
}

bool raw_round_trip(int fd, const std::vector<unsigned char> &frame, std::vector<unsigned char> &in,
                    size_t piece, bool push_last) {
  if (!write_pieces(fd, frame.data(), frame.size(), piece, push_last)) return false;
  // The header must be read first, because the payload length comes out of it; `in` must already
  // have room for both.
  return read_exact(fd, in.data(), kHeader) && read_exact(fd, in.data() + kHeader, wire_len(in.data()));
}

bool raw_transaction(int fd, const std::vector<unsigned char> &frame, std::vector<unsigned char> &in,
                     bool low_slack) {
  drain_wait(fd, low_slack);
  if (!write_pieces(fd, frame.data(), frame.size(), kPiece, false)) return false;
  pollfd p = {fd, POLLIN, 0};
  if (ppoll(&p, 1, &kReplyWait, nullptr) != 1) return false;
  if (!read_exact(fd, in.data(), kHeader)) return false;
  uint32_t len = wire_len(in.data());
  if (!read_exact(fd, in.data() + kHeader, len)) return false;
  void *copy = malloc(kHeader + len);
  if (copy == nullptr) return false;
  memcpy(copy, in.data(), kHeader + len);
  keep(copy);
  free(copy);
  return true;
}

bool quor_transaction(int fd, uint32_t total, const std::vector<unsigned char> &payload) {
  quor_message_header_t hdr{};
  hdr.cmd = 1;
  hdr.len = total - kHeader;
  quor_message_header_t *reply = nullptr;
  int rc = send_message_to_server(fd, &hdr, payload.data(), &reply, kTransactionTimeoutMs);
  if (rc != 0) return false;
  bool ok = reply->len == hdr.len;
  free(reply);
  return ok;
}

}  // namespace bench
