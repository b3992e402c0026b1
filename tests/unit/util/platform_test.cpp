// The platform layer through the real system: descriptors a child would inherit, writes to
// a gone peer, interrupted sleeps, real processor faults, processor features, thread stacks
// and names, error texts and file system space. The same tests run on the build that uses
// only the plain POSIX paths, so each fallback is checked as well.
#include "util/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool CloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A loopback listener with one pending connection.
struct PendingConnection {
    Fd listener, client;
    PendingConnection() {
        listener.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(listener.fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(listener.fd, 4) != 0 ||
            getsockname(listener.fd, (sockaddr*)&a, &len) != 0)
            return;
        client.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client.fd, (sockaddr*)&a, sizeof(a)) != 0) {
            close(client.fd);
            client.fd = -1;
        }
    }
};

TEST(PlatformDescriptors, ChildProcessesInheritNone) {
    // Accepted blocking or not as asked, close-on-exec either way.
    for (int nonBlocking : {0, 1}) {
        PendingConnection c;
        ASSERT_GE(c.client.fd, 0);
        sockaddr_in peer;
        socklen_t len = sizeof(peer);
        Fd accepted(PlatformAccept(c.listener.fd, (sockaddr*)&peer, &len, nonBlocking));
        ASSERT_GE(accepted.fd, 0) << strerror(errno);
        EXPECT_TRUE(CloseOnExec(accepted.fd)) << "accepted socket";
        EXPECT_EQ((fcntl(accepted.fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking != 0);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        Fd s(PlatformSocket(AF_INET, type, 0));
        ASSERT_GE(s.fd, 0) << strerror(errno);
        EXPECT_TRUE(CloseOnExec(s.fd)) << "socket type " << type;
        EXPECT_EQ(PlatformSocketNoSigPipe(s.fd), 1);
    }
    int fds[2];
    ASSERT_EQ(PlatformPipe(fds), 0) << strerror(errno);
    Fd r(fds[0]), w(fds[1]);
    EXPECT_TRUE(CloseOnExec(r.fd) && CloseOnExec(w.fd));
}

TEST(PlatformDescriptors, AcceptFailureKeepsErrno) {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));  // never listening
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    errno = 0;
    EXPECT_EQ(PlatformAccept(s.fd, (sockaddr*)&peer, &len), -1);
    EXPECT_EQ(errno, EINVAL);
}

// With SIGPIPE at its default action a raised signal would end this test program.
TEST(PlatformSend, WriteToAGonePeerFailsWithoutSignal) {
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    const std::vector<std::pair<const char*, std::function<ssize_t(int)>>> cases = {
        {"send", [](int fd) { return PlatformSend(fd, "abc", 3, 0); }},
        {"sendto", [](int fd) { return PlatformSendTo(fd, "abc", 3, 0, nullptr, 0); }},
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Fd mine(sv[0]);
        close(sv[1]);
        sigset_t maskBefore, maskAfter, pending;
        pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
        errno = 0;
        EXPECT_EQ(c.second(mine.fd), -1) << c.first;
        EXPECT_EQ(errno, EPIPE) << c.first;
        pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
        EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE)) << c.first;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << c.first << ": SIGPIPE left pending";
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(PlatformSend, DataArrives) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    ASSERT_EQ(PlatformSend(a.fd, "hello", 5, 0), 5);
    char buf[8];
    ASSERT_EQ(recv(b.fd, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions++; }

// nanosleep returns early on a signal; the sleep must still last the whole time.
TEST(PlatformSleep, SignalsDoNotShortenIt) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = CountInterruption;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: every signal interrupts the sleep
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    interruptions = 0;
    std::atomic<bool> done{false};
    const pthread_t sleeper = pthread_self();
    std::thread sender([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    PlatformSleepMs(300);
    const auto slept = std::chrono::steady_clock::now() - start;
    const int seen = interruptions;
    done = true;
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_GT(seen, 0) << "no signal reached the sleep";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 300);
}

TEST(PlatformFault, SentSignalsAreNoFaults) {
    struct Case {
        int signo, code, fault;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 1}, {SIGSEGV, SEGV_ACCERR, 1},
        {SIGBUS, BUS_ADRALN, 1},   {SIGBUS, BUS_ADRERR, 1},
        {SIGBUS, BUS_OBJERR, 1},   {SIGSEGV, SI_USER, 0},
        {SIGSEGV, SI_QUEUE, 0},    {SIGBUS, SI_USER, 0},
        {SIGSEGV, 32767, 0},       // "no information" on NetBSD: a positive code that is no fault
        {SIGILL, SEGV_MAPERR, 0},  // a code counts only with its own signal
    };
    for (const Case& c : cases) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = c.signo;
        info.si_code = c.code;
        EXPECT_EQ(PlatformIsHardwareFault(&info), c.fault) << c.signo << "/" << c.code;
    }
    EXPECT_EQ(PlatformIsHardwareFault(nullptr), 0);
}

// Each fault really happens, in a child process, under a handler that reports what the
// layer made of the system's own siginfo through the exit status (1 fault, 2 not).
void ReportFault(int, siginfo_t* info, void*) { _exit(PlatformIsHardwareFault(info) ? 1 : 2); }

int ChildVerdict(const std::function<void()>& act) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = ReportFault;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
        act();
        _exit(3);  // no signal came
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct TempFile {
    Fd file;
    explicit TempFile(off_t size) {
        char name[] = "/tmp/zib-platform-XXXXXX";
        file.fd = mkstemp(name);
        if (file.fd >= 0) {
            unlink(name);
            if (ftruncate(file.fd, size) != 0) {
                close(file.fd);
                file.fd = -1;
            }
        }
    }
};

// Reads the first byte of fd mapped with prot.
void ReadMapped(int fd, int prot, long page) {
    void* p = mmap(nullptr, static_cast<size_t>(page), prot, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) (void)*static_cast<volatile char*>(p);
}

TEST(PlatformFault, RealFaultsAndSentSignalsAreTold) {
    const long page = sysconf(_SC_PAGESIZE);
    TempFile onePage(page), empty(0);
    ASSERT_GE(onePage.file.fd, 0);
    ASSERT_GE(empty.file.fd, 0);
    const std::vector<std::pair<const char*, std::function<void()>>> faults = {
        {"forbidden page", [&] { ReadMapped(onePage.file.fd, PROT_NONE, page); }},
        {"beyond the end of a mapped file", [&] { ReadMapped(empty.file.fd, PROT_READ, page); }},
    };
    for (const auto& f : faults) EXPECT_EQ(ChildVerdict(f.second), 1) << f.first;
    EXPECT_EQ(ChildVerdict([] { kill(getpid(), SIGSEGV); }), 2) << "kill";
    EXPECT_EQ(ChildVerdict([] { raise(SIGBUS); }), 2) << "raise";
}

void* Touch(void* arg) {
    // Uses some of the stack, so a size the system rounds badly shows up as a fault.
    volatile char buf[8192];
    buf[0] = 1;
    buf[sizeof(buf) - 1] = 2;
    *static_cast<int*>(arg) = buf[0] + buf[sizeof(buf) - 1];
    return nullptr;
}

TEST(PlatformThread, StackSizesTheSystemTakes) {
    const long page = sysconf(_SC_PAGESIZE);
    for (size_t wanted : {size_t(1), size_t(16 * 1024 + 1), size_t(512 * 1024), size_t(3 << 20)}) {
        size_t size = PlatformThreadStackSize(wanted);
        EXPECT_GE(size, wanted);
        EXPECT_GE(size, size_t(16 * 1024)) << "below any system's minimum";
        EXPECT_EQ(size % size_t(page), 0u) << wanted;
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        EXPECT_EQ(pthread_attr_setstacksize(&attr, size), 0) << wanted;
        pthread_t t;
        int result = 0;
        ASSERT_EQ(pthread_create(&t, &attr, Touch, &result), 0) << wanted;
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(result, 3);
    }
}

TEST(PlatformThread, LongNamesAreCutNotRefused) {
    std::thread t([] {
        EXPECT_NE(PlatformSetThreadName("a-thread-name-longer-than-any-system-keeps"), 0);
        EXPECT_NE(PlatformSetThreadName("short"), 0);
        EXPECT_EQ(PlatformSetThreadName(nullptr), 0);
    });
    t.join();
}

// The processor's features as the kernel lists them (the "flags" line of /proc/cpuinfo, where
// that file exists): a layer that said no on every machine would slow each checksum down, one
// that said yes on an old processor would crash it.
TEST(PlatformCpu, CarrylessMultiplyAsTheKernelLists) {
#if defined(__x86_64__) || defined(__i386__)
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (!f) GTEST_SKIP() << "no /proc/cpuinfo to compare with";
    std::string flags;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "flags", 5) == 0) {
            flags = std::string(" ") + (strchr(line, ':') ? strchr(line, ':') + 1 : "") + " ";
            break;
        }
    }
    fclose(f);
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    for (char& c : flags)
        if (c == '\t' || c == '\n') c = ' ';
    const bool listed =
        flags.find(" pclmulqdq ") != std::string::npos && flags.find(" sse2 ") != std::string::npos;
    EXPECT_EQ(PlatformCpuHasCarrylessMultiply(), listed ? 1 : 0) << flags;
#else
    EXPECT_EQ(PlatformCpuHasCarrylessMultiply(), 0);
#endif
}

TEST(PlatformErrorText, SystemTextsCutToFit) {
    char buf[128];
    EXPECT_STREQ(PlatformErrorText(ENOENT, buf, sizeof(buf)), strerror(ENOENT));
    char small[6];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(std::string(PlatformErrorText(ECONNREFUSED, small, sizeof(small))),
              std::string(strerror(ECONNREFUSED)).substr(0, 5));
    EXPECT_NE(std::string(PlatformErrorText(123456, buf, sizeof(buf))), "");
    EXPECT_EQ(PlatformErrorText(ENOENT, buf, 0), buf);  // no room: nothing written
}

// Folded where the processor can, whole 16-byte blocks only; never below 64 bytes.
TEST(PlatformCpu, ChecksumFoldConsumesWholeBlocks) {
    std::vector<unsigned char> data(1000, 0x5a);
    unsigned char rest[16];
    for (size_t n : {0, 63, 64, 79, 80, 1000}) {
        size_t used = 12345;
        const int folded = PlatformCrc32Fold(0xFFFFFFFFu, data.data(), n, rest, &used);
        if (n < 64) {
            EXPECT_EQ(folded, 0) << n;
            EXPECT_EQ(used, 12345u) << n;
            continue;
        }
        EXPECT_EQ(folded, PlatformCpuHasCarrylessMultiply()) << n;
        if (folded) {
            EXPECT_GE(used, 64u);
            EXPECT_LE(used, n);
            EXPECT_EQ(used % 16, 0u);
            EXPECT_LT(n - used, 16u) << n;
        }
    }
}

// A timed wait ends by the deadline of the monotonic clock: on the time of day's clock the
// same deadline lies decades in the past and the wait would end at once.
TEST(PlatformClock, CondWaitsOnTheMonotonicClock) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    ASSERT_EQ(PlatformCondInitMonotonic(&c), 0);
    timespec deadline;
    PlatformMonotonicNow(deadline);
    deadline.tv_nsec += 200 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int64_t wantMs =
        static_cast<int64_t>(deadline.tv_sec) * 1000 + deadline.tv_nsec / 1000000;
    pthread_mutex_lock(&m);
    int rc = 0;
    while (rc != ETIMEDOUT) rc = pthread_cond_timedwait(&c, &m, &deadline);
    pthread_mutex_unlock(&m);
    EXPECT_GE(PlatformMonotonicMs(), wantMs);
    pthread_cond_destroy(&c);
}

// The highest signal is one the system takes, and the next is none.
TEST(PlatformProcess, HighestSignalIsTheLastOne) {
    const int highest = PlatformHighestSignal();
    EXPECT_GE(highest, SIGTERM);
    EXPECT_GE(highest, SIGUSR2);
    struct sigaction old;
    EXPECT_EQ(sigaction(highest, nullptr, &old), 0) << highest;
    errno = 0;
    EXPECT_EQ(sigaction(highest + 1, nullptr, &old), -1) << highest + 1;
    EXPECT_EQ(errno, EINVAL);
}

// In a child, so that this process keeps its limits: a lowered soft limit goes back up to the
// hard one, and the answer is what is in force, cut to the most asked for.
TEST(PlatformProcess, DescriptorLimitRaisedToTheHardOne) {
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit low = rl;
        low.rlim_cur = 200;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
        if (PlatformRaiseDescriptorLimit(201) != 201) _exit(11);
        rlimit now;
        if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur <= 200) _exit(12);
        const long got = PlatformRaiseDescriptorLimit(1L << 30);
        if (now.rlim_cur != RLIM_INFINITY && got != static_cast<long>(now.rlim_cur)) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The figures agree with an independent reader of the same system call, POSIX df.
TEST(PlatformFreeSpace, AgreesWithDf) {
    double total = -1, freeBytes = -1, avail = -1;
    ASSERT_EQ(PlatformFreeSpace("/tmp", total, freeBytes, avail), 1) << strerror(errno);
    EXPECT_GT(total, 0);
    EXPECT_LE(freeBytes, total);
    EXPECT_LE(avail, freeBytes);
    EXPECT_GE(avail, 0);

    FILE* df = popen("df -Pk /tmp 2>/dev/null", "r");
    if (!df) GTEST_SKIP() << "no df";
    char line[512];
    double dfTotalKiB = -1;
    if (fgets(line, sizeof(line), df) && fgets(line, sizeof(line), df)) {
        char fs[256];
        if (sscanf(line, "%255s %lf", fs, &dfTotalKiB) != 2) dfTotalKiB = -1;
    }
    pclose(df);
    if (dfTotalKiB < 0) GTEST_SKIP() << "df gave no figures";
    EXPECT_NEAR(total / 1024, dfTotalKiB, 1.0);
}

TEST(PlatformFreeSpace, MissingPathKeepsTheValues) {
    double total = 7, freeBytes = 7, avail = 7;
    errno = 0;
    EXPECT_EQ(PlatformFreeSpace("/no/such/zib/path", total, freeBytes, avail), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(PlatformFreeSpace(nullptr, total, freeBytes, avail), 0);
    EXPECT_EQ(total + freeBytes + avail, 21);
}

}  // namespace
