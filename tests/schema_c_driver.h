/* What every golden-case driver of schema_c_golden.py shares: checks and heap copies of exact size. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures, checks;
static const char *WHAT = "";

#define CHECK(cond)                                            \
  do {                                                         \
    ++checks;                                                  \
    if (!(cond)) {                                             \
      ++failures;                                              \
      printf("FAIL %s: line %d: %s\n", WHAT, __LINE__, #cond); \
    }                                                          \
  } while (0)

/* The quiet NaN the golden cases hold, by its bits: a NAN macro may differ on MIPS. */
static float nan_f32(void) {
  uint32_t bits = 0x7fc00000u;
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

static double nan_f64(void) {
  uint64_t bits = UINT64_C(0x7ff8000000000000);
  double f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

/* A heap block of exactly n + extra bytes (extra of them zero), so that a read past it is caught. */
static uint8_t *heap_copy(const uint8_t *src, size_t n, size_t extra) {
  uint8_t *p = (uint8_t *)malloc(n + extra > 0 ? n + extra : 1);
  if (p == NULL) abort();
  if (n > 0) memcpy(p, src, n);
  memset(p + n, 0, extra);
  return p;
}

/* k < min, out of the macro: a min of 0 would make the comparison constant there. */
static int shorter(size_t k, size_t min) { return k < min; }

/* Whether n bytes at p are all zero. */
static int zeroed(const void *p, size_t n) {
  const uint8_t *b = (const uint8_t *)p;
  size_t i;
  for (i = 0; i < n; ++i)
    if (b[i] != 0) return 0;
  return 1;
}

/* Each decode goes into a struct filled with 0xAA first, so a field the
   decoder should write and does not shows as 0xAA bytes. */
static uint8_t *heap;
static int decode_rc;
#define decode_copy(golden, n, fn, out)                                                            \
  (memset(out, 0xAA, sizeof *(out)), heap = heap_copy(golden, n, 0), decode_rc = fn(heap, n, out), \
   free(heap), decode_rc)

static void expect_bytes(const char *what, int rc, const uint8_t *got, const uint8_t *want, int n) {
  WHAT = what;
  CHECK(rc == n);
  CHECK(rc != n || memcmp(got, want, (size_t)n) == 0);
}

static void expect_error(const char *what, int rc, const char *field, int kind) {
  const char *got = PREFIX_ERROR_FIELD(rc);
  WHAT = what;
  CHECK(rc < 0 && PREFIX_ERROR_KIND(rc) == kind);
  CHECK(got != NULL && strcmp(got, field) == 0);
  if (got != NULL && strcmp(got, field) != 0) printf("  got %s, %s\n", got, PREFIX_ERROR_REASON(rc));
}

/* Every truncation decodes to an error of a field cut short (or to what
   optional fields allow); 64 bytes more are refused. A failed decode leaves
   the struct all zero. */
#define cut_and_pad(what, golden, n, min, fn, out, KIND) \
  do {                                                   \
    size_t k;                                            \
    int rc;                                              \
    WHAT = what;                                         \
    for (k = 0; k < (size_t)(n); ++k) {                  \
      rc = decode_copy(golden, k, fn, out);              \
      CHECK(rc == 0 || KIND(rc) == 1);                   \
      CHECK(rc == 0 || zeroed(out, sizeof *(out)));      \
      CHECK(!shorter(k, (size_t)(min)) || rc < 0);       \
    }                                                    \
    memset(out, 0xAA, sizeof *(out));                    \
    heap = heap_copy(golden, n, 64);                     \
    rc = fn(heap, (size_t)(n) + 64, out);                \
    free(heap);                                          \
    CHECK(rc < 0);                                       \
    CHECK(zeroed(out, sizeof *(out)));                   \
  } while (0)

static int report(void) {
  (void)nan_f32; /* used by the cases of float fields only */
  (void)nan_f64;
  printf("%d checks, %d failures\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
