// The quor tool's latency histogram against exact figures computed from the sorted samples.
#include "histogram.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quor_tool::Histogram;

// Log-uniform from 1 ns to about 20 s, plus the values at slot edges that
// off-by-one faults in the slot arithmetic would misplace.
std::vector<uint64_t> samples() {
  std::mt19937_64 rng(20261230);
  std::uniform_real_distribution<double> exponent(0.0, 10.3);
  std::vector<uint64_t> v;
  for (int i = 0; i < 200000; ++i) v.push_back(static_cast<uint64_t>(pow(10.0, exponent(rng))));
  for (uint64_t edge :
       {0ull, 1ull, 1023ull, 1024ull, 2047ull, 2048ull, 2049ull, 4095ull, 4096ull, 1ull << 33}) {
    v.push_back(edge);
  }
  return v;
}

// The exact value at a percentile: the smallest sample with at least that share
// of the samples at or below it.
uint64_t exact_percentile(const std::vector<uint64_t> &sorted, double p) {
  size_t rank = static_cast<size_t>(ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

TEST(Histogram, PercentilesAgreeWithSortedSamplesToThreeDigits) {
  std::vector<uint64_t> values = samples();
  Histogram h;
  for (uint64_t v : values) h.record(v);
  std::sort(values.begin(), values.end());

  EXPECT_EQ(h.count(), values.size());
  EXPECT_EQ(h.min(), values.front());
  EXPECT_EQ(h.max(), values.back());
  double sum = 0;
  for (uint64_t v : values) sum += static_cast<double>(v);
  EXPECT_NEAR(h.mean(), sum / static_cast<double>(values.size()), 1e-6 * h.mean());

  for (double p : {0.0, 0.001, 1.0, 10.0, 33.3, 50.0, 90.0, 99.0, 99.9, 99.99, 99.999, 100.0}) {
    SCOPED_TRACE(p);
    const uint64_t exact = exact_percentile(values, p);
    const uint64_t got = h.value_at_percentile(p);
    // Never below the true value, and above it by less than one part in 1000.
    EXPECT_GE(got, exact);
    EXPECT_LE(static_cast<double>(got - exact), static_cast<double>(exact) / 1000.0 + 0.5);
  }
}

TEST(Histogram, SlotsHoldThreeSignificantDigitsEverywhere) {
  for (uint64_t v = 1; v < (uint64_t{1} << 40); v = v * 3 + 1) {
    SCOPED_TRACE(v);
    const uint64_t low = Histogram::lowest_equivalent(v);
    const uint64_t high = Histogram::highest_equivalent(v);
    EXPECT_LE(low, v);
    EXPECT_GE(high, v);
    EXPECT_LE(static_cast<double>(high - low), static_cast<double>(v) / 1000.0);
    // The neighbours are in other slots.
    if (low > 0) { EXPECT_EQ(Histogram::highest_equivalent(low - 1), low - 1); }
    EXPECT_EQ(Histogram::lowest_equivalent(high + 1), high + 1);
  }
}

TEST(Histogram, ThreadsRecordingTogetherLoseNothingAndAddMerges) {
  Histogram shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (uint64_t i = 0; i < 50000; ++i) shared.record(i * 4 + static_cast<uint64_t>(t));
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(shared.count(), 200000u);
  EXPECT_EQ(shared.min(), 0u);
  EXPECT_EQ(shared.max(), 199999u);

  Histogram merged;
  merged.add(shared);
  merged.add(shared);
  EXPECT_EQ(merged.count(), 400000u);
  EXPECT_EQ(merged.value_at_percentile(50), shared.value_at_percentile(50));
  EXPECT_DOUBLE_EQ(merged.mean(), shared.mean());
}

// Each row of the .hgrm text: `TotalCount` samples lie at or below `Value`, and
// they are at least `Percentile` of all; the last row is 100 % with every sample.
TEST(Histogram, HgrmRowsCountTheSamplesAtOrBelowTheirValue) {
  std::vector<uint64_t> values = samples();
  Histogram h;
  for (uint64_t v : values) h.record(v);
  std::sort(values.begin(), values.end());

  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(h.write_hgrm(out, 1e6));
  fclose(out);
  std::istringstream in(std::string(text, size));
  free(text);

  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "       Value     Percentile TotalCount 1/(1-Percentile)");
  int rows = 0;
  double last_percentile = -1;
  uint64_t last_count = 0;
  bool saw_footer = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      saw_footer = true;
      continue;
    }
    double value_ms = 0, percentile = 0;
    unsigned long long count = 0;
    ASSERT_GE(sscanf(line.c_str(), "%lf %lf %llu", &value_ms, &percentile, &count), 3) << line;
    const uint64_t value = static_cast<uint64_t>(llround(value_ms * 1e6));
    const auto at_or_below = std::upper_bound(values.begin(), values.end(), value) - values.begin();
    EXPECT_EQ(static_cast<uint64_t>(at_or_below), count) << line;
    EXPECT_GE(static_cast<double>(count), percentile * static_cast<double>(values.size()) - 1e-6) << line;
    EXPECT_GE(percentile, last_percentile) << line;
    last_percentile = percentile;
    last_count = count;
    ++rows;
  }
  EXPECT_GT(rows, 50);
  EXPECT_EQ(last_percentile, 1.0);
  EXPECT_EQ(last_count, values.size());
  EXPECT_TRUE(saw_footer);
}

TEST(Histogram, EmptyAndClampedValues) {
  Histogram h;
  EXPECT_EQ(h.value_at_percentile(99), 0u);
  EXPECT_EQ(h.min(), 0u);
  h.record(UINT64_MAX / 2);  // beyond the range: counted, kept as the largest slot
  EXPECT_EQ(h.count(), 1u);
  EXPECT_EQ(h.max(), UINT64_MAX / 2);
  EXPECT_GE(h.value_at_percentile(50), Histogram::lowest_equivalent(Histogram::kHighestTrackable));
}

}  // namespace
