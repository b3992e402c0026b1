// Start-up of the real binary: command line, usage text, progress lines, exit codes,
// detaching, the pid file and reloading on SIGHUP.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/process.h"

using namespace e2e;

namespace {

// The whole banner is spelled out because two tests compare the entire output with it, so a change
// of one blank or line break fails them. ZIB_VERSION must be a string literal, since it is joined
// to its neighbours by literal concatenation.
const char* const kBanner =
    "-------------------------------------------------------------\n"
    " Application:  ZIB (Sentrovel for Pexlor)\n"
    " Version:      " ZIB_VERSION
    " for NetBSD\n"
    " Copyright (c) Sentrovel. All rights reserved.\n"
    " Web:          https://sentrovel.example/\n"
    " Support:      support@sentrovel.example\n"
    "-------------------------------------------------------------\n";

// The closing blank line belongs to the text: the test without arguments expects the output to end
// exactly here.
const char* const kUsage =
    " Usage: zib [-d|-i] [-v|-vd] [-p <port>] <cfg_file>\n"
    "  -d        - daemon mode (default)\n"
    "  -i        - interactive mode\n"
    "  -v        - verbose mode\n"
    "  -vd       - verbose debugging mode\n"
    "  -p <port> - overrides TCP port number specified in cfg_file\n"
    "  cfg_file  - obligatory parameter, path to configuration file\n"
    "\n"
    " Examples:\n"
    "  zib -i -v -p 1055 /etc/zib/zib.cfg\n"
    "  zib -d ~/zib/zib.cfg\n"
    "\n";

// The arguments are taken by value, so the binary's path can be put in front without changing the
// caller's list, which the tables below still read for their trace.
RunResult RunZib(std::vector<std::string> args, int timeoutMs = 20000) {
    args.insert(args.begin(), ZIB_BINARY);
    return Run(args, timeoutMs);
}

}  // namespace

TEST(StartupCommandLine, NoArgumentsPrintsBannerAndUsage) {
    RunResult r = RunZib({});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "Command line checking .. Error\n"
                         "Invalid or missed command line parameter\n\n" +
                         kUsage);
}

TEST(StartupCommandLine, RejectedArgumentsShowTheReasonAndUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-p", "0", "x.cfg"}, "Invalid port number"},
        {{"-p", "70000", "x.cfg"}, "Invalid port number"},
        {{"-p", "abc", "x.cfg"}, "Invalid port number"},
        {{"-p", "-5", "x.cfg"}, "Invalid port number"},
        {{"-p", "99999999999999999999", "x.cfg"}, "Invalid port number"},
        {{"-i"}, "Invalid or missed command line parameter"},
        {{"-d", "-v", "-vd"}, "Invalid or missed command line parameter"},
        {{"-p"}, "Invalid or missed command line parameter"},
        {{"-v", "-p", "1055"}, "Invalid or missed command line parameter"},
    };
    for (const Case& c : cases) {
        RunResult r = RunZib(c.args);
        // The size check is needed for the rows with a single argument, such as "-i", where
        // c.args[1] would read past the end.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find(std::string("Command line checking .. Error\n") + c.message + "\n\n" +
                             kUsage),
                  std::string::npos)
            << r.out;
    }
}

// Accepted command lines get as far as the settings file; its path shows which argument
// the strictly positional grammar took for it.
TEST(StartupCommandLine, PositionalGrammarPicksTheSettingsPath) {
    TempDir dir;
    // The file is never created, so every accepted command line stops at the settings check and
    // names its path, and no agent is left running.
    const std::string missing = dir.File("missing.cfg");
    struct Case {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"-d", "-v", "-vd", "-p", "1055", missing}, missing},
        {{"-i", "-p", "65535", missing}, missing},
        {{"-p", "1055", "-v", missing}, "-v"},
        {{"-v", "-i", missing}, "-i"},
        {{"-i", "-d", missing}, "-d"},
        {{missing, "extra", "-i"}, missing},
    };
    for (const Case& c : cases) {
        RunResult r = RunZib(c.args);
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, std::string(kBanner) + "Command line checking .. Ok\n" +
                             "Settings checking .. Error\n" + "Cannot open configuration file '" +
                             c.path + "'\n" + "Please check '" + c.path + "' file\n\n");
    }
}

TEST(StartupCommandLine, HelpAndVersionAnswerAloneAndStartNothing) {
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        RunResult r = RunZib({option});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.compare(0, strlen(kBanner), kBanner), 0) << r.out;
        for (const char* line :
             {"        zib -t [-p <port>] <cfg_file>\n",
              "  -p <port> - overrides TCP port number specified in cfg_file\n",
              "  -t        - checks cfg_file", "  -V        - prints the version\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
        EXPECT_EQ(r.out.find("Command line checking"), std::string::npos);
    }
    for (const char* option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        RunResult r = RunZib({option});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "zib " ZIB_VERSION " for NetBSD\n");
    }
}

// "-t" loads the file as a start would, prints what it gives, never the password, and exits
// without listening.
TEST(StartupCommandLine, CheckPrintsTheSettingsAndHidesThePassword) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("comment", "checked").Set("filterlist", "10.0.0.1   10.0.0.2");
    config.Write(dir.File("zib.cfg"));
    // The port is in use: a check does not try it.
    PortHolder holder(config.Port());
    ASSERT_TRUE(holder.Ok());
    RunResult r = RunZib({"-t", dir.File("zib.cfg")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.out;
    for (const std::string& line : std::vector<std::string>{
             "Settings checking .. Ok\n", "Settings of '" + dir.File("zib.cfg") + "':\n",
             "  port = " + std::to_string(config.Port()) + "\n", "  comment = checked\n",
             std::string("  filterlist = 10.0.0.1 10.0.0.2\n"), std::string("  timeout = 4000\n"),
             std::string("  password = (set, not shown)\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sock testing"), std::string::npos);

    r = RunZib({"-t", "-p", "2000", dir.File("zib.cfg")});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("  port = 2000\n"), std::string::npos) << r.out;

    config.Erase("password").Write(dir.File("zib.cfg"));
    r = RunZib({"-t", dir.File("zib.cfg")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Settings checking .. Error\n  Password is not specified!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Settings of"), std::string::npos);
}

TEST(StartupSettings, FailedLoadEndsWithCodeOne) {
    TempDir dir;
    AgentConfig config(dir);
    config.Erase("password");
    // RunZib only passes the path on, so the file has to be on disk before the run.
    config.Write(dir.File("zib.cfg"));
    RunResult r = RunZib({"-i", dir.File("zib.cfg")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Settings checking .. Error\n  Password is not specified!\n\n"
                         "Please check '" +
                         dir.File("zib.cfg") + "' file\n\n"),
              std::string::npos)
        << r.out;
    // A failed load must end the run before the socket test is reached.
    EXPECT_EQ(r.out.find("Sock testing"), std::string::npos);
}

TEST(StartupSettings, WarningIsShownAndTheAgentServes) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("filterlist", "127.0.0.1").Set("filtermarks", "11");
    Agent agent(dir, config, {"-i", "-vd"});
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    std::string out = agent.Output();
    // The expected lines form one unbroken string, so this also fixes the order of the checks:
    // command line, settings, CPU, encryption, socket.
    EXPECT_NE(out.find(std::string(kBanner) +
                       "Command line checking .. Ok\n"
                       "Settings checking .. Warning: FilterMarks has less items than FilterList\n"
                       "CPU testing .. Ok\n"
                       "stat.size: 8\n"
                       "srec.size: 8\n"
                       "int64 = double\n"
                       "Basic encyption checking .. Ok\n"
                       "ZIB encyption checking .. Ok\n"
                       "Sock testing .. Ok\n"),
              std::string::npos)
        << out;
    String reply;
    ASSERT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_EQ(Lines(reply)[0], "200");
}

TEST(StartupSettings, PortOptionOverridesTheFile) {
    TempDir dir;
    AgentConfig config(dir);
    int port = FreePort();
    Agent agent(dir, config, {"-i", "-p", std::to_string(port)});
    // The file still names the config's own port; the queries below have to go to the one given
    // with "-p".
    agent.SetPort(port);
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    String reply;
    ASSERT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_EQ(ValueOf(reply, "Port"), std::to_string(port));
}

TEST(StartupSocketTest, PortInUseEndsWithCodeFour) {
    TempDir dir;
    AgentConfig config(dir);
    PortHolder holder(config.Port());
    ASSERT_TRUE(holder.Ok());
    config.Write(dir.File("zib.cfg"));
    RunResult r = RunZib({"-i", dir.File("zib.cfg")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 4);
    // The failure names what could not be had and why.
    EXPECT_NE(
        r.out.find("Sock testing .. TCP listen error:\nsocket() or bind() error: 127.0.0.1 port " +
                   std::to_string(config.Port()) + ": " + strerror(EADDRINUSE) + "\n\n"),
        std::string::npos)
        << r.out;
}

TEST(Daemon, PidFileIsWrittenLockedAndRemoved) {
    TempDir dirA, dirB;
    // Declared after the directories, the guards are destroyed before them.
    DaemonGuard guardA(dirA.Path()), guardB(dirB.Path());
    const std::string pidPath = dirA.File("zib.pid");

    AgentConfig configA(dirA);
    configA.Set("pidfile", pidPath);
    Agent parentA(dirA, configA, {"-d", "-v"});
    RunResult r;
    // In daemon mode the started process ends with code 0 while the daemon lives on under another
    // pid, which only the pid file tells.
    ASSERT_TRUE(parentA.WaitExit(10000, r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Sock testing .. Ok\nDaemon started\n"), std::string::npos) << r.out;

    pid_t daemonA = ReadPid(pidPath);
    ASSERT_GT(daemonA, 0);
    EXPECT_NE(daemonA, parentA.Pid());
    EXPECT_EQ(ReadFile(pidPath), std::to_string(daemonA) + "\n");
    EXPECT_TRUE(support::ProcessAlive(daemonA));

    // A second instance with the same pid file cannot lock it and serves without one.
    AgentConfig configB(dirB);
    // Only the pid file is shared; B keeps its own directory, so the lock failure is looked for in
    // B's own bad.log.
    configB.Set("pidfile", pidPath);
    Agent parentB(dirB, configB, {"-d"});
    ASSERT_TRUE(parentB.WaitExit(10000, r));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(dirB.File("bad.log"))
                       .find("Failed to lock pid file " + pidPath + "\n") != std::string::npos;
        },
        10000));
    String reply;
    ASSERT_EQ(parentB.Query("GetInfo", {}, reply), ZQ_OK);
    // The failed lock must leave the content alone: opening the file with truncation before
    // locking would already have emptied it.
    EXPECT_EQ(ReadFile(pidPath), std::to_string(daemonA) + "\n");

    // B ends without touching A's file; A removes its own when it ends.
    ASSERT_EQ(parentB.Query("QUIT", {}, reply), ZQ_OK);
    // B has no pid file to read its pid from, so a refused connection serves as the sign that it
    // stopped listening.
    EXPECT_TRUE(
        WaitUntil([&] { return parentB.Query("GetInfo", {}, reply) == ZQ_REFUSED; }, 10000));
    EXPECT_EQ(ReadFile(pidPath), std::to_string(daemonA) + "\n");
    ASSERT_EQ(parentA.Query("QUIT", {}, reply), ZQ_OK);
    // "QUIT" is answered before the daemon has finished, so the file's removal and the end of the
    // process are both polled. The log is read only after that.
    EXPECT_TRUE(WaitUntil([&] { return access(pidPath.c_str(), F_OK) != 0; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(daemonA); }, 10000));
    EXPECT_NE(
        ReadFile(dirA.File("verbose.log")).find("Terminate request received. Terminating..\n"),
        std::string::npos);
}

TEST(Daemon, InteractiveModeWritesNoPidFile) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("pidfile", dir.File("zib.pid"));
    Agent agent(dir, config, {"-i"});
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    String reply;
    // An answered request shows that start-up is over, so the missing file is not merely late.
    ASSERT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_NE(access(dir.File("zib.pid").c_str(), F_OK), 0);
}

TEST(Daemon, HangupReloadsTheSettingsFile) {
    TempDir dir;
    DaemonGuard guard(dir.Path());
    AgentConfig config(dir);
    config.Set("pidfile", dir.File("zib.pid"));
    Agent parent(dir, config, {"-d"});
    RunResult r;
    ASSERT_TRUE(parent.WaitExit(10000, r));
    pid_t daemon = ReadPid(dir.File("zib.pid"));
    ASSERT_GT(daemon, 0);

    // The new password exists only in the file until the signal makes the daemon read it.
    config.Set("password", "changed-secret").Set("comment", "reloaded");
    config.Write(dir.File("zib.cfg"));
    ASSERT_EQ(kill(daemon, SIGHUP), 0);

    String reply, error;
    String request = zqBuildRequestText("GetInfo");
    // The signal is handled at some later moment, and until then the new password fails. The first
    // ZQ_OK therefore proves the reload, and its reply is the one checked for the comment.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return zqQuery("127.0.0.1", config.Port(), "changed-secret", request, 2000, reply,
                           error) == ZQ_OK;
        },
        10000));
    EXPECT_EQ(ValueOf(reply, "Comment"), "reloaded");
    // The reload must keep the pid, or the pid file's reader would signal the wrong process.
    EXPECT_TRUE(support::ProcessAlive(daemon));
    EXPECT_EQ(zqQuery("127.0.0.1", config.Port(), "changed-secret", zqBuildRequestText("QUIT"),
                      2000, reply, error),
              ZQ_OK);
    EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(daemon); }, 10000));
}

// A reload signal on a file that does not load keeps the settings in force and says why: in
// the event log, and on standard error where that is a service manager's log stream.
TEST(Daemon, RefusedHangupReloadSaysWhyAndKeepsTheSettings) {
    TempDir dir;
    DaemonGuard guard(dir.Path());
    AgentConfig config(dir);
    config.Set("pidfile", dir.File("zib.pid"));
    // The stream systemd would name: the file the agent's standard error goes to.
    WriteFile(dir.File("console.err"), "");
    struct stat st;
    ASSERT_EQ(stat(dir.File("console.err").c_str(), &st), 0);
    const std::string stream = std::to_string((unsigned long long)st.st_dev) + ":" +
                               std::to_string((unsigned long long)st.st_ino);
    Agent parent(dir, config, {"-d", "-v"}, ZIB_BINARY, {{"JOURNAL_STREAM", stream}});
    RunResult r;
    ASSERT_TRUE(parent.WaitExit(10000, r));
    const pid_t daemon = ReadPid(dir.File("zib.pid"));
    ASSERT_GT(daemon, 0);

    AgentConfig(config).Erase("password").Set("comment", "never").Write(parent.ConfigPath());
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    const std::string said = "Reload on SIGHUP refused: Password is not specified!\n";
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(dir.File("bad.log")).find(said) != std::string::npos; }, 10000))
        << ReadFile(dir.File("bad.log"));
    EXPECT_NE(parent.ErrorOutput().find("zib: " + said), std::string::npos) << parent.ErrorOutput();
    String reply;
    ASSERT_EQ(parent.Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_NE(ValueOf(reply, "Comment"), "never");

    config.Set("comment", "reloaded").Write(parent.ConfigPath());
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return parent.Query("GetInfo", {}, reply) == ZQ_OK &&
                   ValueOf(reply, "Comment") == "reloaded";
        },
        10000));
    EXPECT_NE(ReadFile(dir.File("verbose.log")).find("Settings reloaded\n"), std::string::npos);
    kill(daemon, SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(daemon); }, 10000));
}

TEST(Faults, SegfaultSoonAfterStartEndsTheProcess) {
    TempDir dir;
    AgentConfig config(dir);
    Agent agent(dir, config, {"-i"});
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    ASSERT_EQ(kill(agent.Pid(), SIGSEGV), 0);
    RunResult r;
    ASSERT_TRUE(agent.WaitExit(10000, r));
    // The agent prints its message and still dies of the signal, so there is no exit code to
    // check, only the signal number.
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_NE(r.out.find("Segmentation fault!!\n"), std::string::npos) << r.out;
    // So soon after the start, the crash must not lead to a restart.
    EXPECT_EQ(r.out.find("Restarting.."), std::string::npos);
}
