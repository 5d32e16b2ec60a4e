// An allocator that counts per thread and hands every call on to glibc's own.
// Defined in the executable, it takes the calls of libquor.so as well.
#include "alloc_count.h"

#include <stddef.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {
// Initial-exec TLS of the executable: reading it never allocates.
__thread bool counting = false;
__thread bench::AllocCounts counts;
}  // namespace

extern "C" void *malloc(size_t size) noexcept {
  if (counting) ++counts.allocations;
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
  if (counting) ++counts.allocations;
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, size_t size) noexcept {
  if (counting) ++counts.allocations;
  return __libc_realloc(ptr, size);
}

extern "C" void free(void *ptr) noexcept {
  if (counting && ptr != nullptr) ++counts.frees;
  __libc_free(ptr);
}

namespace bench {

void alloc_count_start() {
  counts = AllocCounts{};
  counting = true;
}

AllocCounts alloc_count_stop() {
  counting = false;
  return counts;
}

}  // namespace bench
