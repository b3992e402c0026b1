// What a command finds when the runner starts it: descriptors 0-3 as given and none of this
// process's others, no signal blocked or left to a handler, a session and process group of its
// own, its working folder and the environment; and the failures of starting it (the PATH
// search, the shell for a file without "#!", a working folder that cannot be entered) told
// with the same texts however the child is started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/tempdir.h"
#include "util/runner.h"

namespace {

std::string S(const String& s) { return std::string(s.Data(), (size_t)s.Length()); }

using support::ReadFile;

void Caught(int) {}

class RunnerChild : public ::testing::Test {
protected:
    void SetUp() override {
        dir = temp.Path();
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.c_str(), real), nullptr);
        realDir = real;
        ASSERT_EQ(mkdir(P("sub").c_str(), 0700), 0);
    }
    std::string P(const std::string& name) const { return dir + "/" + name; }

    void Write(const std::string& name, const std::string& text, mode_t mode) {
        std::ofstream(P(name)) << text;
        ASSERT_EQ(chmod(P(name).c_str(), mode), 0);
    }

    support::TempDir temp;
    std::string dir, realDir;
};

// Puts a copy of fd at descriptor `at` of this process for a while, and what was there back.
class TPlaced {
public:
    TPlaced(int fd, int at) : at_(at) {
        if (fcntl(at, F_GETFD) >= 0) saved_ = fcntl(at, F_DUPFD_CLOEXEC, 10);
        ok_ = dup2(fd, at) == at;
    }
    ~TPlaced() {
        if (saved_ >= 0) {
            dup2(saved_, at_);
            close(saved_);
        } else {
            close(at_);
        }
    }
    bool Ok() const { return ok_; }

private:
    int at_;
    int saved_ = -1;
    bool ok_ = false;
};

// The process state a command must not inherit: descriptors open without close-on-exec, low
// and high, signals ignored, caught and blocked in the starting thread.
class TAgentLikeState {
public:
    explicit TAgentLikeState(const std::string& file) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        struct rlimit rl;
        int high = 1000;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            high = rl.rlim_cur - 1 < 65000 ? static_cast<int>(rl.rlim_cur - 1) : 65000;
        low_ = fcntl(fd, F_DUPFD, 4);
        high_ = fcntl(fd, F_DUPFD, high);
        close(fd);

        struct sigaction ign, handler;
        std::memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        std::memset(&handler, 0, sizeof handler);
        handler.sa_handler = Caught;
        sigaction(SIGPIPE, &ign, &old_[0]);
        sigaction(SIGUSR1, &ign, &old_[1]);
        sigaction(SIGHUP, &handler, &old_[2]);
        sigaction(SIGTERM, &handler, &old_[3]);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        sigaddset(&block, SIGCHLD);
        sigaddset(&block, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    }
    ~TAgentLikeState() {
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        const int sigs[4] = {SIGPIPE, SIGUSR1, SIGHUP, SIGTERM};
        for (int i = 0; i < 4; ++i) sigaction(sigs[i], &old_[i], nullptr);
        close(low_);
        close(high_);
    }
    bool Ok() const { return low_ > 3 && high_ > low_; }
    int Low() const { return low_; }
    int High() const { return high_; }

private:
    int low_ = -1, high_ = -1;
    struct sigaction old_[4];
    sigset_t oldMask_;
};

TEST_F(RunnerChild, SeesOnlyWhatItIsGiven) {
    TAgentLikeState agent(P("leak"));
    ASSERT_TRUE(agent.Ok());
    ASSERT_EQ(fcntl(agent.Low(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(setenv("ZIB_PROBE_VALUE", "from-agent", 1), 0);
    Write("in", "input\n", 0600);

    struct Case {
        const char* name;
        int outAt;  // the output file's descriptor is placed here first (-1: anywhere above 3)
        bool errToOut;
        bool giveThree;
        bool input;
        const char* fds;
    } cases[] = {
        {"plain", -1, false, false, true, "0 1 2"},
        {"descriptor 3 given", -1, false, true, false, "0 1 2 3"},
        // Sources among 0-3 must not be overwritten before their own turn.
        {"output from this process's 3", 3, false, false, false, "0 1 2"},
        {"output and error from this process's 0", 0, true, false, false, "0 1 2"},
        {"output from this process's 2", 2, true, false, true, "0 1 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out = open(P("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(P("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int three = open(P("three").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open(P("in").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(out >= 0 && err >= 0 && three >= 0 && in >= 0);
        int outFd = out;
        {
            // This process's own descriptor (standard error too) is the file meanwhile.
            std::optional<TPlaced> placed;
            if (c.outAt >= 0) {
                placed.emplace(out, c.outAt);
                ASSERT_TRUE(placed->Ok());
                outFd = c.outAt;
            }
            TChildStreams streams;
            streams.fd[0] = c.input ? in : -1;
            streams.fd[1] = outFd;
            streams.fd[2] = c.errToOut ? outFd : err;
            streams.fd[3] = c.giveThree ? three : -1;
            const char* argv[] = {ZIB_CHILD_PROBE, nullptr};
            int code = -1;
            String error;
            TRunOutcome outcome = roCannotKill;
            int result = RunCommand(argv, P("sub").c_str(), streams, 5000, code, error, &outcome);
            ASSERT_EQ(result, 1) << S(error);
            EXPECT_EQ(outcome, roExited);
            EXPECT_EQ(code, 0);
        }
        close(out);
        close(err);
        close(three);
        close(in);
        std::string report = std::string("fds ") + c.fds +
                             "\nblocked\nnot default\nleader session group\ncwd " + realDir +
                             "/sub\nstdin " + (c.input ? "data" : "empty") + "\nvalue from-agent\n";
        EXPECT_EQ(ReadFile(P("out")), c.errToOut ? report + "err\n" : report);
        EXPECT_EQ(ReadFile(P("err")), c.errToOut ? "" : "err\n");
        EXPECT_EQ(ReadFile(P("three")), c.giveThree ? "three\n" : "");
    }
    unsetenv("ZIB_PROBE_VALUE");
}

TEST_F(RunnerChild, StartFailuresAreToldAsBefore) {
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    for (const char* d : {"bin1", "bin2", "bin3"}) ASSERT_EQ(mkdir(P(d).c_str(), 0700), 0);
    Write("bin1/tool", "#!/bin/sh\necho bin1\n", 0600);  // not executable: passed over
    Write("bin2/tool", "#!/bin/sh\necho bin2 \"$0\"\n", 0700);
    Write("bin1/plain", "echo plain \"$0\" \"$1\"\n", 0700);  // no "#!": run by /bin/sh
    Write("bin3/only", "#!/bin/sh\necho only\n", 0600);
    Write("sub/local", "#!/bin/sh\necho local\n", 0700);
    Write("afile", "", 0600);

    const char* oldPath = getenv("PATH");
    std::string savedPath = oldPath != nullptr ? oldPath : "";
    // An empty element is the working folder, as for execvp.
    std::string path = P("missing") + ":" + P("afile") + ":" + P("bin1") + ":" + P("bin2") + ":" +
                       P("bin3") + "::/bin:/usr/bin";
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);

    struct Case {
        std::string line;
        std::string workDir;  // "-": none
        int timeout;
        int result;
        TRunOutcome outcome;
        std::string error;
        std::string out;
    } cases[] = {
        {"tool", "-", 5000, 1, roExited, "", "bin2 " + P("bin2/tool") + "\n"},
        {"only", "-", 5000, 0, roExecFailed, "exec error: Permission denied", ""},
        {"plain arg", "-", 5000, 1, roExited, "", "plain " + P("bin1/plain") + " arg\n"},
        {dir, "-", 5000, 0, roExecFailed, "exec error: Permission denied", ""},
        {dir + "/", "-", 5000, 0, roExecFailed, "exec error: Permission denied", ""},
        {"./local", P("sub"), 5000, 1, roExited, "", "local\n"},
        {"local", P("sub"), 5000, 1, roExited, "", "local\n"},
        {"local", "-", 5000, 0, roExecFailed, "exec error: No such file or directory", ""},
        {"zib-none", P("sub"), 5000, 0, roExecFailed, "exec error: No such file or directory", ""},
        {"zib-none", P("sub"), -1, 0, roExecFailed, "exec error", ""},
        {"true", P("afile"), 5000, 0, roWorkDirFailed, "working directory error: Not a directory",
         ""},
        {"true", P("nodir"), -1, 0, roWorkDirFailed,
         "working directory error: No such file or directory", ""},
        {"true", "", 5000, 0, roWorkDirFailed, "working directory error: No such file or directory",
         ""},
    };
    for (const Case& c : cases) {
        int code = -1;
        String error;
        TRunOutcome outcome = roCannotKill;
        const char* workDir = c.workDir == "-" ? nullptr : c.workDir.c_str();
        int result = SystemEx2(c.line.c_str(), workDir, nullptr, P("out").c_str(), P("out").c_str(),
                               c.timeout, code, error, &outcome);
        EXPECT_EQ(result, c.result) << c.line << " in " << c.workDir;
        EXPECT_EQ(outcome, c.outcome) << c.line << " in " << c.workDir;
        EXPECT_EQ(S(error), c.error) << c.line << " in " << c.workDir;
        EXPECT_EQ(ReadFile(P("out")), c.out) << c.line << " in " << c.workDir;
        unlink(P("out").c_str());
    }
    setenv("PATH", savedPath.c_str(), 1);

    // A child that failed to start is reaped with the failure, never left as a zombie.
    EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);
}

}  // namespace
