// Makes the library's own malloc and realloc calls fail on demand, in the calling thread only,
// and tells when a block is freed.
#ifndef QUOR_TEST_FAULT_ALLOC_H
#define QUOR_TEST_FAULT_ALLOC_H

namespace quor_test {

// The n-th following call (1 = the next) of malloc or realloc in this thread
// returns NULL with errno ENOMEM; 0 disarms.
void fail_malloc_at(int n);
void fail_realloc_at(int n);

// Calls seen in this thread since the last reset.
int malloc_calls();
int realloc_calls();
void reset_alloc_counts();

// Watches a block until any thread passes it to free; was_freed says whether one
// has since. A handful of blocks can be watched at a time; the oldest watch is
// dropped to make room. Only the library's and the tests' own calls are seen.
void watch_free(const void *block);
bool was_freed(const void *block);

// Disarms on destruction, so a failing assertion cannot leave a fault armed.
struct AllocFaultScope {
  AllocFaultScope() { reset_alloc_counts(); }
  ~AllocFaultScope() {
    fail_malloc_at(0);
    fail_realloc_at(0);
  }
};

}  // namespace quor_test

#endif  // QUOR_TEST_FAULT_ALLOC_H
