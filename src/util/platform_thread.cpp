// Thread stacks and names.
#include "util/platform.h"

#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#if HAVE_PTHREAD_SET_NAME_NP
#include <pthread_np.h>
#endif
#if HAVE_MALLOC_TRIM || HAVE_M_ARENA_MAX
#include <malloc.h>
#endif

size_t PlatformThreadStackSize(size_t wanted) {
    // Some C libraries (musl: 2 KiB) take stacks smaller than a few calls of ours need.
    const size_t floor = 16 * 1024;
    size_t size = wanted < floor ? floor : wanted;
#ifdef PTHREAD_STACK_MIN
    // (A run-time value on newer C libraries, hence the cast rather than a constant.)
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
        size = static_cast<size_t>(PTHREAD_STACK_MIN);
#endif
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        const size_t p = static_cast<size_t>(page);
        if (size % p != 0) size += p - size % p;
    }
    return size;
}

int PlatformSetThreadName(const char* name) {
    if (!name) return 0;
    // Linux keeps 15 characters and refuses longer names; the others keep more.
    char cut[16];
    size_t n = strlen(name);
    if (n > sizeof(cut) - 1) n = sizeof(cut) - 1;
    memcpy(cut, name, n);
    cut[n] = '\0';
#if HAVE_PTHREAD_SETNAME_NP_2
    return pthread_setname_np(pthread_self(), cut) == 0 ? 1 : 0;
#elif HAVE_PTHREAD_SETNAME_NP_3
    return pthread_setname_np(pthread_self(), "%s", static_cast<void*>(cut)) == 0 ? 1 : 0;
#elif HAVE_PTHREAD_SETNAME_NP_1
    return pthread_setname_np(cut) == 0 ? 1 : 0;
#elif HAVE_PTHREAD_SET_NAME_NP
    pthread_set_name_np(pthread_self(), cut);
    return 1;
#else
    return -1;
#endif
}

int PlatformReleaseFreeMemory() {
#if HAVE_MALLOC_TRIM
    return malloc_trim(0) ? 1 : 0;
#else
    // Allocators without it (NetBSD's jemalloc) return unused pages by themselves.
    return 0;
#endif
}

int PlatformFreeMemoryReturns() {
#if HAVE_MALLOC_TRIM
    return 1;
#elif defined(__GLIBC__)
    return 0;
#else
    return 1;
#endif
}

int PlatformLimitAllocatorArenas(int n) {
#if HAVE_M_ARENA_MAX
    return mallopt(M_ARENA_MAX, n) == 1 ? 1 : 0;
#else
    (void)n;
    return 0;
#endif
}
