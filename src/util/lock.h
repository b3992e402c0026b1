// The one scoped lock of the project: holds a pthread mutex from construction to the end of
// the scope, so no return path can leave it locked.
#ifndef ZIB_UTIL_LOCK_H
#define ZIB_UTIL_LOCK_H

#include <pthread.h>

class TMutexLock {
public:
    explicit TMutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~TMutexLock() { pthread_mutex_unlock(&m_); }
    TMutexLock(const TMutexLock&) = delete;
    TMutexLock& operator=(const TMutexLock&) = delete;

    // The mutex held, for waiting on a condition variable under it.
    pthread_mutex_t& Mutex() { return m_; }

private:
    pthread_mutex_t& m_;
};

#endif
