// Allocations per message once the thread's buffer has grown to size: the
// server's receive and send, and the client's whole transaction, counted with
// the interposed allocator of alloc_count.cpp.
#ifndef QUOR_BENCH_STEADY_ALLOCATIONS_H
#define QUOR_BENCH_STEADY_ALLOCATIONS_H

#include <string>
#include <vector>

#include "bench.h"

namespace bench {

struct AllocRow {
  std::string what;
  double per_message;
  double frees_per_message;
  double expected;
};

std::vector<AllocRow> count_steady_allocations(Bench &bench);

}  // namespace bench

#endif  // QUOR_BENCH_STEADY_ALLOCATIONS_H
