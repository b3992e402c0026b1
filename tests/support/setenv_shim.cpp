// Preloaded into the agent by the end-to-end tests: as some preloaded libraries do, it sets
// variables before main runs, which moves the environment to the heap, so that a later setenv
// may free the array main was given. TMPDIR and TMP go too, so the start-up exports its own.
#include <cstdio>
#include <cstdlib>
// The sanitizers' realloc always moves a block, so there the first new variable frees the
// array anyway; and their malloc_usable_size refuses a pointer they did not hand out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZIB_SHIM_FILL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZIB_SHIM_FILL 0
#endif
#endif
#if !defined(ZIB_SHIM_FILL) && defined(__GLIBC__)
#define ZIB_SHIM_FILL 1
#endif

#if ZIB_SHIM_FILL
#include <malloc.h>
#endif

#if ZIB_SHIM_FILL
extern char** environ;

namespace {

size_t Entries() {
    size_t n = 0;
    while (environ[n] != nullptr) n++;
    return n;
}

// Keeps the block after the environment's taken, so that the array cannot grow into it.
void* volatile fence = nullptr;

}  // namespace
#endif

__attribute__((constructor)) static void MoveEnvironmentToTheHeap() {
    unsetenv("TMPDIR");
    unsetenv("TMP");
    setenv("ZIB_TEST_SHIM_A", "1", 1);
    setenv("ZIB_TEST_SHIM_B", "1", 1);
#if ZIB_SHIM_FILL
    // glibc grows the array in place while its block has room for one more entry, so whether
    // the program's first new variable frees it would hang on the number of variables the
    // test runner happens to pass. Filled to its last slot it must move: every time.
    char name[40];
    for (int i = 0; i < 8 && malloc_usable_size(environ) >= (Entries() + 2) * sizeof(char*); i++) {
        std::snprintf(name, sizeof name, "ZIB_TEST_SHIM_FILL%d", i);
        setenv(name, "1", 1);
    }
    fence = std::malloc(32);
#endif
}
