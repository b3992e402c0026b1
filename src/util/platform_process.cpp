// Process limits whose names or ceilings differ between systems.
#include "util/platform.h"

#include <limits.h>
#include <signal.h>
#include <sys/resource.h>

int PlatformHighestSignal() {
    // NSIG is one past the highest signal where the system defines it (not POSIX).
#ifdef NSIG
    return NSIG - 1;
#else
    return 64;
#endif
}

long PlatformRaiseDescriptorLimit(long most) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        // Some systems refuse an unlimited soft limit; the largest they take is OPEN_MAX.
#ifdef OPEN_MAX
        if (want.rlim_cur == RLIM_INFINITY || want.rlim_cur > (rlim_t)OPEN_MAX)
            want.rlim_cur = OPEN_MAX;
#endif
        if (want.rlim_cur > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (rlim_t)most) return most;
    return (long)rl.rlim_cur;
}
