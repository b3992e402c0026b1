// The agent's life as a service sees it: detaching only when ready, restarts and upgrades in
// the same process, the end by a signal or "QUIT" with its files cleared away, children left by
// an earlier image, and the private folder of temporary files against another local user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/process.h"
#include "util/lock.h"
#include "util/platform.h"

using namespace e2e;

namespace {

using Lines_t = std::vector<std::string>;

Lines_t Ask(const Agent& agent, const char* command, std::initializer_list<String> params) {
    String reply;
    const int r = agent.Query(command, params, reply);
    return r == ZQ_OK ? Lines(reply) : Lines_t{std::string("no reply: ") + zqResultText(r)};
}

// A freshly started image counts its connections from 1.
bool WaitNewImage(const Agent& agent, int timeoutMs = 20000) {
    return WaitUntil(
        [&] {
            String reply;
            return agent.Query("GetInfo", {}, reply) == ZQ_OK &&
                   ValueOf(reply, "OpenedConnections") == "1";
        },
        timeoutMs);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Starts `zib -d` and waits for the parent; the detached agent's pid from the pid file.
pid_t StartDetached(const TempDir& dir, const AgentConfig& config, const std::string& pidPath,
                    std::unique_ptr<Agent>& parent,
                    std::vector<std::string> options = {"-d", "-v"}) {
    parent.reset(new Agent(dir, config, options));
    RunResult r;
    if (!parent->WaitExit(20000, r) || r.code != 0) {
        ADD_FAILURE() << "the detaching parent: " << r.code << "\n" << r.out;
        return 0;
    }
    return atoi(ReadFile(pidPath).c_str());
}

// ---- readiness ----

TEST(Readiness, DetachReturnsOnlyWhenServingWithItsPidFile) {
    // Where the pid file's folder is missing (no service manager made it), the agent makes it.
    for (bool folderExists : {true, false}) {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(std::string(folderExists ? "folder there" : "folder missing") +
                         ", round " + std::to_string(round));
            TempDir dir;
            DaemonGuard guard(dir.Path());
            if (folderExists) {
                ASSERT_EQ(mkdir(dir.File("run").c_str(), 0755), 0);
            }
            const std::string pidPath = dir.File("run/zib.pid");
            AgentConfig config(dir);
            config.Set("pidfile", pidPath).Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
            Agent parent(dir, config, {"-d"});
            RunResult r;
            ASSERT_TRUE(parent.WaitExit(20000, r));
            EXPECT_EQ(r.code, 0);
            EXPECT_NE(r.out.find("Sock testing .. Ok\nDaemon started\n"), std::string::npos)
                << r.out;
            // At once, without waiting: the file names the detached process, which answers.
            const std::string text = ReadFile(pidPath);
            const pid_t daemon = atoi(text.c_str());
            ASSERT_GT(daemon, 0) << "no pid file when the parent returned";
            EXPECT_EQ(text, std::to_string(daemon) + "\n");
            EXPECT_NE(daemon, parent.Pid());
            EXPECT_TRUE(support::ProcessAlive(daemon));
            EXPECT_EQ(Ask(parent, "QUIT", {}), (Lines_t{"200", "Ok"}));
            EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(daemon); }, 10000));
        }
    }
}

TEST(Readiness, ChildFailureIsTheParentsExitCodeAndMessage) {
    // The private folder is made after the split: a refused temporary folder fails the child.
    TempDir dir;
    DaemonGuard guard(dir.Path());
    const std::string open = dir.File("open");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    AgentConfig config(dir);
    config.Set("pidfile", dir.File("zib.pid")).Set("tmpdir", open);
    Agent parent(dir, config, {"-d"});
    RunResult r;
    ASSERT_TRUE(parent.WaitExit(20000, r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.find("Daemon started"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Temporary folder " + open +
                         " is not safe: others may rename entries in " + open),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(Exists(dir.File("zib.pid")));
}

TEST(Readiness, PidFileIsNeverOpenedThroughALink) {
    // A link planted at the pid file's name would make the agent truncate and write whatever
    // it points to.
    TempDir dir;
    DaemonGuard guard(dir.Path());
    const std::string target = dir.File("precious"), pidPath = dir.File("zib.pid");
    WriteFile(target, "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), pidPath.c_str()), 0);
    AgentConfig config(dir);
    config.Set("pidfile", pidPath).Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
    Agent parent(dir, config, {"-d"});
    RunResult r;
    ASSERT_TRUE(parent.WaitExit(20000, r));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(ReadFile(target), "keep me\n");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(dir.File("bad.log")).find("Failed to create pid file " + pidPath) !=
                   std::string::npos;
        },
        10000));
    EXPECT_EQ(Ask(parent, "QUIT", {}), (Lines_t{"200", "Ok"}));
    struct stat st;
    EXPECT_TRUE(WaitUntil([&] { return Ask(parent, "GetInfo", {}).size() == 1; }, 10000));
    ASSERT_EQ(lstat(pidPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(target), "keep me\n");
}

// ---- restarts ----

TEST(Restart, KeepsTheProcessAndItsPidFileThroughReloadsAndHangups) {
    TempDir dir;
    DaemonGuard guard(dir.Path());
    const std::string pidPath = dir.File("zib.pid");
    AgentConfig config(dir);
    config.Set("pidfile", pidPath)
        .Set("allowmanage", "1")
        .Set("manageaddr", "127.0.0.1")
        .Set("comment", "before");
    std::unique_ptr<Agent> parent;
    const pid_t pid = StartDetached(dir, config, pidPath, parent);
    ASSERT_GT(pid, 0);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("restart " + std::to_string(round));
        ASSERT_EQ(Ask(*parent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
        std::atomic<bool> stop{false};
        std::thread hangups;
        if (round == 2) {
            // Reload signals all through the restart: none may end the process, and the
            // settings changed meanwhile are in force afterwards.
            hangups = std::thread([&] {
                for (int i = 0; i < 300 && !stop; i++) {
                    kill(pid, SIGHUP);
                    struct timespec ts = {0, 5 * 1000 * 1000};
                    nanosleep(&ts, nullptr);
                }
            });
            config.Set("comment", "changed during the restart").Write(parent->ConfigPath());
        }
        const bool fresh = WaitNewImage(*parent);
        stop = true;
        if (hangups.joinable()) hangups.join();
        ASSERT_TRUE(fresh);
        EXPECT_EQ(ReadFile(pidPath), std::to_string(pid) + "\n");
        EXPECT_TRUE(support::ProcessAlive(pid));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            String reply;
            return parent->Query("GetInfo", {}, reply) == ZQ_OK &&
                   ValueOf(reply, "Comment") == "changed during the restart";
        },
        10000));
    EXPECT_TRUE(support::ProcessAlive(pid));
    const std::string log = ReadFile(dir.File("verbose.log"));
    EXPECT_EQ(log.find("cannot start new instance"), std::string::npos) << log;
    EXPECT_EQ(Ask(*parent, "QUIT", {}), (Lines_t{"200", "Ok"}));
    EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(pid); }, 10000));
    EXPECT_FALSE(Exists(pidPath));
}

TEST(Restart, NewImageGetsTheEnvironmentOfTheMomentAfterAPreloadMovedIt) {
    // Each restart on an agent of its own: the start-up's export of TMPDIR has freed the
    // array main was given, and both "ReloadApp" and the upgrade script start a new image.
    for (bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "ReloadApp");
        TempDir dir;
        const std::string zibPath = dir.File("zib");
        const std::string original = ReadFile(ZIB_BINARY);
        WriteFile(zibPath, original);
        ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
        AgentConfig config(dir);
        config.Set("zibpath", zibPath)
            .Set("allowmanage", "1")
            .Set("manageaddr", "127.0.0.1")
            .Set("allowupdates", "1")
            .Set("updateaddr", "127.0.0.1")
            .Set("timeout", "4000");
        // A sanitizer runtime insists on coming first; the shim comes first on purpose.
        Agent agent(
            dir, config, {"-i"}, zibPath,
            {{"LD_PRELOAD", ZIB_SETENV_SHIM}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        ASSERT_TRUE(agent.WaitListening()) << agent.Output();
        const std::string next = original + std::string("\n-- upgraded under the shim --\n");
        if (upgrade) {
            WriteFile(dir.File("zib-next"), next);
            RunResult sent = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(agent.Port()), "-t",
                                       "10", "--upgrade", dir.File("zib-next")},
                                      30000, {{"ZIB_PASSWORD", kPassword}});
            EXPECT_EQ(sent.out, "200\n") << sent.err;
        } else {
            ASSERT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
        }
        EXPECT_TRUE(agent.WaitListening(20000, 2)) << agent.Output();
        EXPECT_TRUE(WaitNewImage(agent));
        EXPECT_TRUE(agent.Running());
        // (A failed upgrade is retried many times a second: the start of the output will do.)
        const std::string out = agent.Output(), head = out.substr(0, 4096);
        EXPECT_EQ(out.find("Error: cannot start"), std::string::npos) << head;
        if (upgrade) {
            EXPECT_NE(out.find("Upgrade installed\n"), std::string::npos) << head;
            EXPECT_TRUE(ReadFile(zibPath) == next) << "the executable is not the new build";
            EXPECT_TRUE(FilesIn(PrivateFolderIn(dir.Path())).empty());
        }
    }
}

TEST(Restart, NewImageReapsTheChildrenItInherits) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
    Agent agent(dir, config, {"-i"});
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    // Commands left running: each reply comes after a second, the command ends later. Their
    // argument is this test process's own (the machine may run other copies of this test).
    const std::string nap = "2." + std::to_string(getpid()), command = "sleep " + nap;
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; i++)
        clients.emplace_back([&] {
            EXPECT_EQ(Ask(agent, "TEST-ExternalPrg", {S(command), "", "", "-1"}),
                      (Lines_t{"200", "0"}));
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(support::ProcessesWithArgument(command).size(), 6u);
    ASSERT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
    ASSERT_TRUE(agent.WaitListening(20000, 2)) << agent.Output();
    // Once they have ended, none stays a zombie of the new image.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return support::ProcessesWithArgument(command).empty() &&
                   support::ZombieChildren(agent.Pid()) == 0;
        },
        15000))
        << support::ZombieChildren(agent.Pid()) << " zombie(s)";
    EXPECT_EQ(Ask(agent, "TEST-ExternalPrg", {"true", "", "", "5000"}), (Lines_t{"200", "0"}));
}

// Clients that poll "GetInfo" (each request with a fresh key) until stopped, counting what
// each attempt met.
class Pollers {
public:
    Pollers(const Agent& agent, int count) {
        for (int i = 0; i < count; i++)
            threads_.emplace_back([this, &agent] {
                const String request = zqBuildRequestText("GetInfo");
                while (!stop_) {
                    String reply, error;
                    const int r = zqQuery("127.0.0.1", agent.Port(), String(kPassword), request,
                                          20000, reply, error);
                    Count(r == ZQ_OK && !Lines(reply).empty() && Lines(reply).front() == "200"
                              ? ZQ_OK
                              : r,
                          r == ZQ_OK ? Text(reply) : Text(error));
                }
            });
    }
    ~Pollers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    long Answered() const { return answered_; }
    // Every attempt that got no "200", with what it met.
    std::vector<std::string> Failures() {
        TMutexLock lock(mutex_);
        return failures_;
    }

private:
    void Count(int result, const std::string& what) {
        if (result == ZQ_OK) {
            answered_++;
            return;
        }
        TMutexLock lock(mutex_);
        failures_.push_back(std::string(zqResultText(result)) + ": " + what);
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> answered_{0};
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
};

TEST(Restart, PollingClientsMeetNoRefusalAndNoUnansweredCloseThroughReloadsAndUpgrades) {
    TempDir dir;
    const std::string zibPath = dir.File("zib");
    const std::string original = ReadFile(ZIB_BINARY);
    WriteFile(zibPath, original);
    ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
    AgentConfig config(dir);
    config.Set("zibpath", zibPath)
        .Set("allowmanage", "1")
        .Set("manageaddr", "127.0.0.1")
        .Set("allowupdates", "1")
        .Set("updateaddr", "127.0.0.1");
    Agent agent(dir, config, {"-i"}, zibPath);
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    const int reloads = 8, upgrades = 2;
    Pollers pollers(agent, 8);
    int images = 1;
    for (int i = 0; i < reloads + upgrades; i++) {
        SCOPED_TRACE("restart " + std::to_string(i));
        const long before = pollers.Answered();
        // Some answers between restarts, so that every restart meets clients at work.
        ASSERT_TRUE(WaitUntil([&] { return pollers.Answered() >= before + 20; }, 20000));
        if (i < reloads) {
            ASSERT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
        } else {
            const std::string next = dir.File("zib-next");
            WriteFile(next, original + "\n-- upgrade " + std::to_string(i) + " --\n");
            RunResult sent = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(agent.Port()), "-t",
                                       "20", "--upgrade", next},
                                      30000, {{"ZIB_PASSWORD", kPassword}});
            ASSERT_EQ(sent.out, "200\n") << sent.err;
        }
        ASSERT_TRUE(agent.WaitListening(20000, ++images)) << agent.Output().substr(0, 4096);
    }
    const long before = pollers.Answered();
    EXPECT_TRUE(WaitUntil([&] { return pollers.Answered() >= before + 20; }, 20000));
    pollers.Stop();
    const std::vector<std::string> failures = pollers.Failures();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures[0];
    EXPECT_NE(agent.Output().find("Upgrade installed\n"), std::string::npos);
    EXPECT_NE(ReadFile(zibPath), original);
    EXPECT_TRUE(agent.Running());
}

TEST(Restart, NewImageListensAnewWhereTheSettingsMovedTheAddress) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("allowmanage", "1").Set("manageaddr", "127.0.0.1").Set("host", "127.0.0.1");
    Agent agent(dir, config, {"-i"});
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    const int oldPort = agent.Port();
    struct Case {
        const char* what;
        std::string host;
        int port;
    } cases[] = {
        {"same host and port", "127.0.0.1", oldPort},
        {"another port", "127.0.0.1", FreePort()},
        {"another host", "127.0.0.2", 0},
    };
    int images = 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.port == 0) c.port = agent.Port();
        const int was = agent.Port();
        config.Set("host", c.host).Set("port", std::to_string(c.port)).Write(agent.ConfigPath());
        ASSERT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
        agent.SetPort(c.port);
        agent.SetQueryHost(c.host);
        ASSERT_TRUE(agent.WaitListening(20000, ++images)) << agent.Output();
        String reply;
        EXPECT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
        if (c.host != "127.0.0.1" || c.port != was) {
            // The earlier socket is gone, not left open beside the new one.
            String error;
            EXPECT_EQ(zqQuery("127.0.0.1", was, String(kPassword), zqBuildRequestText("GetInfo"),
                              5000, reply, error),
                      ZQ_REFUSED);
        }
    }
}

// An executable built before the listening sockets were handed on would find its port taken:
// it gets them closed, as it expects, whether "ReloadApp" or an upgrade starts it.
TEST(Restart, AnImageThatDoesNotTakeTheSocketsStartsOnAFreePort) {
    // Such a build, played by a script that starts this one without the variable that names
    // the sockets (the script itself must not hold that name).
    const std::string older = std::string("#!/bin/sh\n") +
                              "# stands for an agent built before the sockets were handed on\n" +
                              "unset ZIB_LIS\"\"TEN\nexec '" + ZIB_BINARY + "' \"$@\"\n";
    for (bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "ReloadApp");
        TempDir dir;
        const std::string zibPath = dir.File("zib");
        WriteFile(zibPath, upgrade ? ReadFile(ZIB_BINARY) : older);
        ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
        AgentConfig config(dir);
        config.Set("zibpath", zibPath)
            .Set("allowmanage", "1")
            .Set("manageaddr", "127.0.0.1")
            .Set("allowupdates", "1")
            .Set("updateaddr", "127.0.0.1");
        Agent agent(dir, config, {"-i"}, ZIB_BINARY);
        ASSERT_TRUE(agent.WaitListening()) << agent.Output();
        if (upgrade) {
            WriteFile(dir.File("zib-older"), older);
            RunResult sent = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(agent.Port()), "-t",
                                       "10", "--upgrade", dir.File("zib-older")},
                                      30000, {{"ZIB_PASSWORD", kPassword}});
            ASSERT_EQ(sent.out, "200\n") << sent.err;
        } else {
            ASSERT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
        }
        EXPECT_TRUE(agent.WaitListening(20000, 2)) << agent.Output();
        EXPECT_TRUE(WaitNewImage(agent));
        EXPECT_EQ(agent.Output().find("TCP listen error"), std::string::npos) << agent.Output();
        EXPECT_TRUE(agent.Running());
    }
}

// A restart that the new image could not survive is refused in the session that asks for it:
// the agent says why, logs it and serves on in the same image.
TEST(Restart, RefusedWithTheReasonWhenTheNewImageCouldNotStart) {
    TempDir dir;
    const std::string zibPath = dir.File("zib");
    WriteFile(zibPath, ReadFile(ZIB_BINARY));
    ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
    AgentConfig config(dir);
    config.Set("zibpath", zibPath).Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
    Agent agent(dir, config, {"-i"}, zibPath);
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();
    const std::string cfg = agent.ConfigPath();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string reason;
    } cases[] = {
        {"no settings file", [&] { ASSERT_EQ(rename(cfg.c_str(), (cfg + ".away").c_str()), 0); },
         "Cannot open configuration file '" + cfg + "'"},
        {"no password", [&] { AgentConfig(config).Erase("password").Write(cfg); },
         "Password is not specified!"},
        {"an agent that cannot be started", [&] { ASSERT_EQ(chmod(zibPath.c_str(), 0644), 0); },
         "Cannot start " + zibPath + ": " + strerror(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        EXPECT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"300", c.reason}));
        // Still the same image: its connection count goes on.
        String reply;
        ASSERT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
        EXPECT_NE(ValueOf(reply, "OpenedConnections"), "1");
        EXPECT_NE(ReadFile(dir.File("bad.log")).find("Restart refused: " + c.reason + "\n"),
                  std::string::npos);
        // Put right again, the restart goes through.
        unlink((cfg + ".away").c_str());
        config.Write(cfg);
        ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
    }
    EXPECT_TRUE(agent.WaitListening(1000, 1));
    EXPECT_FALSE(agent.WaitListening(100, 2));
    EXPECT_EQ(Ask(agent, "ReloadApp", {}), (Lines_t{"200", "Ok"}));
    EXPECT_TRUE(agent.WaitListening(20000, 2)) << agent.Output();
}

// Runs the agent in a mount namespace of its own where the executable's folder is read-only,
// as a hardened unit has it; false when this system does not let us.
bool CanMountReadOnly(const std::string& folder) {
    RunResult r =
        e2e::Run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount -o bind,ro \"$0\" \"$0\" && ! touch \"$0/probe\" 2>/dev/null", folder},
                 10000);
    return r.exited && r.code == 0;
}

// Where the new executable cannot be put beside the agent's own (a read-only or a full file
// system, as a hardened unit or a small partition has it), the session that sent it is told
// why, and the agent serves on with the old one.
TEST(Upgrade, FailedInstallIsAnsweredWithTheReasonAndTheOldAgentServesOn) {
    const std::string original = ReadFile(ZIB_BINARY);
    struct Case {
        const char* what;
        std::string mount;  // run in the agent's mount namespace before it starts
        const char* reason;
    } cases[] = {
        {"read-only", "mount -o bind,ro \"$0\" \"$0\"", "Read-only file system"},
        // Room for the agent, not for a second copy beside it.
        {"full",
         "mount -t tmpfs -o size=" + std::to_string(original.size() + 65536) +
             " tmpfs \"$0\" && cp \"$2\" \"$0/zib\" && chmod 0755 \"$0/zib\"",
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef ZIB_TEST_EMULATOR
        // The agent there is a script of a few bytes: no file system is full for its copy.
        if (std::string(c.what) == "full") continue;
#endif
        TempDir dir;
        DaemonGuard guard(dir.Path());
        const std::string binDir = dir.File("bin");
        ASSERT_EQ(mkdir(binDir.c_str(), 0755), 0);
        if (!CanMountReadOnly(binDir))
            GTEST_SKIP() << "no private mount namespace with a read-only bind mount here";
        const std::string zibPath = binDir + "/zib";
        WriteFile(zibPath, original);
        ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
        const std::string pidPath = dir.File("zib.pid");
        AgentConfig config(dir);
        config.Set("zibpath", zibPath)
            .Set("pidfile", pidPath)
            .Set("timeout", "4000")
            .Set("allowupdates", "1")
            .Set("updateaddr", "127.0.0.1");
        std::unique_ptr<Agent> parent(
            new Agent(dir, config,
                      {"-m", "--propagation", "private", "/bin/sh", "-c",
                       c.mount + " && exec \"$1\" -d -v \"$3\"", binDir, zibPath, ZIB_BINARY},
                      "/usr/bin/unshare"));
        RunResult r;
        ASSERT_TRUE(parent->WaitExit(20000, r));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const pid_t pid = atoi(ReadFile(pidPath).c_str());
        ASSERT_GT(pid, 0);
        // The executable as the agent sees it, in its own mount namespace.
        auto inAgentMounts = [pid](std::vector<std::string> command) {
            command.insert(command.begin(),
                           {"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "--"});
            return e2e::Run(command, 10000);
        };
        ASSERT_EQ(inAgentMounts({"cat", zibPath}).out, original);

        WriteFile(dir.File("zib-next"), original + "\n-- never installed --\n");
        RunResult sent = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(parent->Port()), "-t",
                                   "10", "--upgrade", dir.File("zib-next")},
                                  30000, {{"ZIB_PASSWORD", kPassword}});
        EXPECT_EQ(sent.code, 1) << sent.out << sent.err;
        const std::string expected = "300\nCannot write " + zibPath + ".new: " + c.reason + "\n";
        EXPECT_EQ(sent.out, expected);
        EXPECT_NE(ReadFile(dir.File("bad.log"))
                      .find("Upgrade failed: Cannot write " + zibPath + ".new: " + c.reason + "\n"),
                  std::string::npos)
            << ReadFile(dir.File("bad.log"));
        // The same image serves on: its connections go on counting, nothing was started.
        String reply;
        ASSERT_EQ(parent->Query("GetInfo", {}, reply), ZQ_OK);
        EXPECT_NE(ValueOf(reply, "OpenedConnections"), "1");
        EXPECT_EQ(inAgentMounts({"cat", zibPath}).out, original);
        EXPECT_EQ(inAgentMounts({"test", "-e", zibPath}).code, 0);
        EXPECT_EQ(inAgentMounts({"test", "-e", zibPath + ".new"}).code, 1);
        EXPECT_EQ(ReadFile(pidPath), std::to_string(pid) + "\n");
        EXPECT_TRUE(FilesIn(PrivateFolderIn(dir.Path())).empty());
        kill(pid, SIGTERM);
        EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(pid); }, 10000));
    }
}

// ---- the end ----

TEST(Termination, SignalOrQuitWithBusySessionsLeavesNoPidFileAndNoTemporaryFile) {
    struct Case {
        const char* name;
        int signal;  // 0: "QUIT"
    };
    for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"QUIT", 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DaemonGuard guard(dir.Path());
        const std::string pidPath = dir.File("zib.pid");
        AgentConfig config(dir);
        config.Set("pidfile", pidPath).Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
        std::unique_ptr<Agent> parent;
        const pid_t pid = StartDetached(dir, config, pidPath, parent);
        ASSERT_GT(pid, 0);
        const std::string own = PrivateFolderIn(dir.Path());
        EXPECT_FALSE(own.empty());
        struct stat st;
        if (lstat(own.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, geteuid());
        }

        // Sessions busy with scripts whose children run (each leaves its script and its output),
        // with an argument of this test process's own.
        const std::string marker = "sleep 37." + std::to_string(getpid());
        std::vector<std::thread> busy;
        for (int i = 0; i < 4; i++)
            busy.emplace_back([&] {
                String reply;
                parent->Query("TEST-ShellScript",
                              {"/bin/sh %script%", S("exec " + marker), "", "60", "0"}, reply);
            });
        EXPECT_TRUE(
            WaitUntil([&] { return support::ProcessesWithArgument(marker).size() >= 4; }, 10000));
        // The scripts and their outputs, where the agent keeps them.
        size_t made = 0;
        for (const std::string& n : FilesIn(own.empty() ? dir.Path() : own))
            made += n.compare(0, 4, "tmp-") == 0;
        EXPECT_GE(made, 8u);

        if (c.signal) EXPECT_EQ(kill(pid, c.signal), 0);  // the clients are joined below
        else EXPECT_EQ(Ask(*parent, "QUIT", {}), (Lines_t{"200", "Ok"}));
        EXPECT_TRUE(WaitUntil([&] { return !support::ProcessAlive(pid); }, 10000));
        EXPECT_FALSE(Exists(pidPath));
        EXPECT_EQ(PrivateFolderIn(dir.Path()), "");
        for (const std::string& n : FilesIn(dir.Path()))
            EXPECT_NE(n.compare(0, 4, "tmp-"), 0) << n << " left behind";
        for (pid_t p : support::ProcessesWithArgument(marker)) kill(p, SIGKILL);
        for (std::thread& t : busy) t.join();
        if (c.signal) {
            const std::string log = ReadFile(dir.File("verbose.log"));
            EXPECT_NE(log.find("Terminate signal received. Terminating..\n"), std::string::npos)
                << log;
        }
    }
}

// ---- the private folder against another local user ----

// An unprivileged user of this system, made for the test where it is missing. 0 without root.
uid_t Stranger(gid_t& gid) {
    if (geteuid() != 0) return 0;
    const char* name = "zibstranger";
    if (getpwnam(name) == nullptr) {
        RunResult r =
            e2e::Run({"/usr/sbin/useradd", "-M", "-N", "-r", "-s", "/bin/false", name}, 20000);
        if (!r.exited || r.code != 0) return 0;
    }
    const passwd* pw = getpwnam(name);
    if (pw == nullptr) return 0;
    gid = pw->pw_gid;
    return pw->pw_uid;
}

TEST(PrivateFolder, ParentsOthersMayRenameInAreRefused) {
    gid_t gid = 0;
    const uid_t stranger = Stranger(gid);
    struct Case {
        const char* name;
        mode_t mode;       // of the "tmpdir" folder
        mode_t upperMode;  // of the folder above it
        bool foreign;      // "tmpdir" owned by the stranger
        bool refused;
        const char* where;  // the folder named in the refusal: "tmp" or "upper"
    };
    const Case cases[] = {
        {"writable by others", 0777, 0755, false, true, "tmp"},
        {"writable by the group", 0770, 0755, false, true, "tmp"},
        {"sticky and writable by all", 01777, 0755, false, false, ""},
        {"owner-only", 0700, 0755, false, false, ""},
        {"an upper folder writable by others", 0755, 0777, false, true, "upper"},
        {"owned by another user", 0755, 0755, true, true, "tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && stranger == 0) continue;  // needs root and useradd
        TempDir dir;
        const std::string upper = dir.File("upper"), tmp = upper + "/tmp";
        ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
        ASSERT_EQ(chmod(tmp.c_str(), c.mode), 0);
        ASSERT_EQ(chmod(upper.c_str(), c.upperMode), 0);
        if (c.foreign) {
            ASSERT_EQ(chown(tmp.c_str(), stranger, gid), 0);
        }
        AgentConfig config(dir);
        config.Set("tmpdir", tmp);
        Agent agent(dir, config, {"-i"});
        if (c.refused) {
            RunResult r;
            ASSERT_TRUE(agent.WaitExit(10000, r))
                << "served on a temporary folder others may change";
            EXPECT_EQ(r.code, 1);
            const std::string where = std::string(c.where) == "tmp" ? tmp : upper;
            EXPECT_NE(r.out.find("Temporary folder " + tmp +
                                 " is not safe: others may rename entries in " + where + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(PrivateFolderIn(tmp), "");
        } else {
            ASSERT_TRUE(agent.WaitListening()) << agent.Output();
            EXPECT_NE(PrivateFolderIn(tmp), "");
            EXPECT_EQ(
                Ask(agent, "TEST-ShellScript", {"/bin/sh %script%", "echo fine", "", "5", "1"})[0],
                "200");
        }
    }
}

// The stranger, in a child process of its own, tries for as long as the agent works to reach
// into the agent's private folder: rename it away, create, link or read in it, and plant the
// names the agent once used in the shared folder above. Returns the number of its successes
// inside the private folder through a pipe when stopped.
class Intruder {
public:
    Intruder(uid_t uid, gid_t gid, const std::string& shared) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (!PlatformBecomeUser(uid, gid)) _exit(2);
            long wins = 0;
            for (int round = 0; round < 100000 && getppid() != 1; round++) {
                for (const std::string& n : FilesIn(shared)) {
                    const std::string path = shared + "/" + n;
                    if (n.compare(0, 4, "zib.") == 0) {
                        if (rename(path.c_str(), (path + "-moved").c_str()) == 0) wins++;
                        if (!FilesIn(path).empty()) wins++;
                        for (const char* name : {"zibupd__.sh", "zib__.upd", "tmp-planted"}) {
                            std::string inner = path + "/" + name;
                            if (symlink("/etc/passwd", inner.c_str()) == 0) wins++;
                            int fd = open(inner.c_str(), O_WRONLY | O_CREAT, 0777);
                            if (fd >= 0) {
                                wins++;
                                close(fd);
                            }
                        }
                    }
                }
                // The old fixed names, planted above the private folder.
                for (const char* name : {"zibupd__.sh", "zib__.upd"}) {
                    std::string planted = shared + "/" + name;
                    WriteFile(planted, "#!/bin/sh\necho planted\n");
                    chmod(planted.c_str(), 0777);
                }
                struct timespec ts = {0, 200 * 1000};
                nanosleep(&ts, nullptr);
                if (Exists(shared + "/.stop")) break;
            }
            std::string text = std::to_string(wins);
            if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
            _exit(0);
        }
        close(fds[1]);
        readFd_ = fds[0];
    }
    // Stops the intruder; its successes, or -1 when it could not run as the stranger.
    long Stop(const std::string& shared) {
        if (pid_ <= 0) return -1;
        WriteFile(shared + "/.stop", "");
        int status = 0;
        waitpid(pid_, &status, 0);
        char buf[32] = {0};
        ssize_t n = read(readFd_, buf, sizeof buf - 1);
        close(readFd_);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) return -1;
        return atol(buf);
    }
    ~Intruder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            close(readFd_);
        }
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
};

TEST(PrivateFolder, AnotherUserCannotPlantSwapOrReadWhatTheAgentRuns) {
    gid_t gid = 0;
    const uid_t stranger = Stranger(gid);
    if (stranger == 0) GTEST_SKIP() << "needs root and useradd for a second user";
    TempDir dir;
    // A shared folder as /tmp is: everybody may write, the sticky bit keeps others' entries.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string shared = dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string zibPath = dir.File("zib");
    const std::string original = ReadFile(ZIB_BINARY);
    WriteFile(zibPath, original);
    ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
    AgentConfig config(dir);
    config.Set("tmpdir", shared)
        .Set("zibpath", zibPath)
        .Set("timeout", "4000")
        .Set("allowupdates", "1")
        .Set("updateaddr", "127.0.0.1");
    Agent agent(dir, config, {"-i"}, zibPath);
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();

    Intruder intruder(stranger, gid, shared);
    for (int i = 0; i < 30; i++) {
        const std::string word = "genuine-" + std::to_string(i);
        Lines_t r =
            Ask(agent, "TEST-ShellScript", {"/bin/sh %script%", S("echo " + word), "", "5", "1"});
        ASSERT_EQ(r.size(), 3u) << i;
        EXPECT_EQ(r[0], "200");
        EXPECT_EQ(r[1], word);
    }
    const std::string next = original + "\n-- the operator's build --\n";
    WriteFile(dir.File("zib-next"), next);
    RunResult sent = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(agent.Port()), "-t", "10",
                               "--upgrade", dir.File("zib-next")},
                              30000, {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(sent.out, "200\n") << sent.err;
    EXPECT_TRUE(agent.WaitForOutput("Upgrade installed\n", 20000)) << agent.Output();
    ASSERT_TRUE(agent.WaitListening(20000, 2));
    EXPECT_EQ(intruder.Stop(shared), 0);
    EXPECT_EQ(ReadFile(zibPath), next);
    EXPECT_EQ(agent.Output().find("planted"), std::string::npos);
}

}  // namespace
