// recv_message_cred against a hostile peer: the fuzzer's bytes are queued whole
// and the stream ended, then the receiver takes one message after another.
// Results, headers, payloads and the credentials (written or left alone) must
// be what an independent reading of the same bytes predicts.
//
// Input: one byte whose lowest bit switches credential passing on, then the
// stream. The stream is queued before the first receive: the header comes from
// a single recvmsg, so bytes still on their way would make a short header.
#include <algorithm>

#include "fuzz.h"
#include "internal.h"

using namespace quor_fuzz;

namespace {

bool same(const struct ucred &a, const struct ucred &b) {
  return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool passing = (data[0] & 1) != 0;
  const std::span<const uint8_t> stream(data + 1, std::min(size - 1, kMaxInput));

  Pair pair;
  FUZZ_CHECK(mark_socket_for_cred(pair.a, passing ? 1 : 0) == 0);
  FUZZ_CHECK(Feeder::write_all(pair.b, stream, 0));

  struct ucred sender = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  if (passing) sender = {getpid(), getuid(), getgid()};
  const struct ucred sentinel = {4242, 4343, 4444};

  size_t pos = 0;
  for (;;) {
    const size_t before = pos;
    const Step want = next_step(stream, &pos, kRecvCredCodes);
    quor_message_header_t *const untouched = reinterpret_cast<quor_message_header_t *>(&pair);
    quor_message_header_t *msg = untouched;
    struct ucred cred = sentinel;
    const int rc = recv_message_cred(pair.a, &msg, &cred);
    FUZZ_CHECK(rc == want.rc);
    // Only an ended stream leaves the record as the caller had it.
    const bool header_delivered = before < stream.size();
    FUZZ_CHECK(same(cred, header_delivered ? sender : sentinel));
    if (rc <= 0) {
      FUZZ_CHECK(msg == untouched);
      if (rc == 0) break;
      continue;
    }
    FUZZ_CHECK(static_cast<void *>(msg) == quor::detail::quor_tls_data_current()->data);
    FUZZ_CHECK(memcmp(msg, &want.header, kHeaderSize) == 0);
    FUZZ_CHECK(memcmp(msg + 1, stream.data() + want.payload_at, want.header.len) == 0);
  }
  return 0;
}
