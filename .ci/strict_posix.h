/* Forced into every file of the strict POSIX build (.ci/run). Debian's C++ runtime calls
 * glibc's GNU clock variants of the pthread waits from <mutex>, <condition_variable> and
 * <shared_mutex>, whose declarations that mode hides; declaring them here lets the build
 * report only the project's own uses of names outside POSIX. */
#ifndef ZIB_CI_STRICT_POSIX_H
#define ZIB_CI_STRICT_POSIX_H

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockrdlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockwrlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
#ifdef __cplusplus
}
#endif

#endif
