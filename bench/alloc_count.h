// Counts the calling thread's heap allocations while counting is switched on.
#ifndef QUOR_BENCH_ALLOC_COUNT_H
#define QUOR_BENCH_ALLOC_COUNT_H

#include <stdint.h>

namespace bench {

struct AllocCounts {
  uint64_t allocations = 0;  // malloc, calloc and realloc calls
  uint64_t frees = 0;        // free calls with a non-null pointer
};

// Starts counting in the calling thread from zero; stop returns what was seen.
void alloc_count_start();
AllocCounts alloc_count_stop();

}  // namespace bench

#endif  // QUOR_BENCH_ALLOC_COUNT_H
