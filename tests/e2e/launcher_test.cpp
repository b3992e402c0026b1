// The launcher every end-to-end test and benchmark starts the agent with: the console and
// environment it gives a child, how it waits for an answer, and how it stops a process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e/agent_fixture.h"
#include "support/agent.h"

using namespace e2e;

namespace {

TEST(Launcher, ChildGetsItsConsoleFilesAndEnvironment) {
    TempDir dir;
    setenv("ZIB_LAUNCH_INHERITED", "parent", 1);
    setenv("ZIB_LAUNCH_REPLACED", "parent", 1);
    const std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "echo \"$ZIB_LAUNCH_INHERITED $ZIB_LAUNCH_REPLACED $ZIB_LAUNCH_ADDED\"; echo err >&2; "
        "read line || echo no-input"};
    const std::map<std::string, std::string> env = {{"ZIB_LAUNCH_REPLACED", "child"},
                                                    {"ZIB_LAUNCH_ADDED", "new"}};
    struct {
        const char* name;
        std::string err;  // "" : with standard output
        std::string wantOut, wantErr;
    } cases[] = {
        {"separate", dir.File("err"), "parent child new\nno-input\n", "err\n"},
        {"together", "", "parent child new\nerr\nno-input\n", ""},
    };
    for (const auto& c : cases) {
        support::AgentProcess p;
        WriteFile(dir.File("out"), "left from before\n");
        ASSERT_TRUE(p.StartProgram(argv, dir.File("out"), c.err, env)) << c.name;
        int status = -1;
        ASSERT_TRUE(p.WaitExit(10000, status)) << c.name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_EQ(ReadFile(dir.File("out")), c.wantOut) << c.name;
        if (!c.err.empty()) {
            EXPECT_EQ(ReadFile(c.err), c.wantErr) << c.name;
        }
        EXPECT_FALSE(p.Running()) << c.name;
        EXPECT_GT(p.Pid(), 0) << c.name;
    }
    unsetenv("ZIB_LAUNCH_INHERITED");
    unsetenv("ZIB_LAUNCH_REPLACED");
}

// Stop asks with SIGTERM first; a process that ignores it is killed after the grace time.
// A disposition of SIG_IGN is inherited through fork and exec.
TEST(Launcher, StopTermsThenKills) {
    TempDir dir;
    for (const bool ignoresTerm : {false, true}) {
        support::AgentProcess p;
        struct sigaction ignore, saved;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = ignoresTerm ? SIG_IGN : SIG_DFL;
        ASSERT_EQ(sigaction(SIGTERM, &ignore, &saved), 0);
        const int started = p.StartProgram({"/bin/sleep", "30"}, dir.File("out"));
        sigaction(SIGTERM, &saved, nullptr);
        ASSERT_TRUE(started);
        EXPECT_TRUE(p.Running());
        EXPECT_EQ(p.Stop(1000), ignoresTerm ? 0 : 1);
        EXPECT_FALSE(p.Running());
        const int st = p.ExitStatus();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == (ignoresTerm ? SIGKILL : SIGTERM)) << st;
        EXPECT_EQ(p.Stop(1000), 1) << "a second stop finds nothing to do";
    }
}

// Ready means "GetInfo" answered with the password; a process that ends is not waited for.
TEST(Launcher, WaitAnsweringNeedsTheAgentsAnswer) {
    TempDir dir;
    AgentConfig config(dir);
    ASSERT_TRUE(config.Write(dir.File("zib.cfg")));

    support::AgentProcess agent;
    ASSERT_TRUE(agent.Start(ZIB_BINARY, dir.File("zib.cfg"), dir.File("console")));
    EXPECT_EQ(agent.WaitAnswering(config.Port(), "not-the-password", 1500), 0);
    EXPECT_EQ(agent.WaitAnswering(config.Port(), kPassword, 20000 * kSlowBuild), 1)
        << ReadFile(dir.File("console"));
    EXPECT_EQ(agent.Stop(10000), 1) << "the agent ends on SIGTERM";

    support::AgentProcess gone;
    ASSERT_TRUE(gone.StartProgram({"/bin/sh", "-c", "exit 7"}, dir.File("gone")));
    EXPECT_EQ(gone.WaitAnswering(config.Port(), kPassword, 30000), 0);
    EXPECT_FALSE(gone.Running());
    // NetBSD's WEXITSTATUS takes its argument's address: a value of its own.
    const int status = gone.ExitStatus();
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
