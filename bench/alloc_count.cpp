// Counts the calls to the C allocator in a process it is preloaded into (glibc only):
//   LD_PRELOAD=.../alloc_count.so ALLOC_COUNT_OUT=FILE zib ...
// Each SIGUSR2 appends one line "malloc=M calloc=C realloc=R free=F" to FILE, so the calls
// made between two signals, divided by the requests served between them, give the calls per
// request. Built and used by bench/allocs.sh.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<unsigned long> mallocs{0}, callocs{0}, reallocs{0}, frees{0};
int outFd = -1;

// Only what a signal handler may call: no stdio.
char* PutNumber(char* p, unsigned long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* PutText(char* p, const char* s) {
    while (*s) *p++ = *s++;
    return p;
}

void Report(int) {
    if (outFd < 0) return;
    char line[160];
    char* p = line;
    p = PutNumber(PutText(p, "malloc="), mallocs.load());
    p = PutNumber(PutText(p, " calloc="), callocs.load());
    p = PutNumber(PutText(p, " realloc="), reallocs.load());
    p = PutNumber(PutText(p, " free="), frees.load());
    *p++ = '\n';
    ssize_t w = write(outFd, line, static_cast<size_t>(p - line));
    (void)w;
}

struct TSetup {
    TSetup() {
        const char* path = getenv("ALLOC_COUNT_OUT");
        if (!path) return;
        outFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        struct sigaction sa = {};
        sa.sa_handler = Report;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &sa, nullptr);
    }
} setup;

}  // namespace

extern "C" {

void* malloc(size_t n) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    callocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    reallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

void free(void* p) {
    if (p) frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

}  // extern "C"
