// The command runner with real child processes: splitting, exit statuses, exec errors, time
// limits, streams, working directory, what a child inherits, and concurrent runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "util/runner.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string S(const String& s) { return std::string(s.Data(), (size_t)s.Length()); }

using support::ReadFile;

// Waits until pid is gone; with reaped set, until it no longer exists even as a zombie (for
// a child of this process, only a wait removes it).
bool WaitGone(pid_t pid, int ms, bool reaped = false) {
    auto gone = [&] {
        return reaped ? kill(pid, 0) != 0 && errno == ESRCH : !support::ProcessAlive(pid);
    };
    for (int waited = 0; waited < ms; waited += 10) {
        if (gone()) return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return gone();
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zib-runner-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char* t = getenv("TMPDIR");
        hadTmpdir = t != nullptr;
        if (t) oldTmpdir = t;
        // An exec-error report through a file would show up here.
        setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (hadTmpdir) setenv("TMPDIR", oldTmpdir.c_str(), 1);
        else unsetenv("TMPDIR");
        nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string P(const std::string& name) const { return dir + "/" + name; }

    // Runs line with standard output and error in one file; returns the output.
    std::string Output(const std::string& line, int timeout, int& result, int& code,
                       std::string& error) {
        String err;
        code = -1;
        result = SystemEx2(line.c_str(), nullptr, nullptr, P("out").c_str(), P("out").c_str(),
                           timeout, code, err);
        error = S(err);
        return ReadFile(P("out"));
    }

    std::vector<std::string> Entries() const { return support::FilesIn(dir); }

    std::string dir;
    std::string oldTmpdir;
    bool hadTmpdir = false;
};

TEST_F(Runner, SplitsTheCommandLineItself) {
    const std::string big(1000, 'x');
    struct Case {
        std::string args;  // after "printf [%s] "
        std::string out;
    } cases[] = {
        {"'a b' zz", "[a b][zz]"},
        {"a\tb", "[a][b]"},
        {" \tb", "[\tb]"},        // a tab after a separator begins the argument
        {"'a b'zz", "[a b][z]"},  // the byte after the closing quote is skipped
        {"\"it's\" x", "[it's][x]"},
        {"'a b", "[a b]"},  // unterminated quote runs to the end
        {"'' x", "[][x]"},
        {"'$HOME' \"`id`\" ';' '\\n'", "[$HOME][`id`][;][\\n]"},  // nothing interpreted
        {"a    b", "[a][b]"},
        // "printf" 7 + "[%s]" 5 + 1001 = 1013 bytes: 11 more fit exactly, 12 do not.
        {big + " " + std::string(10, 'y'), "[" + big + "][" + std::string(10, 'y') + "]"},
        {big + " " + std::string(11, 'y') + " z", "[" + big + "]"},
    };
    for (const Case& c : cases) {
        int result, code;
        std::string error;
        std::string out = Output("printf [%s] " + c.args, 5000, result, code, error);
        EXPECT_EQ(result, 1) << c.args << ": " << error;
        EXPECT_EQ(code, 0) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }

    // 30 words: the command runs with its first 23 (printf, the format and 21 words).
    std::string line = "printf [%s]";
    for (int i = 1; i <= 28; ++i) line += " w" + std::to_string(i);
    std::string expected;
    for (int i = 1; i <= 21; ++i) expected += "[w" + std::to_string(i) + "]";
    int result, code;
    std::string error;
    EXPECT_EQ(Output(line, 5000, result, code, error), expected);
    EXPECT_EQ(result, 1);

    TCommandArgs args(("'" + std::string(1100, 'q') + "' x").c_str());
    EXPECT_EQ(args.Count(), 0);
    EXPECT_EQ(args.FirstTooLong(), 1);
}

TEST_F(Runner, ExitStatusesAndExecErrors) {
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    std::ofstream(P("noexec")) << "echo no\n";
    ASSERT_EQ(chmod(P("noexec").c_str(), 0600), 0);
    std::ofstream(P("noshebang")) << "echo from-sh \"$1\"\n";
    ASSERT_EQ(chmod(P("noshebang").c_str(), 0700), 0);
    struct Case {
        std::string line;
        int timeout;
        int result;
        int code;
        std::string error;
        std::string out;
    } cases[] = {
        {"/bin/sh -c 'exit 3'", 5000, 1, 3, "", ""},
        {"/bin/sh -c 'exit 255'", 5000, 1, 255, "", ""},  // a real 255 is no exec error
        {"/bin/sh -c 'exit 255'", 0, 1, 255, "", ""},
        {"/bin/sh -c 'exit 7'", -1, 1, 7, "", ""},  // ended within the second: its status
        {"true", 0, 1, 0, "", ""},                  // found along PATH
        {"zib-no-such-program-here", 5000, 0, -1, "exec error: No such file or directory", ""},
        {"zib-no-such-program-here", -1, 0, 0, "exec error", ""},
        {P("missing"), 0, 0, -1, "exec error: No such file or directory", ""},
        {P("noexec"), 5000, 0, -1, "exec error: Permission denied", ""},
        {P("noshebang") + " arg", 5000, 1, 0, "", "from-sh arg\n"},  // run by /bin/sh
        {"/bin/sh -c 'kill -9 $$'", 5000, 0, -1, "abnormal termination", ""},
        {"", 5000, 0, -1, "exec error: No such file or directory", ""},
    };
    for (const Case& c : cases) {
        int result, code;
        std::string error;
        std::string out = Output(c.line, c.timeout, result, code, error);
        EXPECT_EQ(result, c.result) << c.line << " / " << c.timeout;
        EXPECT_EQ(code, c.code) << c.line << " / " << c.timeout;
        EXPECT_EQ(error, c.error) << c.line << " / " << c.timeout;
        EXPECT_EQ(out, c.out) << c.line;
    }
    // Nothing but the test's own files is left in the temporary folder.
    std::vector<std::string> left = Entries();
    EXPECT_EQ(left.size(), 3u);
}

// Each way a run can end is told by name, the same whatever the text says; the texts stay
// what ExitStatusesAndExecErrors checks.
TEST_F(Runner, OutcomeNamesWhatBecameOfTheRun) {
    std::ofstream(P("noexec")) << "echo no\n";
    ASSERT_EQ(chmod(P("noexec").c_str(), 0600), 0);
    struct Case {
        std::string line;
        const char* workDir;
        const char* outPath;
        int timeout;
        int result;
        TRunOutcome outcome;
    } cases[] = {
        {"/bin/sh -c 'exit 3'", nullptr, nullptr, 5000, 1, roExited},
        {"/bin/sh -c 'exit 255'", nullptr, nullptr, 0, 1, roExited},
        {"/bin/sh -c 'kill -9 $$'", nullptr, nullptr, 5000, 0, roAbnormalEnd},
        {"/bin/sh -c 'sleep 30'", nullptr, nullptr, 200, 0, roAbnormalEnd},  // killed at its limit
        {"zib-no-such-program-here", nullptr, nullptr, 5000, 0, roExecFailed},
        {"zib-no-such-program-here", nullptr, nullptr, -1, 0, roExecFailed},
        {P("noexec"), nullptr, nullptr, 5000, 0, roExecFailed},
        {"", nullptr, nullptr, 5000, 0, roExecFailed},
        {std::string(RUNNER_AREA_SIZE + 10, 'x'), nullptr, nullptr, 5000, 0, roExecFailed},
        {"true", "/zib/no/such/folder", nullptr, 5000, 0, roWorkDirFailed},
        {"true", nullptr, "/zib/no/such/folder/out", 5000, 0, roNotStarted},
    };
    for (const Case& c : cases) {
        int code = -1;
        String error;
        TRunOutcome outcome = roCannotKill;  // a value no case expects
        const int result = SystemEx2(c.line.c_str(), c.workDir, nullptr, c.outPath, nullptr,
                                     c.timeout, code, error, &outcome);
        EXPECT_EQ(result, c.result) << c.line.substr(0, 40) << " / " << S(error);
        EXPECT_EQ(outcome, c.outcome) << c.line.substr(0, 40) << " / " << S(error);
    }

    std::string line = "/bin/sh -c 'echo $$ > " + P("pid") + "; exec sleep 30'";
    int code = -1;
    String error;
    TRunOutcome outcome = roExited;
    ASSERT_EQ(SystemEx(line.c_str(), nullptr, -1, code, error, &outcome), 1) << S(error);
    EXPECT_EQ(outcome, roLeftRunning);
    std::ifstream f(P("pid"));
    pid_t pid = 0;
    ASSERT_TRUE(f >> pid);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitGone(pid, 5000, true));
}

TEST_F(Runner, TimeLimitKillsTheCommandAndWhatItStarted) {
    // The shell records its own pid and that of a background child, then waits.
    std::string line =
        "/bin/sh -c 'echo $$ > " + P("pids") + "; sleep 30 & echo $! >> " + P("pids") + "; wait'";
    for (int timeout : {300, -5}) {
        unlink(P("pids").c_str());
        int code = -1;
        String error;
        int result = SystemEx(line.c_str(), nullptr, timeout, code, error);
        EXPECT_EQ(result, 0) << timeout;
        EXPECT_EQ(S(error), "abnormal termination") << timeout;
        EXPECT_EQ(code, -1);
        if (timeout > 0) {
            std::ifstream f(P("pids"));
            pid_t shell = 0, child = 0;
            ASSERT_TRUE(f >> shell >> child) << ReadFile(P("pids"));
            EXPECT_FALSE(support::ProcessAlive(shell));  // reaped before the call returned
            EXPECT_TRUE(WaitGone(child, 5000)) << "background child survived the kill";
        }
    }
}

TEST_F(Runner, WithoutLimitWaitsForTheEnd) {
    int code = -1;
    String error;
    EXPECT_EQ(SystemEx("/bin/sh -c 'sleep 0.3; exit 4'", nullptr, 0, code, error), 1);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(S(error), "");
}

TEST_F(Runner, MinusOneLeavesTheCommandRunningAndReapsItLater) {
    std::string line = "/bin/sh -c 'echo $$ > " + P("pid") + "; exec sleep 30'";
    int code = -1;
    String error;
    ASSERT_EQ(SystemEx(line.c_str(), nullptr, -1, code, error), 1) << S(error);
    EXPECT_EQ(code, 0);
    std::ifstream f(P("pid"));
    pid_t pid = 0;
    ASSERT_TRUE(f >> pid);
    ASSERT_TRUE(support::ProcessAlive(pid));
    // Once it ends, nobody but the runner can reap it: a zombie would still answer kill(0).
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitGone(pid, 5000, true)) << "left-running command was not reaped";
}

TEST_F(Runner, StreamsAndWorkingDirectory) {
    std::ofstream(P("in")) << "line one\nline two\n";
    int code = -1;
    String error;
    ASSERT_EQ(
        SystemEx2("cat", nullptr, P("in").c_str(), P("cat").c_str(), nullptr, 5000, code, error), 1)
        << S(error);
    EXPECT_EQ(ReadFile(P("cat")), "line one\nline two\n");

    // Output and error to one path keep their order; to two paths they stay apart.
    const char* both = "/bin/sh -c 'echo out1; echo err1 >&2; echo out2'";
    ASSERT_EQ(
        SystemEx2(both, nullptr, nullptr, P("oe").c_str(), P("oe").c_str(), 5000, code, error), 1);
    EXPECT_EQ(ReadFile(P("oe")), "out1\nerr1\nout2\n");
    ASSERT_EQ(SystemEx2(both, nullptr, nullptr, P("o").c_str(), P("e").c_str(), 5000, code, error),
              1);
    EXPECT_EQ(ReadFile(P("o")), "out1\nout2\n");
    EXPECT_EQ(ReadFile(P("e")), "err1\n");
    struct stat st;
    ASSERT_EQ(stat(P("o").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // The working directory changes in the child only.
    char before[PATH_MAX], real[PATH_MAX], after[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    mkdir(P("sub").c_str(), 0700);
    ASSERT_EQ(SystemEx2("/bin/sh -c 'pwd -P'", P("sub").c_str(), nullptr, P("pwd").c_str(), nullptr,
                        5000, code, error),
              1)
        << S(error);
    EXPECT_EQ(ReadFile(P("pwd")), std::string(real) + "/sub\n");
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);

    // A directory that cannot be entered starts nothing.
    std::string line = "/bin/sh -c 'touch " + P("ran") + "'";
    EXPECT_EQ(SystemEx(line.c_str(), P("nodir").c_str(), 5000, code, error), 0);
    EXPECT_EQ(S(error), "working directory error: No such file or directory");
    EXPECT_NE(access(P("ran").c_str(), F_OK), 0);

    EXPECT_EQ(
        SystemEx2("true", nullptr, P("nodir/in").c_str(), nullptr, nullptr, 5000, code, error), 0);
    EXPECT_EQ(S(error), "cannot open " + P("nodir/in") + ": No such file or directory");
}

TEST_F(Runner, ChildInheritsNoDescriptorsAndDefaultSignals) {
    // Descriptor 9 open in the agent without close-on-exec; descriptor 3 given on purpose.
    int leak = open(P("leak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leak, 0);
    ASSERT_EQ(dup2(leak, 9), 9);
    int three = open(P("three").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(three, 0);
    int out = open(P("fds").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    TChildStreams streams;
    streams.fd[1] = out;
    streams.fd[3] = three;
    const char* probe =
        "/bin/sh -c 'for f in 3 9; do if (: >&$f) 2>/dev/null; then echo $f open; "
        "else echo $f closed; fi; done; echo to-three >&3'";
    int code = -1;
    String error;
    ASSERT_EQ(RunCommandLine(probe, nullptr, streams, 5000, code, error), 1) << S(error);
    EXPECT_EQ(ReadFile(P("fds")), "3 open\n9 closed\n");
    EXPECT_EQ(ReadFile(P("three")), "to-three\n");
    close(9);
    close(leak);
    close(three);
    close(out);

    // An ignored signal and a blocked one both reach the command with their default action.
    struct sigaction ign, oldAction;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR1, &ign, &oldAction), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
    for (const char* line :
         {"/bin/sh -c 'kill -USR1 $$; exit 0'", "/bin/sh -c 'kill -USR2 $$; exit 0'"}) {
        EXPECT_EQ(SystemEx(line, nullptr, 5000, code, error), 0) << line;
        EXPECT_EQ(S(error), "abnormal termination") << line;
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR1, &oldAction, nullptr);
}

TEST_F(Runner, ConcurrentRunsEachGetTheirOwnResult) {
    const int kThreads = 16;
    std::vector<std::thread> threads;
    std::vector<int> results(kThreads), codes(kThreads, -1);
    std::vector<std::string> outs(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::string path = P("c" + std::to_string(i));
            std::string line = "/bin/sh -c 'echo n$1; exit $1' x " + std::to_string(i);
            // Every fourth run overruns its limit at the same time as the others run.
            if (i % 4 == 3) line = "sleep 5";
            String error;
            results[i] = SystemEx2(line.c_str(), nullptr, nullptr, path.c_str(), nullptr,
                                   i % 4 == 3 ? 200 : 10000, codes[i], error);
            outs[i] = ReadFile(path);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        if (i % 4 == 3) {
            EXPECT_EQ(results[i], 0) << i;
            continue;
        }
        EXPECT_EQ(results[i], 1) << i;
        EXPECT_EQ(codes[i], i) << i;
        EXPECT_EQ(outs[i], "n" + std::to_string(i) + "\n") << i;
    }
}

}  // namespace
