/* A check for the tests' C programs: a failed one names its line and is
   counted, and the program goes on to the next. */
#ifndef QUOR_TESTS_C_CHECK_H
#define QUOR_TESTS_C_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond)                                  \
  do {                                               \
    if (!(cond)) {                                   \
      ++failures;                                    \
      printf("FAIL line %d: %s\n", __LINE__, #cond); \
    }                                                \
  } while (0)

#endif
