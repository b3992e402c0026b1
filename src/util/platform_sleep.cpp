// Sleeping. usleep is gone from POSIX.1-2008; nanosleep reports the time left when a
// signal cuts it short, so the sleep goes on for exactly that.
#include "util/platform.h"

#include <errno.h>
#include <time.h>

void PlatformSleepUs(int64_t micros) {
    if (micros <= 0) return;
    timespec left;
    left.tv_sec = static_cast<time_t>(micros / 1000000);
    left.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

void PlatformSleepMs(int64_t millis) {
    if (millis <= 0) return;
    PlatformSleepUs(millis > INT64_MAX / 1000 ? INT64_MAX : millis * 1000);
}
