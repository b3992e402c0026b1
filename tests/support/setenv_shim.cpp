// Preloaded into the agent by the end-to-end tests: as some preloaded libraries do, it sets
// variables before main runs, which moves the environment to the heap, so that a later setenv
// may free the array main was given. TMPDIR and TMP go too, so the start-up exports its own.
#include <cstdlib>

__attribute__((constructor)) static void MoveEnvironmentToTheHeap() {
    unsetenv("TMPDIR");
    unsetenv("TMP");
    setenv("ZIB_TEST_SHIM_A", "1", 1);
    setenv("ZIB_TEST_SHIM_B", "1", 1);
}
