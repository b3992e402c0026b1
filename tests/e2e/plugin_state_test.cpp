// zib-query --plugin for what a stateless caller cannot do by itself: text-log checks that
// keep their scan state in a file between runs, plugins run on the agent's host, and trials
// answered by the agent's handlers without an agent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "support/peers.h"

using namespace e2e;

namespace {

class PluginStateTest : public AgentTestBase {
protected:
    void SetUp() override {
        config_.Set("shellscript", "1").Set("textlog", "1");
        Start();
        log_ = dir_.Path() + "/app.log";
        state_ = dir_.Path() + "/app.state";
        WriteFile(log_, "old error line\n");
    }

    RunResult Plugin(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {ZIB_QUERY_BINARY, "-p", std::to_string(agent().Port()), "--plugin"});
        return e2e::Run(args, 150000, {{"ZIB_PASSWORD", kPassword}});
    }

    // A TEST-TextLog check of log_ for "error", stop at the first match.
    RunResult Check(std::vector<std::string> options = {}) {
        std::vector<std::string> args = options;
        for (const char* a : {"--state-file", state_.c_str(), "TEST-TextLog", log_.c_str(), "error",
                              "0", "0", "0", "0", "0", "0", "0"})
            args.push_back(a);
        return Plugin(args);
    }

    void Append(const std::string& text) {
        FILE* f = fopen(log_.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    std::string log_, state_;
};

void ExpectLine(const RunResult& r, int code, const std::string& line, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, code) << r.out << r.err;
    EXPECT_EQ(r.out, line + "\n");
}

TEST_F(PluginStateTest, TextLogReportsEachNewMatchOnce) {
    const std::string shown = log_;
    // First contact: what is there already is not news.
    ExpectLine(
        Check(), 0,
        "ZIB OK - first check of " + shown + ": new lines are watched from now on | count=0;;;0",
        "first contact");
    struct stat st;
    ASSERT_EQ(stat(state_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the state file is private";
    ExpectLine(Check(), 0, "ZIB OK - no new match in " + shown + " | count=0;;;0", "nothing new");
    Append("fine\nfirst error\nfine again\nsecond error: disk\n");
    ExpectLine(
        Check(), 2,
        "ZIB CRITICAL - 2 new matches in " + shown + ", last: second error: disk | count=2;;;0",
        "two new matches");
    ExpectLine(Check(), 0, "ZIB OK - no new match in " + shown + " | count=0;;;0", "reported once");
    // Thresholds on the count instead of CRITICAL for any match.
    Append("third error\n");
    ExpectLine(Check({"-w", "1", "-c", "3"}), 0,
               "ZIB OK - 1 new match in " + shown + ", last: third error | count=1;1;3;0",
               "below the thresholds");
    Append("error 4\nerror 5\n");
    ExpectLine(Check({"-w", "1", "-c", "3"}), 1,
               "ZIB WARNING - 2 new matches in " + shown + ", last: error 5 | count=2;1;3;0",
               "warning on the count");
    // A line still being written is counted when it is whole.
    Append("half an err");
    ExpectLine(Check(), 0, "ZIB OK - no new match in " + shown + " | count=0;;;0", "partial line");
    Append("or\n");
    ExpectLine(Check(), 2,
               "ZIB CRITICAL - 1 new match in " + shown + ", last: half an error | count=1;;;0",
               "line completed");
    // A state of another file is a first contact with this one.
    const std::string other = dir_.Path() + "/other.log";
    WriteFile(other, "error before\n");
    RunResult r = Plugin({"--state-file", state_, "TEST-TextLog", other, "error", "0", "0", "0",
                          "0", "0", "0", "0"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("ZIB OK - first check of " + other), 0u) << r.out;
}

TEST_F(PluginStateTest, TextLog2AndFailures) {
    std::vector<std::string> args = {"--state-file",
                                     state_,
                                     "TEST-TextLog2",
                                     log_,
                                     "0",
                                     "0",
                                     "0",
                                     "0",
                                     "error",
                                     "0",
                                     "0",
                                     "0",
                                     "1",
                                     "panic",
                                     "0",
                                     "0",
                                     "0"};
    EXPECT_EQ(Plugin(args).code, 0);
    Append("a panic\nan error\nquiet\n");
    ExpectLine(Plugin(args), 2,
               "ZIB CRITICAL - 2 new matches in " + log_ + ", last: an error | count=2;;;0",
               "two filters");
    ExpectLine(Plugin(args), 0, "ZIB OK - no new match in " + log_ + " | count=0;;;0", "once");

    // A missing log is the agent's 301, and the state stays as it was.
    std::string before = ReadFile(state_);
    RunResult r =
        Plugin({"--state-file", state_, "TEST-TextLog", dir_.Path() + "/none.log", "error"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.find("ZIB CRITICAL - 301 File does not exist"), 0u) << r.out;
    EXPECT_EQ(ReadFile(state_), before);
    // A file that is no state file is not overwritten.
    WriteFile(state_, "something else\n");
    r = Plugin(args);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - not a state file of zib-query"), 0u) << r.out;
    EXPECT_EQ(ReadFile(state_), "something else\n");
    // The state file serves text logs only, and needs --plugin.
    r = Plugin({"--state-file", state_, "TEST-CPU"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - usage: --state-file serves TEST-TextLog and TEST-TextLog2"),
              0u)
        << r.out;
    r = e2e::Run({ZIB_QUERY_BINARY, "--state-file", state_, "TEST-TextLog", log_}, 20000,
                 {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(r.code, 2);
}

// Two runs at once count every match exactly once between them; a burst beyond one run's
// bound of requests is finished by the next run.
TEST_F(PluginStateTest, ConcurrentRunsAndLongBursts) {
    ASSERT_EQ(Check().code, 0);
    std::string burst;
    for (int i = 0; i < 30; i++) burst += "error " + std::to_string(i) + "\n";
    Append(burst);
    RunResult a, b;
    std::thread ta([&] { a = Check(); });
    std::thread tb([&] { b = Check(); });
    ta.join();
    tb.join();
    auto count = [](const RunResult& r) {
        size_t at = r.out.find("count=");
        return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 6);
    };
    EXPECT_EQ(count(a) + count(b), 30) << a.out << b.out;
    EXPECT_TRUE(count(a) == 0 || count(b) == 0) << a.out << b.out;

    burst.clear();
    for (int i = 0; i < 1003; i++) burst += "error " + std::to_string(i) + "\n";
    Append(burst);
    // A thousand requests in one run: time enough for them on a slow build.
    RunResult r = Check({"-t", "120"});
    EXPECT_EQ(r.out, "ZIB CRITICAL - 1000 new matches (more follow) in " + log_ +
                         ", last: error 999 | count=1000;;;0\n");
    r = Check({"-t", "120"});
    EXPECT_EQ(r.out,
              "ZIB CRITICAL - 3 new matches in " + log_ + ", last: error 1002 | count=3;;;0\n");
}

TEST_F(PluginStateTest, RemotePluginKeepsItsState) {
    // A plugin of the agent's host: a script that prints a status line with data and exits.
    const std::string plugin = dir_.Path() + "/check_thing";
    WriteFile(plugin, "#!/bin/sh\necho \"THING $1 - level $2 | level=$2;5;10;0\"\nexit \"$3\"\n");
    ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
    const struct {
        const char* args;
        int code;
        const char* line;
    } cases[] = {
        {" OK 1 0", 0, "THING OK - level 1 | level=1;5;10;0"},
        {" WARNING 6 1", 1, "THING WARNING - level 6 | level=6;5;10;0"},
        {" CRITICAL 12 2", 2, "THING CRITICAL - level 12 | level=12;5;10;0"},
        {" UNKNOWN x 3", 3, "THING UNKNOWN - level x | level=x;5;10;0"},
        {" odd 1 7", 3,
         "ZIB UNKNOWN - the command ended with status 7: THING odd - level 1 / level=1;5;10;0"},
    };
    for (const auto& c : cases)
        ExpectLine(Plugin({"--run", plugin + c.args}), c.code, c.line, c.args);
    ExpectLine(Plugin({"--run", dir_.Path() + "/no-such-plugin"}), 3,
               "ZIB UNKNOWN - the command ended with status 127", "missing plugin");
    // -t bounds the whole run: the command gets a second less on the agent's host, so that
    // the agent's word on its time-out still comes in time.
    RunResult r = Plugin({"-t", "3", "--run", "sleep 30"});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(
        r.out.find("ZIB UNKNOWN - the agent did not run the command: 301 Script execution error"),
        0u)
        << r.out;
    r = Plugin({"-t", "1", "--run", "sleep 30"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.find("ZIB CRITICAL - no reply from"), 0u) << r.out;
    r = Plugin({"--run", plugin, "GetInfo"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - usage: --run takes no command: GetInfo"), 0u) << r.out;
}

// The command reaches sh as it was given, whatever it holds: what the agent would decode as
// a line break ("%0A", "%0D", CR LF) included.
TEST_F(PluginStateTest, RemotePluginRunsTheCommandByteExact) {
    const std::string out = dir_.Path() + "/out";
    const std::string payloads[] = {
        "rate=5%0A",
        "a%0Db",
        "%0A%0D%0a%%0A%",
        "%",
        "x\r\ny\rz\n",
        "two\nlines\n\n",
        "back\\slash \\n \\\\",
        "$HOME $(id) `id` ${x:-y} \"dq\" *",
        "caf\xc3\xa9 \xe2\x82\xac \xff\x80 \x01\x7f",
        "tab\there",
        "      ",
    };
    for (const std::string& p : payloads) {
        SCOPED_TRACE(p);
        unlink(out.c_str());
        // The payload in single quotes, a quote in it as '\''; and a printf that needs the
        // command line itself kept whole.
        std::string quoted = "'";
        for (char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        ExpectLine(Plugin({"--run", "printf '%s' " + quoted + " > '" + out + "'; echo 'DONE OK'"}),
                   0, "DONE OK", "run");
        EXPECT_EQ(ReadFile(out), p);
    }
    // Quotes of both kinds around the whole line.
    ExpectLine(Plugin({"--run", "echo \"it's\" 'say \"hi\"' 'rate=5%0A'; exit 1"}), 1,
               "it's say \"hi\" rate=5%0A", "quotes");
}

// An empty log (emptied by copytruncate, or empty from the start) stays watched: what is
// written to it next is news.
TEST_F(PluginStateTest, EmptiedLogKeepsItsWatch) {
    ExpectLine(
        Check(), 0,
        "ZIB OK - first check of " + log_ + ": new lines are watched from now on | count=0;;;0",
        "first contact");
    WriteFile(log_, "");
    ExpectLine(Check(), 0, "ZIB OK - no new match in " + log_ + " | count=0;;;0", "emptied");
    ExpectLine(Check(), 0, "ZIB OK - no new match in " + log_ + " | count=0;;;0", "still empty");
    Append("disk error 1\ndisk error 2\n");
    ExpectLine(Check({"-c", "1"}), 2,
               "ZIB CRITICAL - 2 new matches in " + log_ + ", last: disk error 2 | count=2;;1;0",
               "the errors after the truncation");
    ExpectLine(Check(), 0, "ZIB OK - no new match in " + log_ + " | count=0;;;0", "once");

    // Empty at the first check.
    unlink(state_.c_str());
    WriteFile(log_, "");
    ExpectLine(
        Check(), 0,
        "ZIB OK - first check of " + log_ + ": new lines are watched from now on | count=0;;;0",
        "first contact with an empty log");
    Append("an error\n");
    ExpectLine(Check(), 2,
               "ZIB CRITICAL - 1 new match in " + log_ + ", last: an error | count=1;;;0",
               "its first line");
}

// Another user shares the state file's folder (a sticky one, as /tmp) and plants what they
// can there; a run as root writes through none of it, waits on none of it, and ends within -t.
class SharedFolderTest : public PluginStateTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
        const char* name = "zib-other";
        if (!getpwnam(name)) {
            RunResult add = e2e::Run(
                {"/bin/sh", "-c", std::string("useradd -M -r -s /bin/sh ") + name + " 2>&1"},
                30000);
            if (!getpwnam(name))
                GTEST_SKIP() << "cannot create the user " << name << ": " << add.out;
        }
        const passwd* pw = getpwnam(name);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        PluginStateTest::SetUp();
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0711), 0);
        shared_ = dir_.Path() + "/shared";
        ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        state_ = shared_ + "/check.state";
        // A file only root may touch, which the other user would have root overwrite.
        secret_ = dir_.Path() + "/secret";
        WriteFile(secret_, "root only\n");
        ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
        ASSERT_EQ(chmod(log_.c_str(), 0644), 0);
    }

    // The other user's shell command, run as that user.
    void AsOther(const std::string& command) {
        RunResult r = e2e::Run({"/bin/sh", "-c",
                                "exec setpriv --reuid=" + std::to_string(uid_) + " --regid=" +
                                    std::to_string(gid_) + " --clear-groups -- sh -c \"$0\"",
                                command},
                               20000);
        ASSERT_EQ(r.code, 0) << command << ": " << r.err;
    }

    // A check with -t 2, timed; it must end well before a blocked open or lock would.
    RunResult TimedCheck(double& seconds) {
        auto start = std::chrono::steady_clock::now();
        RunResult r = Check({"-t", "2"});
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string shared_, secret_;
};

TEST_F(SharedFolderTest, PlantedLinksAreNotFollowed) {
    // Links at the names a temporary file could have had (the next few hundred process ids)
    // and a dangling link at the lock's name.
    std::string plant;
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "r");
    long last = 0;
    if (f) {
        if (fscanf(f, "%ld", &last) != 1) last = 0;
        fclose(f);
    }
    if (last > 0)
        plant = "i=" + std::to_string(last) + "; while [ $i -lt " + std::to_string(last + 400) +
                " ]; do ln -s '" + secret_ + "' '" + state_ + ".'$i'.tmp'; i=$((i+1)); done; ";
    const std::string made = dir_.Path() + "/made-by-root";
    AsOther(plant + "ln -s '" + made + "' '" + state_ + ".lock'");
    double took = 0;
    RunResult r = TimedCheck(took);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - cannot open the lock file '" + state_ + ".lock'"), 0u)
        << r.out;
    struct stat st;
    EXPECT_NE(lstat(made.c_str(), &st), 0) << "root made the file the lock's link names";
    EXPECT_EQ(ReadFile(secret_), "root only\n");

    // The lock the other user planted gone, the run works beside the planted links.
    ASSERT_EQ(unlink((state_ + ".lock").c_str()), 0);
    ExpectLine(
        Check(), 0,
        "ZIB OK - first check of " + log_ + ": new lines are watched from now on | count=0;;;0",
        "beside the links");
    EXPECT_EQ(ReadFile(secret_), "root only\n") << "written through a planted link";
    ASSERT_EQ(lstat(state_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    Append("an error\n");
    EXPECT_EQ(Check().code, 2);
    EXPECT_EQ(ReadFile(secret_), "root only\n") << "written through a planted link";
}

TEST_F(SharedFolderTest, PlantedNamesDoNotHoldTheRun) {
    // A FIFO at the state file's name.
    AsOther("mkfifo -m 666 '" + state_ + "'");
    double took = 0;
    RunResult r = TimedCheck(took);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - the state file '" + state_ + "' is not a regular file"), 0u)
        << r.out;
    EXPECT_LT(took, 10.0);
    ASSERT_EQ(unlink(state_.c_str()), 0);
    unlink((state_ + ".lock").c_str());  // the run's own, left by it

    // A lock file of the other user, open to all and locked by them.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string lock = state_ + ".lock";
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(1);
        int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || fchmod(fd, 0666) != 0) _exit(1);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        alarm(60);  // ends by itself if the test is gone
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    bool locked = peers::Readable(ready[0], 10000) && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (locked) {
        r = TimedCheck(took);
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_EQ(r.out.find("ZIB UNKNOWN - the lock file '" + lock + "' belongs to another user"),
                  0u)
            << r.out;
        EXPECT_LT(took, 10.0);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(locked) << "the other user's lock was not taken";
    ASSERT_EQ(unlink(lock.c_str()), 0);

    // A lock of this user held by another run: waited for no longer than -t.
    ASSERT_EQ(Check().code, 0);
    int fd = open(lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pid_t mine = fork();
    ASSERT_GE(mine, 0);
    if (mine == 0) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        alarm(60);
        pause();
        _exit(0);
    }
    close(fd);
    PlatformSleepMs(300);
    r = TimedCheck(took);
    kill(mine, SIGKILL);
    waitpid(mine, nullptr, 0);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - the state file '" + state_ +
                         "' is locked by another run still going on"),
              0u)
        << r.out;
    EXPECT_LT(took, 10.0);
}

TEST(PluginShellOff, RemotePluginNeedsShellScripts) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("shellscript", "0");
    Agent agent(dir, config);
    ASSERT_TRUE(agent.WaitListening());
    RunResult r = e2e::Run(
        {ZIB_QUERY_BINARY, "-p", std::to_string(agent.Port()), "--plugin", "--run", "true"}, 20000,
        {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "ZIB UNKNOWN - the agent did not run the command: 600 test is not allowed\n");
}

// --local: the handlers answer under a settings file, with no agent and no password.
TEST(LocalTrial, AnswersAsTheAgentWould) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("countfiles", "1").Set("foldersize", "0");
    const std::string settings = dir.Path() + "/zib.cfg";
    config.Write(settings);
    WriteFile(dir.Path() + "/a.txt", "12345");
    RunResult r = e2e::Run({ZIB_QUERY_BINARY, "--local", "-c", settings, "TEST-CountFiles",
                            dir.Path(), "*.txt", "0", "0", "0"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "200\n1\n");
    r = e2e::Run({ZIB_QUERY_BINARY, "--local", "-c", settings, "--plugin", "-w", "0",
                  "TEST-CountFiles", dir.Path(), "*.txt", "0", "0", "0"});
    EXPECT_EQ(r.out, "ZIB WARNING - count 1 | count=1;0;;0\n");
    EXPECT_EQ(r.code, 1);
    r = e2e::Run({ZIB_QUERY_BINARY, "--local", "--plugin", "--critical", "0", "-c", settings,
                  "TEST-CountFiles", dir.Path(), "*.txt", "0", "0", "0"});
    EXPECT_EQ(r.out, "ZIB CRITICAL - count 1 | count=1;;0;0\n");
    // The settings decide: a disabled test is refused as the agent refuses it.
    r = e2e::Run({ZIB_QUERY_BINARY, "--local", "-c", settings, "--plugin", "TEST-FolderSize",
                  dir.Path(), "0"});
    EXPECT_EQ(r.out, "ZIB UNKNOWN - 600 test is not allowed\n");
    r = e2e::Run(
        {ZIB_QUERY_BINARY, "--local", "-c", settings, "--raw", "TEST-FolderSize", dir.Path(), "0"});
    EXPECT_EQ(r.out, "600\ntest is not allowed\n\r");
    EXPECT_EQ(r.code, 1);
    // A trial is no event of the agent: its logs stay untouched.
    e2e::Run({ZIB_QUERY_BINARY, "--local", "-c", settings, "NO-SUCH-COMMAND"});
    struct stat st;
    EXPECT_NE(stat((dir.Path() + "/bad.log").c_str(), &st), 0);
    // A trial that acts runs each time and leaves the agent's record of served requests alone.
    const std::string marker = dir.Path() + "/ran";
    config.Set("external", "1").Set("replayfile", dir.Path() + "/replay");
    config.Write(settings);
    for (int i = 0; i < 2; i++) {
        unlink(marker.c_str());
        r = e2e::Run({ZIB_QUERY_BINARY, "--local", "-c", settings, "TEST-ExternalPrg",
                      "touch " + marker, "", "", "5000"});
        EXPECT_EQ(r.out, "200\n0\n") << i << r.err;
        EXPECT_EQ(stat(marker.c_str(), &st), 0) << i;
    }
    EXPECT_NE(stat((dir.Path() + "/replay").c_str(), &st), 0);
    // Settings that do not load: no reply, exit 3, the reason on the standard error.
    r = e2e::Run({ZIB_QUERY_BINARY, "--local", "-c", dir.Path() + "/missing.cfg", "GetInfo"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("missing.cfg"), std::string::npos) << r.err;
    r = e2e::Run(
        {ZIB_QUERY_BINARY, "--local", "-c", dir.Path() + "/missing.cfg", "--plugin", "GetInfo"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out.find("ZIB UNKNOWN - the local test did not run"), 0u) << r.out;
    EXPECT_EQ(r.err, "") << "a plugin prints its status line alone";
}

}  // namespace
