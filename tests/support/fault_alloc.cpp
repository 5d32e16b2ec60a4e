// Link-time wrappers of malloc, realloc and free (ld --wrap): per-thread failure countdowns
// and a few watched blocks.
#include "fault_alloc.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_realloc(void *ptr, size_t size);
extern "C" void __real_free(void *ptr);

namespace {
thread_local int malloc_countdown = 0;
thread_local int realloc_countdown = 0;
thread_local int malloc_seen = 0;
thread_local int realloc_seen = 0;

// Shared by all threads: a block is usually freed by another thread than the
// test's own, for instance by a thread-key destructor at thread exit.
constexpr int kWatchSlots = 8;
std::atomic<const void *> watched[kWatchSlots];
std::atomic<bool> freed[kWatchSlots];
std::atomic<unsigned> next_watch{0};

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

extern "C" void __wrap_free(void *ptr) {
  if (ptr != nullptr) {
    for (int i = 0; i < kWatchSlots; ++i)
      if (watched[i].load() == ptr) freed[i].store(true);
  }
  __real_free(ptr);
}

namespace quor_test {
void watch_free(const void *block) {
  for (int i = 0; i < kWatchSlots; ++i)
    if (watched[i].load() == block) watched[i].store(nullptr);
  unsigned slot = next_watch.fetch_add(1) % kWatchSlots;
  watched[slot].store(nullptr);
  freed[slot].store(false);
  watched[slot].store(block);
}

bool was_freed(const void *block) {
  for (int i = 0; i < kWatchSlots; ++i)
    if (watched[i].load() == block) return freed[i].load();
  return false;
}

void fail_malloc_at(int n) { malloc_countdown = n; }
void fail_realloc_at(int n) { realloc_countdown = n; }
int malloc_calls() { return malloc_seen; }
int realloc_calls() { return realloc_seen; }
void reset_alloc_counts() {
  malloc_seen = 0;
  realloc_seen = 0;
}
}  // namespace quor_test
