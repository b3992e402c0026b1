// The log lock is held only for bookkeeping: while a thread holds it, that thread neither
// allocates nor frees memory nor makes a system call that may wait (open, write, close, a
// file lookup, poll, a send). Seen from inside: this program replaces the C library's
// allocator and those calls with watchers that count what happens under the lock.
#include <gtest/gtest.h>

// The GNU C library's replaceable allocator, its RTLD_NEXT and the mutex's owner field; a
// strict POSIX build has none of them.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/globals.h"
#include "support/tempdir.h"
#include "util/platform.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

std::atomic<int> watching{0};
std::atomic<int> underLock{0};
std::atomic<const char*> firstCall{nullptr};

// glibc keeps the owner's thread id in the mutex.
bool HeldHere() {
    return watching.load(std::memory_order_relaxed) &&
           showmutex.__data.__owner == static_cast<int>(syscall(SYS_gettid));
}

void Note(const char* what) {
    if (!HeldHere()) return;
    underLock++;
    const char* none = nullptr;
    firstCall.compare_exchange_strong(none, what);
}

template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    Note("malloc");
    return __libc_malloc(n);
}
void free(void* p) {
    if (p) Note("free");
    __libc_free(p);
}
void* calloc(size_t n, size_t m) {
    Note("calloc");
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    Note("realloc");
    return __libc_realloc(p, n);
}

// (Under 64-bit file offsets the headers name this open64, as they do for the callers.)
int open(const char* path, int flags, ...) {
    Note("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, unsigned));
    va_end(ap);
    static auto next = Next<int (*)(const char*, int, ...)>("open");
    return next(path, flags, mode);
}
ssize_t write(int fd, const void* p, size_t n) {
    Note("write");
    static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return next(fd, p, n);
}
int close(int fd) {
    Note("close");
    static auto next = Next<int (*)(int)>("close");
    return next(fd);
}
int lstat(const char* path, struct stat* st) {
    Note("lstat");
    static auto next = Next<int (*)(const char*, struct stat*)>("lstat");
    return next(path, st);
}
int stat(const char* path, struct stat* st) {
    Note("stat");
    static auto next = Next<int (*)(const char*, struct stat*)>("stat");
    return next(path, st);
}
int fstat(int fd, struct stat* st) {
    Note("fstat");
    static auto next = Next<int (*)(int, struct stat*)>("fstat");
    return next(fd, st);
}
int poll(struct pollfd* fds, nfds_t n, int timeout) {
    Note("poll");
    static auto next = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    return next(fds, n, timeout);
}
ssize_t sendto(int fd, const void* p, size_t n, int flags, const struct sockaddr* to,
               socklen_t toLen) {
    Note("sendto");
    static auto next =
        Next<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>(
            "sendto");
    return next(fd, p, n, flags, to, toLen);
}

}  // extern "C"

namespace {

void Configure(const std::string& dir, const char* okLog) {
    String msg;
    const std::string cfg = dir + "/zib.cfg";
    ZIBSettings.Change(
        [&](TZIBSettings& s) {
            s = TZIBSettings();
            snprintf(s.configFile, sizeof s.configFile, "%s", cfg.c_str());
            s.interactive = 1;
            s.verbose = 1;
            s.logSuccess = 1;
            s.logFails = 1;
            s.okLogFile = okLog;
            s.badLogFile = "bad.log";
            s.verboseLogFile = "verbose.log";
            s.logSystem = 1;
            s.logSocket = (dir + "/nobody-listens").c_str();
        },
        0, msg);
}

TEST(LogLockTest, NothingAllocatesOrWaitsUnderTheLogLock) {
    support::TempDir dir;
    Configure(dir.Path(), "ok.log");
    const int stdoutCopy = dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    dup2(devNull, 1);  // the console lines go nowhere, but they are written

    watching = 1;
    // Lines from many threads at once: opens racing for the same file, handles shared.
    std::vector<std::thread> pool;
    for (int t = 0; t < 6; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                showmessage("thread %d line %d %s\n", LOCAL, i % 2 ? mtOk : mtBad, 1, t, i,
                            "peer \"text\"\r\n");
        });
    for (auto& p : pool) p.join();
    // A rotation, a log that cannot be written (reported), another name, the direct writer.
    rename(dir.File("ok.log").c_str(), dir.File("ok.log.1").c_str());
    PlatformSleepMs(1100);
    showmessage("after the rotation\n", LOCAL, mtOk, 0);
    mkdir(dir.File("blocked.log").c_str(), 0700);
    Configure(dir.Path(), "blocked.log");
    showmessage("to a folder\n", LOCAL, mtOk, 0);
    Configure(dir.Path(), "ok.log");
    showmessage("back\n", LOCAL, mtOk, 0);
    writelog(String("direct.log"), "direct\n");
    watching = 0;

    dup2(stdoutCopy, 1);
    ::close(stdoutCopy);
    ::close(devNull);
    const char* first = firstCall.load();
    EXPECT_EQ(underLock.load(), 0) << "first under the log lock: " << (first ? first : "");

    // The watch sees what it should: a call made while holding the lock is counted.
    const int before = underLock.load();
    watching = 1;
    pthread_mutex_lock(&showmutex);
    void* p = malloc(16);
    pthread_mutex_unlock(&showmutex);
    watching = 0;
    free(p);
    EXPECT_EQ(underLock.load() - before, 1);
}

}  // namespace

#else

TEST(LogLockTest, NothingAllocatesOrWaitsUnderTheLogLock) {
    GTEST_SKIP() << "the allocator can be watched only with the GNU C library's extensions";
}

#endif
