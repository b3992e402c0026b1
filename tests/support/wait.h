// Waiting in tests for something another thread or process does.
#ifndef ZIB_TESTS_SUPPORT_WAIT_H
#define ZIB_TESTS_SUPPORT_WAIT_H

#include <chrono>
#include <cstdint>
#include <ctime>

namespace support {

// Milliseconds on the monotonic clock, for measuring how long something took.
inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
