// The event log: line formats, where each type of event goes, the 511-character cut, log
// file placement, and lines written by many threads at once.
#include "config_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "config/log.h"
#include "support/wait.h"
#include "util/platform.h"

namespace {

class LogTest : public TempDirTest {
protected:
    // Settings as the tests want them; log file names relative to the settings file.
    void Configure(int interactive, int verbose, int verboseDebug, int logSuccess, int logFails,
                   const char* verboseLog = "verbose.log") {
        String msg;
        std::string path = cfg;
        ZIBSettings.Change(
            [&](TZIBSettings& s) {
                s = TZIBSettings();
                std::snprintf(s.configFile, sizeof s.configFile, "%s", path.c_str());
                s.interactive = interactive;
                s.verbose = verbose;
                s.verboseDebug = verboseDebug;
                s.logSuccess = logSuccess;
                s.logFails = logFails;
                s.okLogFile = "ok.log";
                s.badLogFile = "bad.log";
                s.verboseLogFile = verboseLog;
            },
            0, msg);
    }
    std::string Log(const char* name) { return ReadFile(dir + "/" + name); }

    // Runs f with standard output going to a file, and returns what it printed.
    template <class F>
    std::string Console(F f) {
        std::string out = dir + "/stdout";
        fflush(stdout);
        int saved = dup(1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        f();
        FlushConsole();
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return ReadFile(out);
    }

    static in_addr Addr(const char* text) {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        return a;
    }
};

TEST_F(LogTest, ConsoleAndFileLineFormats) {
    Configure(1, 0, 0, 1, 1);
    std::string console = Console([] {
        showmessage("TCP connection accepted\n", Addr("10.0.0.5"), mtOk, 0);
        showmessage("Listening...\n", LOCAL, mtInfo, 0);
    });
    std::regex consoleLines(
        "\\[zib\\]\\[\\d\\d:\\d\\d:\\d\\d\\]\t 10\\.0\\.0\\.5\t TCP connection accepted\n"
        "\\[zib\\]\\[\\d\\d:\\d\\d:\\d\\d\\]\t zib\t\t Listening\\.\\.\\.\n");
    EXPECT_TRUE(std::regex_match(console, consoleLines)) << console;

    std::regex fileLine(
        "\\[(\\d\\d)/(\\d\\d)/(\\d{4}) \\d\\d:\\d\\d:\\d\\d\\]\t 10\\.0\\.0\\.5\t "
        "TCP connection accepted\n");
    std::smatch m;
    std::string ok = Log("ok.log");
    ASSERT_TRUE(std::regex_match(ok, m, fileLine)) << ok;
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    EXPECT_EQ(std::stoi(m[1]), t.tm_mon + 1);  // month first, then day, then the full year
    EXPECT_EQ(std::stoi(m[3]), t.tm_year + 1900);
}

TEST_F(LogTest, EachTypeGoesWhereItsSettingsSay) {
    struct Case {
        int interactive, verbose, verboseDebug, logSuccess, logFails;
        MsgType type;
        bool console, ok, bad, verboseLog;
    } cases[] = {
        {1, 1, 0, 1, 1, mtOk, true, true, false, true},
        {1, 1, 0, 0, 1, mtOk, true, false, false, true},
        {0, 0, 0, 1, 1, mtBad, false, false, true, false},
        {1, 1, 0, 1, 0, mtBad, true, false, false, true},
        {1, 1, 0, 1, 1, mtInfo, true, false, false, true},
        {0, 0, 0, 1, 1, mtInfo, false, false, false, false},
        {1, 1, 0, 1, 1, mtDebug, false, false, false, false},
        {1, 1, 1, 1, 1, mtDebug, true, false, false, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Emptied, not deleted: an open log file is looked up again only once a second.
        for (const char* f : {"ok.log", "bad.log", "verbose.log"})
            truncate((dir + "/" + f).c_str(), 0);
        Configure(c.interactive, c.verbose, c.verboseDebug, c.logSuccess, c.logFails);
        std::string console = Console([&] { showmessage("event %d\n", LOCAL, c.type, 1, i); });
        std::string text = "event " + std::to_string(i) + "\n";
        auto has = [&](const std::string& s) {
            return s.size() > text.size() &&
                   s.compare(s.size() - text.size(), text.size(), text) == 0;
        };
        EXPECT_EQ(has(console), c.console) << "case " << i;
        EXPECT_EQ(has(Log("ok.log")), c.ok) << "case " << i;
        EXPECT_EQ(has(Log("bad.log")), c.bad) << "case " << i;
        EXPECT_EQ(has(Log("verbose.log")), c.verboseLog) << "case " << i;
        i++;
    }
    // Verbose with an empty verbose log name writes no verbose log anywhere.
    unlink((dir + "/verbose.log").c_str());
    Configure(0, 1, 0, 0, 0, "");
    showmessage("nowhere\n", LOCAL, mtInfo, 0);
    EXPECT_FALSE(Exists(dir + "/verbose.log"));
}

TEST_F(LogTest, MessagesAreCutAt511AndNeverTakenAsAFormat) {
    Configure(0, 1, 0, 0, 0);
    std::string longText(600, 'x');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    showmessage(longText.c_str(), LOCAL, mtInfo, 0);  // format 0: taken literally
#pragma GCC diagnostic pop
    std::string line = Log("verbose.log");
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.back(), 'x');  // the cut line has lost its line end

    truncate((dir + "/verbose.log").c_str(), 0);
    const char* peer = "%s%n%x 100%";
    showmessage("Unknown command \"%s\"\n", LOCAL, mtInfo, 1, peer);
    // With format 0 a '%' is plain text (the compiler's format check is silenced on purpose).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    showmessage("50% done\n", LOCAL, mtInfo, 0);
#pragma GCC diagnostic pop
    std::string text = Log("verbose.log");
    EXPECT_NE(text.find("\t Unknown command \"%s%n%x 100%\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t 50% done\n"), std::string::npos) << text;

    truncate((dir + "/verbose.log").c_str(), 0);
    showmessage("%s", LOCAL, mtInfo, 1, std::string(700, 'y').c_str());
    EXPECT_EQ(Log("verbose.log").size(), 511u);
}

TEST_F(LogTest, LogFilePlacementAndRecreation) {
    Configure(0, 0, 0, 1, 1);
    String msg;
    // A bare name goes beside the settings file; a name with a directory part is used as is.
    ZIBSettings.Change([&](TZIBSettings& s) { s.badLogFile = (dir + "/sub/bad.log").c_str(); }, 0,
                       msg);
    mkdir((dir + "/sub").c_str(), 0700);
    showmessage("one\n", LOCAL, mtOk, 0);
    showmessage("two\n", LOCAL, mtBad, 0);
    EXPECT_NE(Log("ok.log").find("one\n"), std::string::npos);
    EXPECT_NE(Log("sub/bad.log").find("two\n"), std::string::npos);

    // Moved away while running (as a rotation does): the old file keeps what it had, and a
    // line written once the name has been looked up again creates the file anew.
    ASSERT_EQ(rename((dir + "/ok.log").c_str(), (dir + "/ok.log.1").c_str()), 0);
    PlatformSleepMs(1100);
    showmessage("three\n", LOCAL, mtOk, 0);
    std::string ok = Log("ok.log");
    EXPECT_EQ(ok.find("one"), std::string::npos);
    EXPECT_NE(ok.find("three\n"), std::string::npos);
    EXPECT_EQ(Log("ok.log.1").find("three"), std::string::npos);

    // An unwritable log drops the line quietly.
    ZIBSettings.Change([&](TZIBSettings& s) { s.okLogFile = (dir + "/none/ok.log").c_str(); }, 0,
                       msg);
    showmessage("four\n", LOCAL, mtOk, 0);
    EXPECT_FALSE(Exists(dir + "/none"));

    writelog(String("direct.log"), "direct line\n");
    writelog(String(""), "ignored\n");
    writelog(String("null.log"), nullptr);
    EXPECT_EQ(Log("direct.log"), "direct line\n");
    EXPECT_FALSE(Exists(dir + "/null.log"));
}

// A log file that cannot be written is reported once in the other logs and on the console,
// and once more when it can be written again; the lines in between are not reported.
TEST_F(LogTest, AnUnwritableLogIsReportedOnceAndAgainWhenItWorks) {
    Configure(1, 0, 0, 1, 1);
    ASSERT_EQ(mkdir((dir + "/ok.log").c_str(), 0700), 0);  // a folder where the file should be
    std::string console = Console([] {
        for (int i = 0; i < 5; i++) showmessage("lost %d\n", LOCAL, mtOk, 1, i);
    });
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    const std::string failed = "Log file " + dir + "/ok.log cannot be written: ";
    EXPECT_EQ(count(Log("bad.log"), failed), 1) << Log("bad.log");
    EXPECT_EQ(count(console, failed), 1) << console;
    EXPECT_EQ(count(console, "lost "), 5);  // the console still shows every event

    ASSERT_EQ(rmdir((dir + "/ok.log").c_str()), 0);
    PlatformSleepMs(1100);  // failing files are tried again once a second
    console = Console([] {
        showmessage("back\n", LOCAL, mtOk, 0);
        showmessage("still back\n", LOCAL, mtOk, 0);
    });
    const std::string again = "Log file " + dir + "/ok.log is written again\n";
    EXPECT_EQ(count(Log("bad.log"), again), 1);
    EXPECT_EQ(count(console, again), 1);
    EXPECT_NE(Log("ok.log").find("\t back\n"), std::string::npos);
    EXPECT_NE(Log("ok.log").find("\t still back\n"), std::string::npos);
}

// A line that the file system takes only in part (here at the file size limit, where a full
// disk cuts a write too) is cut off again: the log keeps whole lines only, and once there is
// room again the next lines start on a line of their own, in the log and the verbose log.
TEST_F(LogTest, ALineCutShortByTheFileSystemIsTakenBack) {
    Configure(0, 1, 0, 1, 1);
    // In a child, whose file size limit and signal disposition are its own: the limit falls
    // inside the 19th line of both logs.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit low = saved;
        low.rlim_cur = 1000;
        if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(2);
        for (int i = 0; i < 40; i++) showmessage("before %d padding-padding\n", LOCAL, mtOk, 1, i);
        if (setrlimit(RLIMIT_FSIZE, &saved) != 0) _exit(3);
        PlatformSleepMs(1100);  // a log that failed is tried again once a second
        for (int i = 0; i < 5; i++) showmessage("after %d\n", LOCAL, mtOk, 1, i);
        _exit(0);
    }
    int status = -1;
    ASSERT_TRUE(support::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::regex whole(
        "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\t zib\t\t "
        "(before \\d+ padding-padding|after \\d|Log file [^\n]*)");
    for (const char* name : {"ok.log", "verbose.log"}) {
        SCOPED_TRACE(name);
        const std::string log = Log(name);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n');
        size_t b = 0;
        for (size_t e = log.find('\n'); e != std::string::npos; b = e + 1, e = log.find('\n', b))
            EXPECT_TRUE(std::regex_match(log.substr(b, e - b), whole)) << log.substr(b, e - b);
        EXPECT_NE(log.find("\t before 17 padding-padding\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("before 18"), std::string::npos) << log;  // the limit was reached
        for (int i = 0; i < 5; i++)
            EXPECT_NE(log.find("\t after " + std::to_string(i) + "\n"), std::string::npos) << log;
    }
    const std::string bad = Log("bad.log");
    EXPECT_NE(bad.find("Log file " + dir + "/ok.log cannot be written: "), std::string::npos)
        << bad;
    EXPECT_NE(bad.find("Log file " + dir + "/ok.log is written again\n"), std::string::npos) << bad;
}

// A console that does not drain never holds up the caller: its lines are dropped and
// counted, and the count is shown once the console takes lines again.
TEST_F(LogTest, AConsoleThatDoesNotDrainLosesLinesNotTime) {
    Configure(1, 0, 0, 0, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Fill the pipe, then leave its write end blocking, as a console's would be.
    fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    std::string junk(4096, 'j');
    while (write(pipeFds[1], junk.data(), junk.size()) > 0) {}
    fcntl(pipeFds[1], F_SETFL, 0);
    fflush(stdout);
    const int saved = dup(1);
    dup2(pipeFds[1], 1);

    std::atomic<bool> done(false);
    std::thread writer([&] {
        for (int i = 0; i < 7; i++) showmessage("blocked %d\n", LOCAL, mtInfo, 1, i);
        done = true;
    });
    for (int waited = 0; waited < 5000 && !done; waited += 10) PlatformSleepMs(10);
    const bool returned = done;
    // A line of the main thread is written at once, with those that waited for the writer
    // thread: all of them find the console full.
    showmessage("also blocked\n", LOCAL, mtInfo, 0);
    // Drain whatever happens, so a blocked writer is released and the test can end.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (read(pipeFds[0], buf, sizeof buf) > 0) {}
    writer.join();
    EXPECT_TRUE(returned) << "showmessage waited for the console";

    showmessage("drained\n", LOCAL, mtInfo, 0);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(pipeFds[1]);
    std::string out;
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(pipeFds[0]);
    const size_t lost = out.find("\t 8 console lines lost\n");
    EXPECT_NE(lost, std::string::npos) << out;
    EXPECT_LT(lost, out.find("\t drained\n"));
    EXPECT_EQ(out.find("blocked"), std::string::npos);
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    Configure(1, 1, 0, 1, 0);
    const int threads = 8, lines = 200;
    std::string console = Console([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([t] {
                std::string pad(300, static_cast<char>('a' + t));
                for (int i = 0; i < lines; i++)
                    showmessage("T%d #%d %s\n", LOCAL, t % 2 ? mtOk : mtInfo, 1, t, i, pad.c_str());
            });
        for (auto& p : pool) p.join();
    });
    std::regex one("(\\[zib\\])?\\[[^\\]]+\\]\t zib\t\t T(\\d) #(\\d+) ([a-h])\\4{299}");
    auto check = [&](const std::string& text, int expected) {
        std::vector<std::vector<int>> seen(threads);
        size_t b = 0;
        int count = 0;
        while (b < text.size()) {
            size_t e = text.find('\n', b);
            ASSERT_NE(e, std::string::npos);
            std::string line = text.substr(b, e - b);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, one)) << line.substr(0, 80);
            int t = std::stoi(m[2]);
            EXPECT_EQ(m[4].str()[0], 'a' + t);
            seen[t].push_back(std::stoi(m[3]));
            count++;
            b = e + 1;
        }
        EXPECT_EQ(count, expected);
        // Each thread's lines arrive whole and in its own order.
        for (auto& v : seen)
            for (size_t i = 1; i < v.size(); i++) EXPECT_LT(v[i - 1], v[i]);
    };
    check(console, threads * lines);
    check(Log("verbose.log"), threads * lines);
    check(Log("ok.log"), threads / 2 * lines);
}

// A log name that is not a plain file of its own is never written through: a symbolic link
// planted at the name (from the start, or after a rotation moved the file away), a hard link
// to another file, a pipe. Each is reported once, and the file behind it stays untouched.
TEST_F(LogTest, ALogNameThatIsNotAPlainFileIsReportedOnceAndNeverWritten) {
    const std::string victim = dir + "/victim";
    const std::string okLog = dir + "/ok.log";
    struct Case {
        const char* what;
        const char* reason;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a file", "it is a symbolic link",
         [&] { ASSERT_EQ(symlink(victim.c_str(), okLog.c_str()), 0); }},
        {"a link to nowhere", "it is a symbolic link",
         [&] { ASSERT_EQ(symlink((dir + "/absent").c_str(), okLog.c_str()), 0); }},
        {"a hard link", "it has other names (hard links)",
         [&] { ASSERT_EQ(link(victim.c_str(), okLog.c_str()), 0); }},
        {"a pipe nobody reads", "it is not a regular file",
         [&] { ASSERT_EQ(mkfifo(okLog.c_str(), 0600), 0); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int rotated = 0; rotated < 2; rotated++) {
            SCOPED_TRACE(rotated ? "planted after a rotation" : "planted before the first line");
            unlink(okLog.c_str());
            unlink((dir + "/absent").c_str());
            WriteFile(victim, "root only\n");
            chmod(victim.c_str(), 0600);
            Configure(0, 0, 0, 1, 1);
            // Another log name first, so that the slot starts afresh; the reports go to a
            // failure log of this round's own.
            String msg;
            ZIBSettings.Change([&](TZIBSettings& s) { s.okLogFile = "other.log"; }, 0, msg);
            showmessage("elsewhere\n", LOCAL, mtOk, 0);
            const std::string badLog = "bad-" + std::to_string(round++) + ".log";
            ZIBSettings.Change(
                [&](TZIBSettings& s) {
                    s.okLogFile = "ok.log";
                    s.badLogFile = badLog.c_str();
                },
                0, msg);
            if (rotated) {
                showmessage("before\n", LOCAL, mtOk, 0);
                ASSERT_EQ(rename(okLog.c_str(), (okLog + ".1").c_str()), 0);
                c.plant();
                PlatformSleepMs(1100);  // the name is looked up again once a second
            } else {
                c.plant();
            }
            // In a thread: a log write that blocks must not hold up this test.
            std::atomic<bool> done(false);
            std::thread writer([&] {
                for (int i = 0; i < 4; i++) showmessage("planted %d\n", LOCAL, mtOk, 1, i);
                done = true;
            });
            for (int waited = 0; waited < 5000 && !done; waited += 10) PlatformSleepMs(10);
            const bool returned = done;
            if (!returned) {
                // Release a writer stuck on the pipe so that the test can end.
                int fd = open(okLog.c_str(), O_RDONLY | O_NONBLOCK);
                char buf[4096];
                for (int i = 0; i < 100 && !done; i++) {
                    if (fd >= 0)
                        while (read(fd, buf, sizeof buf) > 0) {}
                    PlatformSleepMs(10);
                }
                if (fd >= 0) close(fd);
            }
            writer.join();
            EXPECT_TRUE(returned) << "a log line waited on the log's name";
            EXPECT_EQ(ReadFile(victim), "root only\n");
            EXPECT_FALSE(Exists(dir + "/absent"));
            const std::string bad = Log(badLog.c_str());
            const std::string report =
                "Log file " + okLog + " cannot be written: " + c.reason + "\n";
            size_t first = bad.find(report);
            EXPECT_NE(first, std::string::npos) << bad;
            if (first != std::string::npos) {
                EXPECT_EQ(bad.find(report, first + 1), std::string::npos) << bad;
            }
        }
    }
}

// What a peer sends reaches a log line escaped: no control byte can end the line or start a
// forged one, and no quote or shell expansion can leave the double quotes it is shown in.
TEST_F(LogTest, PeerTextIsEscapedInLogLines) {
    Configure(0, 1, 0, 0, 0);
    struct Case {
        const char* peer;
        const char* logged;
    } cases[] = {
        {"GetInfo\r\n[01/01/2026 00:00:00]\t 10.0.0.1\t forged",
         "GetInfo%0D%0A[01/01/2026 00:00:00]%09 10.0.0.1%09 forged"},
        {"\"; touch /tmp/x; #", "%22; touch /tmp/x; #"},
        {"$(touch /tmp/x)`id`\\", "%24(touch /tmp/x)%60id%60%5C"},
        {"bell\a del\x7f esc\x1b[2J", "bell%07 del%7F esc%1B[2J"},
        {"100% plain, 'single' ok", "100% plain, 'single' ok"},
    };
    for (const Case& c : cases) {
        truncate((dir + "/verbose.log").c_str(), 0);
        showmessage("Unknown command \"%s\"\n", Addr("10.0.0.5"), mtInfo, 1, c.peer);
        const std::string text = Log("verbose.log");
        EXPECT_NE(text.find("\t Unknown command \"" + std::string(c.logged) + "\"\n"),
                  std::string::npos)
            << c.peer << " gave " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    // A whole line given as the text keeps its own line end; a line end inside it does not.
    truncate((dir + "/verbose.log").c_str(), 0);
    showmessage("%s", LOCAL, mtInfo, 1, "one\ntwo\n");
    showmessage("%s and %d\n", LOCAL, mtInfo, 1, "three\n", 4);
    // Texts without such bytes and the other conversions come out as printf makes them.
    showmessage("%ld|%5s|%-4s|%.2s|%x|%u|%c|%%|%*d\n", LOCAL, mtInfo, 1, -7L, "ab", "cd", "efgh",
                255u, 4000000000u, 'z', 3, 9);
    const std::string all = Log("verbose.log");
    EXPECT_NE(all.find("\t -7|   ab|cd  |ef|ff|4000000000|z|%|  9\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\t one%0Atwo\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\t three%0A and 4\n"), std::string::npos) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
}

}  // namespace
