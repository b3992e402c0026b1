// The process helper of the tests and benchmarks gives the same answers from /proc and
// from ps(1), the path of systems that do not mount /proc; checked on real children.
#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "util/platform.h"

namespace {

class Sources : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            if (!support::process_detail::HaveProc()) GTEST_SKIP() << "no /proc here";
        } else {
            support::process_detail::UsePsOnly() = true;
            if (support::process_detail::PsLines("-o stat= -p " + std::to_string(getpid())).empty())
                GTEST_SKIP() << "no ps here";
        }
    }
    void TearDown() override { support::process_detail::UsePsOnly() = false; }
};

// A child that runs marker's sleep (or spins) until killed.
pid_t Child(const char* marker, bool spin) {
    pid_t pid = fork();
    if (pid == 0) {
        if (spin) {
            for (volatile unsigned long i = 0;; i++) {}
        }
        execl("/bin/sh", "sh", "-c", "exec sleep 60", marker, (char*)nullptr);
        _exit(127);
    }
    return pid;
}

TEST_P(Sources, StatesOfAChildFromStartToReaped) {
    const std::string marker = "zib-process-support-" + std::to_string(getpid());
    const int children = support::ChildProcesses(getpid());
    pid_t sleeper = Child(marker.c_str(), false);
    ASSERT_GT(sleeper, 0);
    bool running = false;
    for (int i = 0; i < 500 && !running; i++) {
        char s = support::ProcessState(sleeper);
        running = s == 'S' || s == 'R' || s == 'I';
        if (!running) PlatformSleepMs(10);
    }
    EXPECT_TRUE(running);
    EXPECT_TRUE(support::ProcessAlive(sleeper));
    EXPECT_EQ(support::ChildProcesses(getpid()), children + 1);

    ASSERT_EQ(kill(sleeper, SIGKILL), 0);
    bool zombie = false;
    for (int i = 0; i < 500 && !zombie; i++) {
        zombie = support::ProcessState(sleeper) == 'Z';
        if (!zombie) PlatformSleepMs(10);
    }
    EXPECT_TRUE(zombie) << "an ended child not yet waited for";
    EXPECT_FALSE(support::ProcessAlive(sleeper));
    EXPECT_EQ(support::ChildProcesses(getpid()), children + 1) << "a zombie is still a child";
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(support::ChildProcesses(getpid()), children);
    EXPECT_EQ(support::ProcessState(sleeper), '\0');
    EXPECT_FALSE(support::ProcessAlive(sleeper));
}

TEST_P(Sources, FindsProcessesByArgument) {
    const std::string marker = "zib-marker-" + std::to_string(getpid()) + (GetParam() ? "p" : "s");
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so the shell's sleep goes with it.
        setpgid(0, 0);
        // Two commands, so the shell stays and keeps the marker (its $0) in its arguments.
        execl("/bin/sh", "sh", "-c", "sleep 60; exit 0", marker.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    std::vector<pid_t> found;
    for (int i = 0; i < 500 && found.empty(); i++) {
        found = support::ProcessesWithArgument(marker);
        if (found.empty()) PlatformSleepMs(10);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], pid);
    EXPECT_TRUE(support::ProcessesWithArgument(marker).empty());
}

TEST_P(Sources, CpuTimeOfABusyChild) {
    pid_t spinner = Child("spin", true);
    ASSERT_GT(spinner, 0);
    double resolution = 0;
    double used = 0;
    // Until the child has used more than one unit of the source's clock.
    for (int i = 0; i < 1000; i++) {
        used = support::ProcessCpuSeconds(spinner, false, &resolution);
        if (used < 0 || (resolution > 0 && used >= resolution)) break;
        PlatformSleepMs(10);
    }
    double withChildren = support::ProcessCpuSeconds(getpid(), true);
    kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
    ASSERT_GT(resolution, 0);
    EXPECT_GE(used, resolution);
    EXPECT_GE(withChildren, used) << "the parent's figure includes its child";
    EXPECT_EQ(support::ProcessCpuSeconds(spinner), -1) << "a reaped child has no figure";
}

INSTANTIATE_TEST_SUITE_P(ProcessHelper, Sources, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "proc" : "ps");
                         });

// Threads and resident memory of this process follow what it starts and touches.
TEST_P(Sources, ThreadsAndResidentMemoryOfThisProcess) {
    const pid_t self = getpid();
    // A sanitizer's runtime starts a helper thread of its own with the process's first
    // thread: one thread started and joined first, so that the count below sees only ours.
    std::thread([] {}).join();
    // A joined thread may still be counted for a moment (under an emulator, whose own thread
    // outlives the join): the fewest of the counts over 200 ms.
    long threads = support::ThreadCount(self);
    support::WaitUntil(
        [&] {
            threads = std::min(threads, support::ThreadCount(self));
            return false;
        },
        200);
    const long resident = support::ResidentKiB(self);
    ASSERT_GE(threads, 1);
    ASSERT_GT(resident, 0);

    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> extra;
    for (int i = 0; i < 3; i++)
        extra.emplace_back([&] {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return go; });
        });
    EXPECT_EQ(support::ThreadCount(self), threads + 3);
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : extra) t.join();

    // 64 MiB written page by page is resident until freed. The writes are volatile: clang
    // may otherwise drop a block that nothing reads, and its allocation with it.
    std::vector<char> block(64u << 20);
    volatile char* const pages = block.data();
    for (size_t i = 0; i < block.size(); i += 4096) pages[i] = 1;
    EXPECT_GE(support::ResidentKiB(self), resident + 60 * 1024);
    EXPECT_EQ(support::ThreadCount(-1), -1);
    EXPECT_EQ(support::ResidentKiB(-1), -1);
}

TEST(ProcessHelper, PsTimeColumn) {
    struct Case {
        const char* text;
        double seconds, resolution;
    };
    const Case cases[] = {
        {"00:00:07", 7, 1},     {"01:02:03", 3723, 1}, {"2-00:00:01", 172801, 1},
        {"0:01.50", 1.5, 0.01}, {"12:34", 754, 1},     {"", -1, 0},
        {"1:x", -1, 0},
    };
    for (const Case& c : cases) {
        double unit = 0;
        EXPECT_DOUBLE_EQ(support::process_detail::PsTimeSeconds(c.text, &unit), c.seconds)
            << c.text;
        if (c.seconds >= 0) {
            EXPECT_DOUBLE_EQ(unit, c.resolution) << c.text;
        }
    }
}

}  // namespace
