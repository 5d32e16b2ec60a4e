// recv_message_cred against a hostile peer: the fuzzer's bytes are queued whole
// and the stream ended, then the receiver takes one message after another.
// Results, headers, payloads and the credentials (written or left alone) must
// be what an independent reading of the same bytes predicts.
//
// Input: one byte whose bit 0 switches credential passing on and whose bit 1
// makes the peer pass a descriptor with its bytes, then the stream. The stream
// is queued before the first receive: the header comes from a single recvmsg,
// so bytes still on their way would make a short header.
#include <algorithm>

#include "descriptor_passing.h"
#include "fuzz.h"
#include "internal.h"

using namespace quor_fuzz;

namespace {

bool same(const struct ucred &a, const struct ucred &b) {
  return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

// Queues `stream` in one write that carries a descriptor (SCM_RIGHTS), then ends it.
void write_with_descriptor(int fd, std::span<const uint8_t> stream) {
  int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(passed >= 0);
  FUZZ_CHECK(quor_test::send_with_descriptor(fd, stream.data(), stream.size(), passed, MSG_NOSIGNAL) ==
             static_cast<ssize_t>(stream.size()));
  close(passed);
  shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool passing = (data[0] & 1) != 0;
  const std::span<const uint8_t> stream(data + 1, std::min(size - 1, kMaxInput));
  // A stream socket carries a descriptor only along with at least one byte.
  const bool with_descriptor = (data[0] & 2) != 0 && !stream.empty();

  Pair pair;
  FUZZ_CHECK(mark_socket_for_cred(pair.a, passing ? 1 : 0) == 0);
  if (with_descriptor)
    write_with_descriptor(pair.b, stream);
  else
    FUZZ_CHECK(Feeder::write_all(pair.b, stream, 0));
  // A descriptor the receiver kept would take the lowest free number.
  const int lowest_free = fcntl(STDERR_FILENO, F_DUPFD, 0);
  FUZZ_CHECK(lowest_free >= 0);
  close(lowest_free);

  struct ucred sender = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  if (passing) sender = {getpid(), getuid(), getgid()};
  const struct ucred sentinel = {4242, 4343, 4444};

  size_t pos = 0;
  for (;;) {
    const size_t before = pos;
    Step want = next_step(stream, &pos, kRecvCredCodes);
    // Without credential passing the descriptor is the first control message
    // of the first receive, which refuses it after consuming up to a header.
    const bool refused = with_descriptor && !passing && before == 0;
    if (refused) {
      want = Step{};
      want.rc = -2;
      pos = std::min(stream.size(), kHeaderSize);
    }
    quor_message_header_t *const untouched = reinterpret_cast<quor_message_header_t *>(&pair);
    quor_message_header_t *msg = untouched;
    struct ucred cred = sentinel;
    const int rc = recv_message_cred(pair.a, &msg, &cred);
    FUZZ_CHECK(rc == want.rc);
    FUZZ_CHECK(fcntl(lowest_free, F_GETFD) == -1);
    // Only an ended stream or a refused control message leaves the record as the caller had it.
    const bool header_delivered = before < stream.size();
    FUZZ_CHECK(same(cred, header_delivered && !refused ? sender : sentinel));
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
