// Log rotation under a serving agent: after the log files are renamed (as logrotate and
// newsyslog do), the next lines go to new files under the configured names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"

using namespace e2e;

namespace {

class LogRotateTest : public AgentTestBase {
protected:
    void SetUp() override {
        config_.Set("oklogfile", "ok.log")
            .Set("badlogfile", "bad.log")
            .Set("verboselogfile", "verbose.log");
        Start({"-i", "-v"});
    }

    // One connection (a success line) and one unknown command (a failure line) named tag.
    void Events(const std::string& tag) {
        String reply;
        ASSERT_EQ(agent().Query(tag.c_str(), {}, reply), ZQ_OK);
        ASSERT_EQ(Lines(reply)[0], "500");
    }

    bool Exists(const std::string& name) { return access(dir_.File(name).c_str(), F_OK) == 0; }

    bool Holds(const std::string& name, const std::string& text) {
        return ReadFile(dir_.File(name)).find(text) != std::string::npos;
    }

    // Events until the agent writes all three logs under their names again after a rotation
    // (a rotation tool may have put empty files there already).
    bool LogsBack(const std::string& tag) {
        int n = 0;
        return WaitUntil(
            [&] {
                const std::string event = tag + "-" + std::to_string(n++);
                Events(event);
                return Holds("bad.log", "\"" + event + "\"") &&
                       Holds("verbose.log", "\"" + event + "\"") &&
                       Holds("ok.log", "TCP connection accepted");
            },
            5000);
    }
};

TEST_F(LogRotateTest, NextLinesGoToNewFilesUnderTheConfiguredNames) {
    const char* logs[] = {"ok.log", "bad.log", "verbose.log"};
    Events("ROUND-0");
    ASSERT_TRUE(WaitUntil(
        [&] { return Holds("bad.log", "\"ROUND-0\"") && Holds("verbose.log", "\"ROUND-0\""); },
        5000));
    ASSERT_TRUE(Holds("ok.log", "TCP connection accepted"));

    // Two rotations in a row: the agent must follow each, not only the first. Lines of the
    // first second after a rename may still reach the renamed file (the agent looks a name up
    // again at most once a second; the rotation snippets compress a cycle later for that).
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        for (const char* log : logs) {
            const std::string rotated = std::string(log) + "." + std::to_string(round);
            ASSERT_EQ(std::rename(dir_.File(log).c_str(), dir_.File(rotated).c_str()), 0) << log;
        }
        ASSERT_TRUE(LogsBack("WAIT-" + std::to_string(round)))
            << "no new log files within 5 s of the rename";

        const std::string tag = "ROUND-" + std::to_string(round);
        Events(tag);
        EXPECT_TRUE(WaitUntil([&] { return Holds("bad.log", "\"" + tag + "\""); }, 5000))
            << ReadFile(dir_.File("bad.log"));
        EXPECT_TRUE(WaitUntil([&] { return Holds("verbose.log", "\"" + tag + "\""); }, 5000));
        EXPECT_TRUE(Holds("ok.log", "TCP connection accepted"));
        // Nothing of the round in the renamed files, whose old lines stay.
        for (const char* log : logs) {
            const std::string rotated = std::string(log) + "." + std::to_string(round);
            EXPECT_FALSE(Holds(rotated, "\"" + tag + "\"")) << rotated;
            EXPECT_FALSE(ReadFile(dir_.File(rotated)).empty()) << rotated;
        }
        EXPECT_FALSE(Holds("bad.log", "\"ROUND-" + std::to_string(round - 1) + "\""));
    }

    // A removed log is created again.
    ASSERT_EQ(std::remove(dir_.File("bad.log").c_str()), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            Events("AFTER-REMOVE");
            return Holds("bad.log", "\"AFTER-REMOVE\"");
        },
        5000));
}

// The shipped logrotate snippet itself, pointed at the test's folder and forced twice.
TEST_F(LogRotateTest, ShippedLogrotateSnippet) {
    const char* logrotate = "/usr/sbin/logrotate";
    if (access(logrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    std::string conf = ReadFile(std::string(ZIB_SOURCE_DIR) + "/dist/logrotate/zib");
    const std::string pattern = "/var/log/zib/*.log";
    size_t at = conf.find(pattern);
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, pattern.size(), dir_.Path() + "/*.log");
    WriteFile(dir_.File("logrotate.conf"), conf);
    auto rotate = [&] {
        RunResult r = e2e::Run(
            {logrotate, "-f", "-s", dir_.File("logrotate.state"), dir_.File("logrotate.conf")});
        return r.exited && r.code == 0 ? std::string() : r.out + r.err;
    };

    Events("BEFORE");
    ASSERT_TRUE(WaitUntil([&] { return Holds("bad.log", "\"BEFORE\""); }, 5000));
    ASSERT_EQ(rotate(), "");
    // The newest old log stays plain for the lines that still reach it.
    EXPECT_TRUE(Holds("bad.log.1", "\"BEFORE\""));
    ASSERT_TRUE(LogsBack("FIRST"));
    Events("AFTER-FIRST");
    EXPECT_TRUE(WaitUntil([&] { return Holds("bad.log", "\"AFTER-FIRST\""); }, 5000));
    EXPECT_FALSE(Holds("bad.log.1", "\"AFTER-FIRST\""));

    // A second rotation compresses the first one.
    ASSERT_EQ(rotate(), "");
    EXPECT_TRUE(Exists("bad.log.2.gz"));
    EXPECT_TRUE(Holds("bad.log.1", "\"AFTER-FIRST\""));
    ASSERT_TRUE(LogsBack("SECOND"));
}

}  // namespace
