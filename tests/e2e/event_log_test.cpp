// The event log of a running agent against hostile names and texts: log names planted as
// links in a folder others may write, a peer's command made to forge lines or run in a
// shell, and the events sent to a real system logger.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/rsyslog_receiver.h"
#include "protocol/client.h"
#include "util/platform.h"

using namespace e2e;

namespace {

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class EventLogTest : public AgentTestBase {
protected:
    // An unknown command: logged as a failure with the command in double quotes.
    void SendCommand(const std::string& command) {
        String reply;
        ASSERT_EQ(agent().Query(command.c_str(), {}, reply), ZQ_OK);
        ASSERT_EQ(Lines(reply)[0], "500");
    }
};

}  // namespace

// A folder everybody may write, sticky or not: a link planted at a log's name, before the
// start or after a rotation moved the log away, never makes the agent write through it.
TEST_F(EventLogTest, LogNamesPlantedAsLinksAreReportedOnceAndNeverWritten) {
    for (const mode_t mode : {01777, 0777}) {
        SCOPED_TRACE(mode == 01777 ? "sticky folder" : "folder without the sticky bit");
        TempDir dir;
        const std::string shared = dir.File("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        const std::string victim = dir.File("root-only");
        WriteFile(victim, "secret\n");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        const std::string badLog = shared + "/bad.log";
        const std::string okLog = shared + "/ok.log";
        ASSERT_EQ(symlink(victim.c_str(), badLog.c_str()), 0);

        AgentConfig config(dir);
        config.Set("badlogfile", badLog).Set("oklogfile", okLog).Set("verboselogfile", "");
        Agent agent(dir, config);
        ASSERT_TRUE(agent.WaitListening()) << agent.Output();
        String reply;
        for (int i = 0; i < 3; i++) ASSERT_EQ(agent.Query("NO-SUCH-COMMAND", {}, reply), ZQ_OK);
        ASSERT_TRUE(agent.WaitForOutput("Unknown command", 10000, 3)) << agent.Output();

        // The success log is a plain file until a rotation moves it and a link takes its name.
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadFile(okLog).find("TCP connection accepted") != std::string::npos; },
            10000));
        ASSERT_EQ(rename(okLog.c_str(), (okLog + ".1").c_str()), 0);
        ASSERT_EQ(symlink(victim.c_str(), okLog.c_str()), 0);
        PlatformSleepMs(1100);  // the agent looks a log's name up again once a second
        for (int i = 0; i < 3; i++) ASSERT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
        const std::string okReport =
            "Log file " + okLog + " cannot be written: it is a symbolic link\n";
        ASSERT_TRUE(agent.WaitForOutput(okReport)) << agent.Output();

        EXPECT_EQ(ReadFile(victim), "secret\n");
        struct stat st;
        ASSERT_EQ(lstat(badLog.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        const std::string out = agent.Output();
        const std::string badReport =
            "Log file " + badLog + " cannot be written: it is a symbolic link\n";
        EXPECT_EQ(Count(out, badReport), 1) << out;
        EXPECT_EQ(Count(out, okReport), 1) << out;
        // The report went to the log that could be written then.
        EXPECT_EQ(Count(ReadFile(okLog + ".1"), badReport), 1);
    }
}

// A peer's command is shown in double quotes: whatever it holds, it cannot end its line,
// start a forged one, or leave the quotes, also when the log is given to a shell.
TEST_F(EventLogTest, APeersCommandCannotForgeLinesOrLeaveItsQuotes) {
    Start();
    const std::string marker = dir_.File("ran");
    const std::vector<std::string> commands = {
        "\"; touch " + marker + "-1; #",
        "$(touch " + marker + "-2)",
        "`touch " + marker + "-3`",
        "\\\"; touch " + marker + "-4; #",
        "FOO\r[01/01/2026 00:00:00]\t 10.9.9.9\t TCP connection accepted",
    };
    for (const std::string& c : commands) SendCommand(c);
    ASSERT_TRUE(agent().WaitForOutput("Unknown command", 10000, int(commands.size())))
        << agent().Output();

    const std::string bad = ReadFile(dir_.File("bad.log"));
    EXPECT_EQ(Count(bad, "\n"), int(commands.size())) << bad;
    EXPECT_EQ(Count(bad, "\r"), 0) << bad;
    EXPECT_EQ(Count(bad, "10.9.9.9"), 1) << bad;
    EXPECT_NE(bad.find("\t Unknown command \"%22; touch "), std::string::npos) << bad;
    EXPECT_NE(bad.find("\t Unknown command \"FOO%0D[01/01/2026 00:00:00]%09 10.9.9.9%09 TCP"),
              std::string::npos)
        << bad;
    // Every line is the agent's: date, peer, message.
    std::regex shape(
        "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\t 127\\.0\\.0\\.1\t Unknown command \"[^\"\\r\\n\\t$`\\\\]*\"");
    for (const std::string& line : Lines(String(bad.c_str())))
        EXPECT_TRUE(std::regex_match(line, shape)) << line;

    // Given to a shell, each line stays inert text.
    RunResult sh = e2e::Run({"/bin/sh", "-c", "cd '" + dir_.Path() + "' && sh ./bad.log"}, 20000);
    for (int i = 1; i <= 4; i++)
        EXPECT_NE(access((marker + "-" + std::to_string(i)).c_str(), F_OK), 0) << i << sh.err;
}

// With "logsystem", the events of the log files go to the system logger too, with the
// facility asked and a severity by their type; without it the logger hears nothing.
TEST_F(EventLogTest, EventsReachARealSystemLogger) {
    const std::string binary = RsyslogReceiver::Binary();
    if (binary.empty()) GTEST_SKIP() << "rsyslogd is not installed: the receiver test is skipped";
    TempDir logDir;
    const std::string socketPath = logDir.File("log.sock");
    RsyslogReceiver receiver(logDir, binary,
                             "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                             "input(type=\"imuxsock\" Socket=\"" +
                                 socketPath + "\")\n");
    ASSERT_TRUE(receiver.WaitReady([&] { return access(socketPath.c_str(), F_OK) == 0; }, 10000))
        << receiver.Output();

    struct Case {
        const char* logsystem;
        const char* facility;
        const char* facilityText;  // as rsyslog names it; null: nothing may arrive
    } cases[] = {
        {"1", "local3", "local3"},
        {"1", "daemon", "daemon"},
        {"1", "1", "user"},
        {"0", "local5", nullptr},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.facility);
        TempDir dir;
        AgentConfig config(dir);
        config.Set("logsystem", c.logsystem)
            .Set("logfacility", c.facility)
            .Set("logsocket", socketPath);
        Agent agent(dir, config);
        ASSERT_TRUE(agent.WaitListening()) << agent.Output();
        const std::string command =
            "MARK-" + std::to_string(getpid()) + "-" + std::to_string(round++);
        String reply;
        ASSERT_EQ(agent.Query(command.c_str(), {}, reply), ZQ_OK);
        ASSERT_EQ(agent.Query("GetInfo", {}, reply), ZQ_OK);
        ASSERT_TRUE(agent.WaitForOutput("Unknown command \"" + command + "\"")) << agent.Output();

        const std::string pid = std::to_string(agent.Pid());
        if (c.facilityText == nullptr) {
            // A later agent's message shows the logger has taken everything sent before it.
            TempDir laterDir;
            AgentConfig later(laterDir);
            later.Set("logsystem", "1").Set("logsocket", socketPath);
            Agent next(laterDir, later);
            ASSERT_TRUE(next.WaitListening()) << next.Output();
            const std::string nextCommand = command + "-later";
            ASSERT_EQ(next.Query(nextCommand.c_str(), {}, reply), ZQ_OK);
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return ReadFile(receiver.Received()).find(nextCommand) != std::string::npos;
                },
                10000))
                << ReadFile(receiver.Received()) << receiver.Output();
            EXPECT_EQ(ReadFile(receiver.Received()).find(command + "\""), std::string::npos);
            continue;
        }
        // "<pri> facility severity <PRI>Mmm dd hh:mm:ss zib[pid]: peer message"
        const std::string stamp =
            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
            "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] zib\\[" +
            pid + "\\]: ";
        const std::regex failure("(\\d+) " + std::string(c.facilityText) + " warning <\\1>" +
                                 stamp + "127\\.0\\.0\\.1 Unknown command \"" + command + "\"");
        const std::regex success("(\\d+) " + std::string(c.facilityText) + " info <\\1>" + stamp +
                                 "127\\.0\\.0\\.1 TCP connection accepted");
        std::string all;
        int failures = 0, successes = 0, others = 0;
        // Two connections accepted and one unknown command, each once; nothing else of this agent.
        WaitUntil(
            [&] {
                all = ReadFile(receiver.Received());
                failures = successes = others = 0;
                for (const std::string& line : Lines(String(all.c_str()))) {
                    if (line.find("zib[" + pid + "]") == std::string::npos) continue;
                    const bool f = std::regex_match(line, failure),
                               s = std::regex_match(line, success);
                    failures += f;
                    successes += s;
                    others += !f && !s;
                }
                return failures >= 1 && successes >= 2;
            },
            10000);
        EXPECT_EQ(failures, 1) << all << receiver.Output();
        EXPECT_EQ(successes, 2) << all;
        EXPECT_EQ(others, 0) << all;
    }
}

namespace {

// A datagram socket bound at path, as a system logger listens: -1 when it cannot be made.
int BindLogger(const std::string& path) {
    sockaddr_un at;
    std::memset(&at, 0, sizeof at);
    at.sun_family = AF_UNIX;
    if (path.size() >= sizeof at.sun_path) return -1;
    std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads datagrams from fd for up to timeoutMs until one holds what; all read go to seen.
bool ReceiveHolding(int fd, const std::string& what, std::string& seen, int timeoutMs) {
    return WaitUntil(
        [&] {
            char buf[4096];
            for (;;) {
                const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                seen.append(buf, size_t(n)).append("\n");
            }
            return seen.find(what) != std::string::npos;
        },
        timeoutMs);
}

}  // namespace

// The system logger's socket gone: the events that cannot reach it are not lost silently.
// The failure is told once, on the console and in the failure log, and once more when an
// event reaches the logger again, with the count of the events lost meanwhile.
TEST_F(EventLogTest, ASystemLogThatIsGoneIsReportedOnceAndAgainWhenItWorks) {
    const std::string socketPath = dir_.File("log.sock");
    int logger = BindLogger(socketPath);
    ASSERT_GE(logger, 0) << socketPath;
    config_.Set("logsystem", "1").Set("logsocket", socketPath);
    Start();
    std::string seen;
    SendCommand("MARK-first");
    EXPECT_TRUE(ReceiveHolding(logger, "MARK-first", seen, 10000)) << seen;

    close(logger);
    ASSERT_EQ(unlink(socketPath.c_str()), 0);
    const int lostCommands = 5;
    for (int i = 0; i < lostCommands; i++) SendCommand("LOST-" + std::to_string(i));
    const std::string failed = "System log " + socketPath + " cannot be written: ";
    ASSERT_TRUE(agent().WaitForOutput(failed)) << agent().Output();

    logger = BindLogger(socketPath);
    ASSERT_GE(logger, 0);
    PlatformSleepMs(1100);  // a system log that failed is tried again once a second
    SendCommand("MARK-again");
    const std::string again = "System log " + socketPath + " is written again, ";
    ASSERT_TRUE(agent().WaitForOutput(again)) << agent().Output();
    EXPECT_TRUE(ReceiveHolding(logger, "MARK-again", seen, 10000)) << seen;
    // The logger itself is told that it missed events.
    EXPECT_TRUE(ReceiveHolding(logger, "is written again, ", seen, 10000)) << seen;
    close(logger);

    const std::string out = agent().Output();
    const std::string bad = ReadFile(dir_.File("bad.log"));
    for (const std::string* text : {&out, &bad}) {
        EXPECT_EQ(Count(*text, failed), 1) << *text;
        EXPECT_EQ(Count(*text, again), 1) << *text;
    }
    // Every event of the lost commands is counted: at least their failures.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("is written again, (\\d+) events lost\n")))
        << out;
    EXPECT_GE(std::stoi(m[1]), lostCommands) << out;
    EXPECT_EQ(seen.find("LOST-"), std::string::npos) << seen;
}

// An agent whose log files reach the file size limit (which cuts a write short as a full disk
// does): the verbose log keeps whole lines only, and the console says why it stopped.
TEST_F(EventLogTest, ALogLineCutShortLeavesNoPartOfItInTheLog) {
    const rlim_t limit = 20000;  // the verbose log reaches it before the console does
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit)
        GTEST_SKIP() << "the file size limit is below " << limit;
    // Set here across the start, so that the agent has them from its first instruction.
    struct rlimit low = saved;
    low.rlim_cur = limit;
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    agent_.reset(new Agent(dir_, config_, {"-i", "-v"}));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
    ASSERT_TRUE(agent().WaitListening()) << agent().Output();

    const std::string verbose = dir_.File("verbose.log");
    const std::string report = "Log file " + verbose + " cannot be written: ";
    String reply;
    for (int i = 0; i < 600 && agent().Output().find(report) == std::string::npos; i++)
        ASSERT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK) << i;
    ASSERT_TRUE(agent().WaitForOutput(report)) << agent().Output().substr(0, 2000);

    const std::string log = ReadFile(verbose);
    ASSERT_FALSE(log.empty());
    EXPECT_LE(log.size(), size_t(limit));
    EXPECT_EQ(log.back(), '\n');
    const std::regex whole(
        "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\t (127\\.0\\.0\\.1|zib\t)\t [^\n]*");
    size_t b = 0, lines = 0;
    for (size_t e = log.find('\n'); e != std::string::npos; b = e + 1, e = log.find('\n', b)) {
        const std::string line = log.substr(b, e - b);
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        EXPECT_EQ(Count(line, "]\t "), 1) << line;  // a line glued to a cut one: two stamps
        lines++;
    }
    EXPECT_GT(lines, 100u);
}
