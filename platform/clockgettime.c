/* Monotonic clock reading in seconds and microseconds. */
#include "clockgettime.h"

#include <time.h>

#define EXPORT __attribute__((visibility("default")))

/* CLOCK_MONOTONIC, so that deadlines do not jump when the wall clock is set. */
EXPORT int clockgettime(int32_t now[2]) {
    struct timespec ts;
    if (now == NULL || clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    now[0] = (int32_t)ts.tv_sec;
    now[1] = (int32_t)(ts.tv_nsec / 1000);
    return 0;
}
