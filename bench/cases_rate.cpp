// Rate rows: each batch gives one sample in operations per second.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "transactions.h"

namespace bench {

// Registers one row per server variant. Each row has a ServerRate of its own, handed to `bench`,
// and the callback keeps only a raw pointer to it.
void add_server_rate_cases(Bench &bench) {
  const std::string group = "server throughput: one thread, 2 raw clients x 8 in flight, 44 B, AF_UNIX";
  struct Variant {
    ServerKind kind;
    const char *id;
    const char *label;
    const char *family;
    const char *ref;
  };
  // `ref` is matched by id text: both later rows name "server_raw", so renaming that id means
  // changing them too.
  const Variant variants[] = {
      {ServerKind::kRaw, "server_raw", "raw read/write echo", "floor", ""},
      {ServerKind::kRawGuarded, "server_raw_guarded", "raw echo + SIGPIPE guard's 4 signal calls", "floor",
       "server_raw"},
      {ServerKind::kQuor, "server_quor", "libquor recv_message + send_message_to_client", "quor",
       "server_raw"},
  };
  for (const Variant &v : variants) {
    ServerRate *s = bench.own(std::make_unique<ServerRate>(Net::kUnix, bench.scratch(), v.kind));
    int per_client = bench.per_pass(4000);
    bench.add_rate(v.id, group, v.label, v.family, v.ref, 3,
                   [s, per_client](std::vector<double> *out) { return s->batch(per_client, out); });
  }
}

// Client threads, each running transactions on a connection of its own to a
// server thread of its own, for a fixed time; the sample is round trips per second.
void add_thread_scaling_cases(Bench &bench) {
  // Must be at least the largest thread count in the loop below, since `fds[t]` is not
  // range-checked.
  constexpr int kMaxThreads = 8;
  // The connections are opened once and shared by the four rows: threads_2 uses the first two,
  // threads_8 all eight. Two of these callbacks must therefore not run at the same time.
  std::vector<int> fds;
  for (int i = 0; i < kMaxThreads; ++i)
    fds.push_back(bench.own(quor_connection(Net::kUnix, bench.scratch()))->fd());
  const std::string group = "client threads: 44 B transactions, AF_UNIX, one server thread each";
  // 150 ms, shortened only when the scale is below one half: scale 0.5 still gives 150 ms, 0.1
  // gives 30 ms.
  const int64_t window_ns = static_cast<int64_t>(150e6 * std::min(1.0, bench.options().scale * 2));
  const std::vector<unsigned char> *payload = &bench.payload;
  for (int threads : {1, 2, 4, 8}) {
    bench.add_rate("threads_" + std::to_string(threads), group,
                   std::to_string(threads) + (threads == 1 ? " client thread" : " client threads"), "quor",
                   threads == 1 ? "" : "threads_1", 1,
                   [payload, fds, threads, window_ns](std::vector<double> *out) {
                     std::atomic<long> total{0};
                     std::atomic<bool> ok{true};
                     std::vector<std::thread> pool;
                     int64_t start = now_ns();
                     for (int t = 0; t < threads; ++t) {
                       // `fd` is copied when the thread is made because `t` moves on. `total` and
                       // `ok` are locals taken by reference, which holds because every thread is
                       // joined before the callback returns.
                       pool.emplace_back([payload, fd = fds[t], start, window_ns, &total, &ok] {
                         long done = 0;
                         // The clock is read only between transactions, so the last one may end
                         // after the window. The rate is therefore divided by the time measured
                         // after the joins, not by `window_ns`.
                         while (now_ns() - start < window_ns) {
                           if (!quor_transaction(fd, kSmall, *payload)) {
                             ok = false;
                             break;
                           }
                           ++done;
                         }
                         // Added once per thread, so that the counting loop does not contend for
                         // the shared atomic.
                         total += done;
                       });
                     }
                     for (auto &t : pool) t.join();
                     double seconds = static_cast<double>(now_ns() - start) / 1e9;
                     // One failed transaction drops the whole sample, though the other threads
                     // still run out their window first.
                     if (!ok) return false;
                     out->push_back(static_cast<double>(total.load()) / seconds);
                     return true;
                   });
  }
}

}  // namespace bench
