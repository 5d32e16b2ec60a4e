/* Monotonic time in seconds and microseconds, as the device's clock library gives it. */
#ifndef CLOCKGETTIME_H
#define CLOCKGETTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* now[0] seconds, now[1] microseconds 0..999999; returns 0, or -1 when the clock
   cannot be read (now is then left as it was). */
int clockgettime(int32_t now[2]);

#ifdef __cplusplus
}
#endif

#endif /* CLOCKGETTIME_H */
