// The goals the comparison is held to: ratios between cases of one run (never
// absolute times, which move from run to run), and the allocation counts.
#ifndef QUOR_BENCH_GOALS_H
#define QUOR_BENCH_GOALS_H

#include <string>
#include <vector>

#include "bench.h"
#include "steady_allocations.h"

namespace bench {

struct Goal {
  std::string text;
  double value;
  double limit;
  bool at_most;  // value <= limit passes; otherwise value >= limit
  bool measured;
  bool yes_no = false;  // value 1 or 0, printed as yes or no instead of a ratio
  bool met() const { return measured && (at_most ? value <= limit : value >= limit); }
};

// Whether every steady-state count is the one expected (none counted: no).
bool allocations_as_expected(const std::vector<AllocRow> &rows);

std::vector<Goal> goals_of(const Bench &bench, const std::vector<AllocRow> &allocations, int cores);

// The goals section of the table.
std::string goals_table(const std::vector<Goal> &goals);

}  // namespace bench

#endif  // QUOR_BENCH_GOALS_H
