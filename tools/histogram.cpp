// The log-linear histogram: slot arithmetic, percentiles and the .hgrm text.
#include "histogram.h"

#include <math.h>

#include <algorithm>

namespace quor_tool {

namespace {

// Counts values in slots whose width doubles with each power of two, and answers percentile,
// deviation and text output by walking the slots in rising order. index_of and value_at_index are
// inverses up to the slot's width, and the queries depend on that pairing. Totals, minimum,
// maximum and sum live in separate atomics beside the slots, all accessed with relaxed ordering,
// so a reader running alongside recorders may see them slightly out of step.
constexpr int kHalfBits = Histogram::kSubBucketBits - 1;
constexpr uint64_t kHalf = uint64_t{1} << kHalfBits;

// Which power-of-two range `value` lies in; 0 for every value below kSubBuckets.
int bucket_of(uint64_t value) {
  // Setting the low 11 bits keeps the argument of clz from being zero and puts small values in
  // range 0. For 5000 the top bit is 12, so the range is 12 - 10 = 2.
  return 63 - __builtin_clzll(value | (Histogram::kSubBuckets - 1)) - kHalfBits;
}

// The .hgrm percentile steps: each halving of the distance to 100 % gets the same
// number of rows, so the tail is shown in as much detail as the body.
constexpr int kTicksPerHalfDistance = 5;

// From 0 the step is 10, from 50 it is 5 and from 75 it is 2.5, so each halving of the remaining
// distance takes five steps.
double next_level(double level) {
  double halvings = floor(log2(100.0 / (100.0 - level)));
  double ticks = kTicksPerHalfDistance * pow(2.0, halvings + 1);
  return level + 100.0 / ticks;
}

}  // namespace

// 5000 is in range 2, so sub is 5000 >> 2 = 1250 and the index is 3 * 1024 + 226 = 3298. Below
// 1024 the subtraction wraps, and the unsigned addition brings it back to the value itself.
size_t Histogram::index_of(uint64_t value) {
  int bucket = bucket_of(value);
  uint64_t sub = value >> bucket;
  return static_cast<size_t>((static_cast<uint64_t>(bucket + 1) << kHalfBits) + (sub - kHalf));
}

// Gives the lowest value of the slot: 3298 has range 3 - 1 = 2 and sub 226 + 1024 = 1250, hence
// 5000. That slot covers 5000 to 5003.
uint64_t Histogram::value_at_index(size_t index) {
  if (index < kSubBuckets) return index;
  int bucket = static_cast<int>(index >> kHalfBits) - 1;
  uint64_t sub = (index & (kHalf - 1)) + kHalf;
  return sub << bucket;
}

size_t Histogram::slots() { return index_of(kHighestTrackable) + 1; }

uint64_t Histogram::lowest_equivalent(uint64_t value) {
  int bucket = bucket_of(value);
  return (value >> bucket) << bucket;
}

uint64_t Histogram::highest_equivalent(uint64_t value) {
  return lowest_equivalent(value) + (uint64_t{1} << bucket_of(value)) - 1;
}

// reset() zeroes the freshly allocated slots, so nothing depends on what new leaves in them.
Histogram::Histogram() : counts_(new std::atomic<uint64_t>[slots()]) { reset(); }

Histogram::Histogram(const Histogram &other) : Histogram() { add(other); }

Histogram &Histogram::operator=(const Histogram &other) {
  // Without this test, assigning a histogram to itself would clear it before copying.
  if (this != &other) {
    reset();
    add(other);
  }
  return *this;
}

void Histogram::reset() {
  for (size_t i = 0; i < slots(); ++i) counts_[i].store(0, std::memory_order_relaxed);
  total_.store(0, std::memory_order_relaxed);
  // The largest value stands for empty, so the first recorded value below it becomes the minimum.
  min_.store(UINT64_MAX, std::memory_order_relaxed);
  max_.store(0, std::memory_order_relaxed);
  sum_.store(0, std::memory_order_relaxed);
}

namespace {
void store_min(std::atomic<uint64_t> &into, uint64_t value) {
  uint64_t seen = into.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends either with this value stored or once another
  // thread has stored one as small.
  while (value < seen && !into.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}
void store_max(std::atomic<uint64_t> &into, uint64_t value) {
  uint64_t seen = into.load(std::memory_order_relaxed);
  while (value > seen && !into.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}
}  // namespace

void Histogram::record(uint64_t value) {
  // Only the slot uses the capped value; the index would otherwise run past the array. The sum,
  // minimum and maximum below take the value as given.
  counts_[index_of(std::min(value, kHighestTrackable))].fetch_add(1, std::memory_order_relaxed);
  total_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  store_min(min_, value);
  store_max(max_, value);
}

void Histogram::add(const Histogram &other) {
  uint64_t added = 0;
  for (size_t i = 0; i < slots(); ++i) {
    uint64_t c = other.counts_[i].load(std::memory_order_relaxed);
    if (c == 0) continue;
    counts_[i].fetch_add(c, std::memory_order_relaxed);
    added += c;
  }
  // The total follows the counts actually copied, so a snapshot taken while
  // others record stays consistent with itself.
  total_.fetch_add(added, std::memory_order_relaxed);
  sum_.fetch_add(other.sum_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (added > 0) {
    store_min(min_, other.min_.load(std::memory_order_relaxed));
    store_max(max_, other.max_.load(std::memory_order_relaxed));
  }
}

uint64_t Histogram::min() const {
  uint64_t m = min_.load(std::memory_order_relaxed);
  return m == UINT64_MAX ? 0 : m;
}

double Histogram::mean() const {
  uint64_t n = count();
  return n == 0 ? 0.0 : static_cast<double>(sum_.load(std::memory_order_relaxed)) / static_cast<double>(n);
}

double Histogram::stddev() const {
  uint64_t n = count();
  if (n == 0) return 0.0;
  const double m = mean();
  double squares = 0;
  for (size_t i = 0; i < slots(); ++i) {
    uint64_t c = counts_[i].load(std::memory_order_relaxed);
    if (c == 0) continue;
    uint64_t low = value_at_index(i);
    // The exact values are gone, so each is taken to lie at the middle of its slot: 5001.5 for the
    // slot 5000 to 5003.
    double middle = static_cast<double>(low) + static_cast<double>(highest_equivalent(low) - low) / 2.0;
    squares += (middle - m) * (middle - m) * static_cast<double>(c);
  }
  return sqrt(squares / static_cast<double>(n));
}

uint64_t Histogram::value_at_percentile(double percentile) const {
  uint64_t n = count();
  if (n == 0) return 0;
  double p = std::clamp(percentile, 0.0, 100.0);
  // The rank counts from 1: 50 % of 10 values is rank 5. Percentile 0 gives rank 0, which the
  // clamp raises to 1, the smallest value.
  uint64_t rank = static_cast<uint64_t>(ceil(p / 100.0 * static_cast<double>(n)));
  rank = std::clamp<uint64_t>(rank, 1, n);
  uint64_t seen = 0;
  for (size_t i = 0; i < slots(); ++i) {
    seen += counts_[i].load(std::memory_order_relaxed);
    // The slot's upper end can lie above anything recorded, so the result is held to the maximum.
    if (seen >= rank) return std::min(highest_equivalent(value_at_index(i)), max());
  }
  // Reached only if the slots read add up to less than the rank, as can happen while other threads
  // change them.
  return max();
}

bool Histogram::write_hgrm(FILE *out, double unit_ratio) const {
  bool ok =
      fprintf(out, "%12s %14s %10s %14s\n\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)") > 0;
  const uint64_t n = count();
  uint64_t seen = 0;
  double level = 0;
  double last_value = 0;
  for (size_t i = 0; i < slots() && seen < n && n > 0; ++i) {
    uint64_t c = counts_[i].load(std::memory_order_relaxed);
    if (c == 0) continue;
    seen += c;
    last_value = static_cast<double>(std::min(highest_equivalent(value_at_index(i)), max())) / unit_ratio;
    // Rows for every level this slot reaches; the slot holding the last value
    // gets one, and the closing 100 % row follows.
    while (100.0 * static_cast<double>(seen) / static_cast<double>(n) >= level) {
      ok &= fprintf(out, "%12.6f %2.12f %10llu %14.2f\n", last_value, level / 100.0,
                    static_cast<unsigned long long>(seen), 1.0 / (1.0 - level / 100.0)) > 0;
      level = next_level(level);
      // At 100 % the loop condition would hold for an ever finer series of levels. For the values
      // 1, 2 and 3 the rows are 0 to 30, 40 to 65, then 70 alone before the closing row.
      if (seen == n) break;
    }
  }
  if (n > 0) {
    ok &= fprintf(out, "%12.6f %2.12f %10llu\n", last_value, 1.0, static_cast<unsigned long long>(n)) > 0;
  }
  ok &= fprintf(out, "#[Mean    = %12.6f, StdDeviation   = %12.6f]\n", mean() / unit_ratio,
                stddev() / unit_ratio) > 0;
  ok &= fprintf(out, "#[Max     = %12.6f, Total count    = %12llu]\n",
                static_cast<double>(max()) / unit_ratio, static_cast<unsigned long long>(n)) > 0;
  ok &= fprintf(out, "#[Buckets = %12d, SubBuckets     = %12llu]\n", bucket_of(kHighestTrackable) + 1,
                static_cast<unsigned long long>(kSubBuckets)) > 0;
  return ok;
}

}  // namespace quor_tool
