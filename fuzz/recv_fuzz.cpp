// recv_message against a hostile peer: the fuzzer's bytes arrive in pieces from
// a writer thread, and the receiver takes one message after another until the
// stream ends. Every result, every header and every payload must be what an
// independent reading of the same bytes finds.
//
// Input: one byte giving the writer's piece size (0: all in one write), then
// the stream.
#include <algorithm>

#include "fuzz.h"
#include "internal.h"

using namespace quor_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0];
  const std::span<const uint8_t> stream(data + 1, std::min(size - 1, kMaxInput));

  Pair pair;
  {
    Feeder peer(pair.b, stream, piece);
    size_t pos = 0;
    for (;;) {
      const Step want = next_step(stream, &pos, kRecvCodes);
      quor_message_header_t *const untouched = reinterpret_cast<quor_message_header_t *>(&pair);
      quor_message_header_t *msg = untouched;
      const int rc = recv_message(pair.a, &msg);
      FUZZ_CHECK(rc == want.rc);
      if (rc <= 0) {
        FUZZ_CHECK(msg == untouched);
        if (rc == 0) break;
        continue;
      }
      const quor::detail::quor_tls_data_t *record = quor::detail::quor_tls_data_current();
      FUZZ_CHECK(record != nullptr && static_cast<void *>(msg) == record->data);
      FUZZ_CHECK(record->capacity >= static_cast<uint32_t>(rc));
      FUZZ_CHECK(memcmp(msg, &want.header, kHeaderSize) == 0);
      FUZZ_CHECK(memcmp(msg + 1, stream.data() + want.payload_at, want.header.len) == 0);
    }
  }
  // The end of the stream stays the end.
  quor_message_header_t *msg = nullptr;
  FUZZ_CHECK(recv_message(pair.a, &msg) == 0);
  return 0;
}
