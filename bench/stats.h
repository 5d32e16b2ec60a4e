// The clock the samples are taken with, what is made of them, and how times
// and rates are printed.
#ifndef QUOR_BENCH_STATS_H
#define QUOR_BENCH_STATS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds.
int64_t now_ns();

struct Stats {
  size_t n = 0;
  double p1 = 0, p25 = 0, p50 = 0, p75 = 0, p99 = 0, min = 0, max = 0, mean = 0;
};

// Nearest-rank percentile `q` (0..1) of sorted samples; 0 for none.
double percentile(const std::vector<double> &sorted, double q);
Stats stats_of(std::vector<double> v);

// "850 ns", "12.3 us", "1.25 ms"; "1.20 M/s", "950.0 k/s".
std::string format_time(double ns);
std::string format_rate(double per_second);

}  // namespace bench

#endif  // QUOR_BENCH_STATS_H
