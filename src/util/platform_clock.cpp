// The monotonic clock and the condition variables that wait on it.
#include "util/platform.h"

#include <time.h>

// Reads CLOCK_MONOTONIC for timestamps and binds condition variables to that same clock, so a
// deadline built from either reading suits a timed wait.
void PlatformMonotonicNow(struct timespec& ts) { clock_gettime(CLOCK_MONOTONIC, &ts); }

int64_t PlatformMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a narrow time_t cannot overflow; the fraction is cut, so 2 s
    // and 1999999 ns give 2001.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int PlatformCondInitMonotonic(pthread_cond_t* cond) {
    pthread_condattr_t ca;
    int rc = pthread_condattr_init(&ca);
    if (rc != 0) return rc;
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &ca);
    // Runs whether or not the init succeeded; cond does not need the attributes afterwards.
    pthread_condattr_destroy(&ca);
    return rc;
}
