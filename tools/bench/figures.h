// What a bench run counts: the kinds of failure, the figures every connection adds
// to, the latency figures shown, and the outcome of the measured window.
#ifndef QUOR_TOOL_BENCH_FIGURES_H
#define QUOR_TOOL_BENCH_FIGURES_H

#include <stdint.h>

#include <atomic>

#include "histogram.h"

namespace quor_tool::bench {

// What went wrong with a request.
enum Kind { kTimeout, kClosed, kProtocol, kErrorStatus, kMismatch, kConnect, kOther, kKinds };
inline constexpr const char *kKindNames[kKinds] = {"timeout",  "closed",  "protocol", "error_status",
                                                   "mismatch", "connect", "other"};

struct Figures {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> errors[kKinds] = {};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> late{0};  // replies after their request had timed out, or stale ones
  std::atomic<int64_t> last_reply_ns{0};
  Histogram latency;      // closed loop: the call; open loop: from the time a request was due
  Histogram uncorrected;  // open loop: from its write or the previous reply, the later
  Histogram connect;      // socket_connect_timeo, acceptance byte included

  uint64_t error_total() const {
    uint64_t n = 0;
    for (const auto &e : errors) n += e.load(std::memory_order_relaxed);
    return n;
  }
  void count(int kind, uint64_t n = 1) { errors[kind].fetch_add(n, std::memory_order_relaxed); }
  void replied(int64_t at) {
    int64_t seen = last_reply_ns.load(std::memory_order_relaxed);
    while (at > seen && !last_reply_ns.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {}
  }
};

// One latency figure of the summaries, the JSON and --slo.
struct Percentile {
  const char *name;   // as in the JSON and the --slo conditions
  const char *label;  // as in the text summary
  double value;       // percent; < 0: not a percentile
};
inline constexpr Percentile kShown[] = {
    {"min", "min", -1}, {"mean", "mean", -2},    {"p50", "p50", 50},         {"p90", "p90", 90},
    {"p99", "p99", 99}, {"p999", "p99.9", 99.9}, {"p9999", "p99.99", 99.99}, {"max", "max", -3}};

inline double latency_figure(const Histogram &h, const Percentile &p) {
  if (p.value == -1) return static_cast<double>(h.min());
  if (p.value == -2) return h.mean();
  if (p.value == -3) return static_cast<double>(h.max());
  return static_cast<double>(h.value_at_percentile(p.value));
}

// The measured window as the summaries and --slo see it.
struct Outcome {
  double seconds = 0;  // the measured window
  double rate = 0;     // answered per second
  double sent_per_s = 0, received_per_s = 0;
};

}  // namespace quor_tool::bench

#endif  // QUOR_TOOL_BENCH_FIGURES_H
