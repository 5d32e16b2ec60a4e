// The header conversions and the sender's rules on arbitrary headers: the
// conversions are each other's inverse and put every wide field big-endian;
// the rules change only id, magic and flags, as stated; and what a sender
// puts on the wire decodes, independently and through recv_message, to the
// fields it sent and the payload it was given.
//
// Input: 44 bytes taken as a header in host order (zeros where the input is
// shorter), one byte for the error notice's code, then the payload; the
// header's len is cut to the payload's size unless it is over the limit.
#include <algorithm>

#include "fuzz.h"
#include "internal.h"

using namespace quor_fuzz;

namespace {

void check_conversions(const quor_message_header_t &h) {
  quor_message_header_t w = h;
  quor_header_hton(&w);
  uint8_t expected[kHeaderSize];
  header_to_wire(h, expected);
  FUZZ_CHECK(memcmp(&w, expected, kHeaderSize) == 0);
  quor_header_ntoh(&w);
  FUZZ_CHECK(memcmp(&w, &h, kHeaderSize) == 0);

  // From wire order: ntoh reads what independent shifts read.
  quor_message_header_t r;
  memcpy(&r, &h, sizeof r);
  quor_header_ntoh(&r);
  quor_message_header_t shifted = header_from_wire(reinterpret_cast<const uint8_t *>(&h));
  FUZZ_CHECK(memcmp(&r, &shifted, kHeaderSize) == 0);

  quor_message_header_t s = h;
  quor_swap_src_dst(&s);
  const auto *sb = reinterpret_cast<const uint8_t *>(&s);
  const auto *hb = reinterpret_cast<const uint8_t *>(&h);
  for (size_t i = 0; i < kHeaderSize; ++i) {
    if (i == 3)
      FUZZ_CHECK(sb[i] == hb[5]);
    else if (i == 5)
      FUZZ_CHECK(sb[i] == hb[3]);
    else
      FUZZ_CHECK(sb[i] == hb[i]);
  }
  quor_swap_src_dst(&s);
  FUZZ_CHECK(memcmp(&s, &h, kHeaderSize) == 0);
}

// The header as the sender must put it on the wire, apart from a fresh id.
quor_message_header_t ruled(const quor_message_header_t &h) {
  quor_message_header_t r = h;
  r.magic = QUOR_MESSAGE_MAGIC;
  if ((r.flags & 0x2) == 0) r.flags |= 0x3;
  return r;
}

void check_rules(const quor_message_header_t &h) {
  quor_message_header_t r = h;
  quor::detail::apply_sender_rules(&r);
  quor_message_header_t want = ruled(h);
  if (h.id == 0) {
    FUZZ_CHECK(r.id != 0);
    want.id = r.id;
  }
  FUZZ_CHECK(memcmp(&r, &want, kHeaderSize) == 0);
}

// Everything `fd` has queued, up to `limit` bytes, without waiting.
Bytes take_queued(int fd, size_t limit) {
  Bytes out(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Sends through `send`, reads the wire bytes back and checks them against the
// header the rules make of `given` and against `payload`.
template <class Send>
void check_sent(const quor_message_header_t &given, std::span<const uint8_t> payload, Send send) {
  Pair pair;
  const quor_message_header_t before = given;
  const int rc = send(pair.a);
  FUZZ_CHECK(memcmp(&given, &before, kHeaderSize) == 0);  // the caller's header is only read
  if (given.len > kMaxPayload) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(take_queued(pair.b, 0).empty());
    return;
  }
  FUZZ_CHECK(rc == 0);
  const size_t total = kHeaderSize + given.len;
  Bytes wire = take_queued(pair.b, total);
  FUZZ_CHECK(wire.size() == total);

  quor_message_header_t want = ruled(given);
  const quor_message_header_t sent = header_from_wire(wire.data());
  if (given.id == 0) {
    FUZZ_CHECK(sent.id != 0);
    want.id = sent.id;
  }
  FUZZ_CHECK(memcmp(&sent, &want, kHeaderSize) == 0);
  FUZZ_CHECK(payload.size() >= given.len);
  if (given.len == 0) payload = {};  // memcmp wants real pointers even for no bytes
  FUZZ_CHECK(given.len == 0 || memcmp(wire.data() + kHeaderSize, payload.data(), given.len) == 0);

  // The receiver reads the same fields back in host order.
  FUZZ_CHECK(Feeder::write_all(pair.a, wire, 0));
  quor_message_header_t *msg = nullptr;
  FUZZ_CHECK(recv_message(pair.b, &msg) == static_cast<int>(total));
  FUZZ_CHECK(memcmp(msg, &want, kHeaderSize) == 0);
  FUZZ_CHECK(given.len == 0 || memcmp(msg + 1, payload.data(), given.len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size = std::min(size, kMaxInput);
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  memcpy(&h, data, std::min(size, kHeaderSize));
  const uint8_t code = size > kHeaderSize ? data[kHeaderSize] : 0;
  const std::span<const uint8_t> payload =
      size > kHeaderSize + 1 ? std::span<const uint8_t>(data + kHeaderSize + 1, size - kHeaderSize - 1)
                             : std::span<const uint8_t>();

  check_conversions(h);
  check_rules(h);

  quor_message_header_t message = h;
  if (message.len <= kMaxPayload) message.len = static_cast<uint32_t>(message.len % (payload.size() + 1));
  check_sent(message, payload, [&](int fd) { return send_message_to_client(fd, &message, payload.data()); });

  quor_message_header_t notice = h;
  notice.len = 0;
  notice.status = 0;
  check_sent(notice, {}, [&](int fd) { return send_ok_to_client(fd, &h); });
  notice.status = code;
  check_sent(notice, {}, [&](int fd) { return send_error_to_client(fd, &h, code); });
  return 0;
}
