// Waiting in tests for something another thread or process does.
#ifndef ZIB_TESTS_SUPPORT_WAIT_H
#define ZIB_TESTS_SUPPORT_WAIT_H

#include <ctime>

namespace support {

// Waits until pred() is true, checking every 20 ms for at most timeoutMs.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
        if (pred()) return true;
        if (waited >= timeoutMs) return false;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace support

#endif
