// Micro benchmarks of the paths every message takes: header conversion, ids,
// the thread's buffer, and one send and receive over a socketpair.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal.h"

namespace {

using quor::detail::kHeaderSize;
using quor::detail::kMaxPayload;

// Both directions cost the same work: one pass over the multi-byte fields.
void BM_Header(benchmark::State &state, void (*convert)(quor_message_header_t *)) {
  quor_message_header_t hdr;
  memset(&hdr, 0x5A, sizeof hdr);
  for (auto _ : state) {
    convert(&hdr);
    benchmark::DoNotOptimize(hdr);
  }
}
BENCHMARK_CAPTURE(BM_Header, hton, quor_header_hton);
BENCHMARK_CAPTURE(BM_Header, ntoh, quor_header_ntoh);

void BM_NextMessageId(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(quor::detail::next_message_id());
}
BENCHMARK(BM_NextMessageId)->Threads(1)->Threads(4);

// The steady state: the block exists and is large enough.
void BM_BufferRequest(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  benchmark::DoNotOptimize(quor::detail::quor_tls_data_buffer_get(size));
  for (auto _ : state) benchmark::DoNotOptimize(quor::detail::quor_tls_data_buffer_get(size));
}
BENCHMARK(BM_BufferRequest)->Arg(kHeaderSize)->Arg(QUOR_MESSAGE_MAX_LEN);

// One message of `total` bytes sent with send_message_to_client and read with
// recv_message; a second thread sends it straight back the same way.
void BM_SendRecv(benchmark::State &state) {
  const auto total = static_cast<uint32_t>(state.range(0));
  const uint32_t len = total - kHeaderSize;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1]] {
    for (;;) {
      quor_message_header_t *m = nullptr;
      if (recv_message(fd, &m) <= 0) break;
      if (send_message_to_client(fd, m, reinterpret_cast<unsigned char *>(m) + kHeaderSize) != 0) break;
    }
  });
  std::vector<unsigned char> payload(len, 0xA5);
  quor_message_header_t hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.cmd = 1;
  hdr.len = len;
  bool ok = true;
  for (auto _ : state) {
    if (send_message_to_client(fds[0], &hdr, payload.data()) != 0) ok = false;
    quor_message_header_t *reply = nullptr;
    if (recv_message(fds[0], &reply) != static_cast<int>(total)) ok = false;
    if (!ok) break;
  }
  if (!ok) state.SkipWithError("transfer failed");
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  // Each iteration moves the message there and back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * total);
}
BENCHMARK(BM_SendRecv)
    ->Arg(kHeaderSize)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(kMaxPayload + kHeaderSize)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
