// A log-linear latency histogram: fixed memory, at least three significant digits,
// safe to record into from many threads, with percentile queries and .hgrm output.
#ifndef QUOR_TOOL_HISTOGRAM_H
#define QUOR_TOOL_HISTOGRAM_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>

namespace quor_tool {

// Values are unsigned integers (the tool records nanoseconds). Each power-of-two
// range [2^k, 2^(k+1)) above kSubBuckets/2 is split into kSubBuckets/2 equal
// slots, so a recorded value is known to within 1/1024 of itself; below that,
// every value has a slot of its own. Values above kHighestTrackable are kept as
// kHighestTrackable; min, max and the sum stay exact.
class Histogram {
 public:
  static constexpr int kSubBucketBits = 11;  // 2048 sub-buckets: 3 significant digits
  static constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBucketBits;
  static constexpr uint64_t kHighestTrackable = (uint64_t{1} << 42) - 1;  // 73 minutes in ns

  Histogram();
  Histogram(const Histogram &other);
  Histogram &operator=(const Histogram &other);

  // Thread-safe: any number of threads may record at the same time.
  void record(uint64_t value);
  // Adds the counts of `other` (a snapshot of it, if it is being recorded into).
  void add(const Histogram &other);
  void reset();

  uint64_t count() const { return total_.load(std::memory_order_relaxed); }
  uint64_t min() const;  // 0 when empty
  uint64_t max() const { return max_.load(std::memory_order_relaxed); }
  double mean() const;
  double stddev() const;
  // The value below or at which `percentile` (0..100) of the recorded values lie:
  // the highest value that counts as equal to the one at that rank. 0 when empty.
  uint64_t value_at_percentile(double percentile) const;

  // The smallest and largest value that land in the same slot as `value`.
  static uint64_t lowest_equivalent(uint64_t value);
  static uint64_t highest_equivalent(uint64_t value);

  // The percentile distribution in the HdrHistogram text format, values divided
  // by `unit_ratio` (1e6 turns nanoseconds into milliseconds). False when a write
  // failed.
  bool write_hgrm(FILE *out, double unit_ratio) const;

 private:
  static size_t index_of(uint64_t value);
  static uint64_t value_at_index(size_t index);
  static size_t slots();

  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> min_{UINT64_MAX};
  std::atomic<uint64_t> max_{0};
  std::atomic<uint64_t> sum_{0};
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_HISTOGRAM_H
