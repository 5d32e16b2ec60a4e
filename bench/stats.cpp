/*
 * Takes the benchmark's clock readings, condenses a set of samples into a summary and turns times
 * and rates into short text. The summary sorts its own copy of the samples first, because the
 * percentile lookup relies on ascending order and does not check it. Nothing is kept between
 * calls.
 */
#include "stats.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cmath>

namespace bench {

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double percentile(const std::vector<double> &sorted, double q) {
  if (sorted.empty()) return 0;
  // Ranks count from 1, so ten samples at q 0.25 give ceil(2.5) = 3 and index 2. At q 0 the rank
  // is 0 and index 0 is taken directly, since subtracting 1 would wrap in size_t.
  double rank = std::ceil(q * static_cast<double>(sorted.size()));
  size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

Stats stats_of(std::vector<double> v) {
  Stats s;
  // No samples leave every field at its default 0; front, back and the mean's division need at
  // least one.
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.p1 = percentile(v, 0.01);
  s.p25 = percentile(v, 0.25);
  s.p50 = percentile(v, 0.50);
  s.p75 = percentile(v, 0.75);
  s.p99 = percentile(v, 0.99);
  s.min = v.front();
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

std::string format_time(double ns) {
  char buf[32];
  if (ns < 1e3)
    snprintf(buf, sizeof buf, "%.0f ns", ns);
  else if (ns < 1e6)
    snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  else
    snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  return buf;
}

std::string format_rate(double per_second) {
  char buf[32];
  if (per_second >= 1e6)
    snprintf(buf, sizeof buf, "%.2f M/s", per_second / 1e6);
  else
    snprintf(buf, sizeof buf, "%.1f k/s", per_second / 1e3);
  return buf;
}

}  // namespace bench
