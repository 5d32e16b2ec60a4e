// The transaction engine against a server that answers with the fuzzer's
// bytes: stale replies, replies from the future, broken frames and garbage,
// until the answer ends. The result and the reply handed out must be what an
// independent reading of the answer predicts, and the public entry points
// must hand out an exact copy and leak nothing.
//
// Input: one byte choosing the entry point (bits 0-1: the engine itself,
// send_message_to_server, send_message_to_server2) and whether the answer's
// records are first queued raw as stale input for the drain (bit 2); then
// records from which the server builds its answer once the request is in:
//   F & 0x80: garbage, the next F & 0x7F input bytes as they are;
//   otherwise a frame: id = request id + (int8) next byte; len from F & 3
//   (0; one byte; two bytes; four bytes, however large); with F & 4 a magic
//   from the next four bytes, else the right one; with F & 8 only the first
//   (next byte % 44) header bytes, and the answer ends there; then up to len
//   payload bytes from the input.
#include <algorithm>
#include <atomic>

#include "balloc.h"
#include "fuzz.h"
#include "internal.h"

using namespace quor_fuzz;

namespace {

enum class Entry { kEngine, kHeap, kBalloc };

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  uint8_t byte() { return done() ? 0 : in_[pos_++]; }
  uint64_t number(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | byte();
    return v;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, in_.size() - std::min(pos_, in_.size()));
    std::span<const uint8_t> out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

Bytes build_answer(std::span<const uint8_t> records, uint32_t request_id) {
  Bytes out;
  Reader in(records);
  while (!in.done()) {
    const uint8_t f = in.byte();
    if (f & 0x80) {
      std::span<const uint8_t> garbage = in.take(f & 0x7F);
      out.insert(out.end(), garbage.begin(), garbage.end());
      continue;
    }
    quor_message_header_t h;
    memset(&h, 0, sizeof h);
    h.cmd = static_cast<uint16_t>(0x7100 | f);
    h.src = 2;
    h.dst = 1;
    h.status = f;
    h.id = request_id + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(in.byte())));
    static constexpr size_t kLenWidth[] = {0, 1, 2, 4};
    h.len = static_cast<uint32_t>(in.number(kLenWidth[f & 3]));
    h.magic = (f & 4) ? static_cast<uint32_t>(in.number(4)) : QUOR_MESSAGE_MAGIC;
    h.flags = 0x3;
    uint8_t wire[kHeaderSize];
    header_to_wire(h, wire);
    if (f & 8) {
      out.insert(out.end(), wire, wire + in.byte() % kHeaderSize);
      break;
    }
    out.insert(out.end(), wire, wire + kHeaderSize);
    std::span<const uint8_t> payload = in.take(h.len);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// The engine's result for `answer`, and on 0 the reply's place in it.
int predict(std::span<const uint8_t> answer, uint32_t request_id, Step *reply) {
  size_t pos = 0;
  for (;;) {
    Step s = next_step(answer, &pos, kRecvCodes);
    if (s.rc == 0) return -4;
    if (s.rc < 0) return -7;
    if (s.header.id > request_id) return -5;
    if (s.header.id == request_id) {
      *reply = s;
      return 0;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const Entry entry = static_cast<Entry>((data[0] & 3) % 3);
  const bool stale_first = (data[0] & 4) != 0;
  const std::span<const uint8_t> records(data + 1, std::min(size - 1, kMaxInput));

  Pair pair;
  if (stale_first)
    FUZZ_CHECK(send(pair.b, records.data(), records.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(records.size()));

  std::atomic<bool> request_seen{false};
  uint32_t request_id = 0;
  Bytes answer;
  std::thread server([&] {
    quor_message_header_t *request = nullptr;
    if (recv_message(pair.b, &request) != static_cast<int>(kHeaderSize + 4)) return;
    request_id = request->id;
    request_seen = true;
    answer = build_answer(records, request_id);
    Feeder::write_all(pair.b, answer, 0);
  });

  quor_message_header_t hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.cmd = 0x0F0F;
  hdr.len = 4;
  const size_t live_before = balloc_live_blocks();
  quor_message_header_t *reply = nullptr;
  int reply_len = -1;
  int rc = 0;
  switch (entry) {
    case Entry::kEngine:
      rc = quor::detail::send_message_to_server__(pair.a, &hdr, "fuzz", 60000, &reply_len, &reply, nullptr);
      break;
    case Entry::kHeap: rc = send_message_to_server(pair.a, &hdr, "fuzz", &reply, 60000); break;
    case Entry::kBalloc: rc = send_message_to_server2(pair.a, &hdr, "fuzz", &reply, 60000); break;
  }
  // Whatever the engine left unread, the server's writes end now.
  pair.close_a();
  server.join();
  FUZZ_CHECK(request_seen);

  Step want;
  FUZZ_CHECK(rc == predict(answer, request_id, &want));
  if (rc != 0) {
    FUZZ_CHECK(reply == nullptr);
    FUZZ_CHECK(balloc_live_blocks() == live_before);
    return 0;
  }
  FUZZ_CHECK(reply != nullptr);
  FUZZ_CHECK(memcmp(reply, &want.header, kHeaderSize) == 0);
  FUZZ_CHECK(memcmp(reply + 1, answer.data() + want.payload_at, want.header.len) == 0);
  switch (entry) {
    case Entry::kEngine:
      FUZZ_CHECK(reply_len == static_cast<int>(want.header.len));
      FUZZ_CHECK(static_cast<void *>(reply) == quor::detail::quor_tls_data_current()->data);
      break;
    case Entry::kHeap: free(reply); break;
    case Entry::kBalloc:
      FUZZ_CHECK(balloc_live_blocks() == live_before + 1);
      bfree(reply);
      FUZZ_CHECK(balloc_live_blocks() == live_before);
      break;
  }
  return 0;
}
