// Preloaded into the agent by a test: the system clock it reads runs an hour ahead of the one
// the kernel waits by, as after a step of the clock by an hour back taken right after each
// reading. A wait whose deadline comes from the system clock then lasts an hour longer; one on
// the monotonic clock is unchanged.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // RTLD_NEXT, also in the strict POSIX build
#endif
#include <dlfcn.h>
#include <time.h>

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
    typedef int (*TClockGettime)(clockid_t, struct timespec*);
    static const TClockGettime real =
        reinterpret_cast<TClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (real == nullptr) return -1;
    const int r = real(id, ts);
    if (r == 0 && id == CLOCK_REALTIME) ts->tv_sec += 3600;
    return r;
}
