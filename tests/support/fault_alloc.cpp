// Link-time wrappers of malloc and realloc (ld --wrap) with per-thread failure countdowns.
#include "fault_alloc.h"

#include <errno.h>
#include <stddef.h>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_realloc(void *ptr, size_t size);

namespace {
thread_local int malloc_countdown = 0;
thread_local int realloc_countdown = 0;
thread_local int malloc_seen = 0;
thread_local int realloc_seen = 0;

bool should_fail(int &countdown) {
  if (countdown <= 0) return false;
  return --countdown == 0;
}
}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
  ++malloc_seen;
  if (should_fail(malloc_countdown)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

extern "C" void *__wrap_realloc(void *ptr, size_t size) {
  ++realloc_seen;
  if (should_fail(realloc_countdown)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_realloc(ptr, size);
}

namespace quor_test {
void fail_malloc_at(int n) { malloc_countdown = n; }
void fail_realloc_at(int n) { realloc_countdown = n; }
int malloc_calls() { return malloc_seen; }
int realloc_calls() { return realloc_seen; }
void reset_alloc_counts() {
  malloc_seen = 0;
  realloc_seen = 0;
}
}  // namespace quor_test
