// Many sessions at once: status readers, settings writers and reloads against one agent.
// Every reply must be whole, every status reply must show one state of the settings, and the
// settings file must end as one of the written states. Built with ThreadSanitizer, the agent
// reports any data race on its standard error, which is checked here.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/globals.h"
#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/settings.h"

using namespace e2e;

namespace {

const int kReaders = 50;
const int kWriters = 8;
const int kReloaders = 4;
const int kRounds = 3;

// State k of the settings that SetSettings writes as a whole; state 0 is the starting file.
std::string Comment(int k) { return "state-" + std::to_string(k); }
int Timeout(int k) { return 5000 + k; }
std::string OkLog(int k) { return "ok-" + std::to_string(k) + ".log"; }
std::string BadLog(int k) { return "bad-" + std::to_string(k) + ".log"; }
std::string Other(int k) { return "10.0." + std::to_string(k) + "." + std::to_string(k); }

// The state k that a reply or record shows, or -1 when its fields belong to different states.
int StateOf(const std::string& comment, const std::string& timeout, const std::string& okLog,
            const std::string& badLog, const std::string& filter) {
    if (comment.compare(0, 6, "state-") != 0) return -1;
    const int k = atoi(comment.c_str() + 6);
    if (comment != Comment(k) || timeout != std::to_string(Timeout(k))) return -1;
    if (!okLog.empty() && okLog != OkLog(k)) return -1;
    if (!badLog.empty() && badLog != BadLog(k)) return -1;
    if (!filter.empty() && filter != "127.0.0.1%0D%0A" + Other(k)) return -1;
    return k;
}

// Lets every thread start its first request at the same moment.
class TStartGate {
public:
    void Wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

TEST(Concurrency, ReadersWritersAndReloadsKeepSettingsWhole) {
    TempDir dir;
    AgentConfig config(dir);
    config.Set("comment", Comment(0)).Set("timeout", std::to_string(Timeout(0)));
    config.Set("oklogfile", OkLog(0)).Set("badlogfile", BadLog(0));
    config.Set("filteractive", "1")
        .Set("filterlist", "127.0.0.1 " + Other(0))
        .Set("filtermarks", "11");
    Agent agent(dir, config, {"-i", "-v"});
    ASSERT_TRUE(agent.WaitListening()) << agent.Output();

    TStartGate gate;
    std::mutex failMutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> l(failMutex);
        failures.push_back(what);
    };
    std::atomic<int> infoReplies{0};
    // A whole "GetInfo": the result line, 16 fixed lines and the status rows of the table,
    // and the tests' marks as the defaults set them (no writer changes one).
    const size_t infoLines = 17 + support::ListRows(slInfo).size();
    const std::string marks = support::ListMarks(slTests, support::TableDefaults());

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; i++) {
        threads.emplace_back([&] {
            gate.Wait();
            for (int round = 0; round < kRounds; round++) {
                String reply;
                if (agent.Query("GetInfo", {}, reply) != ZQ_OK) {
                    fail("GetInfo: no reply");
                    continue;
                }
                std::vector<std::string> lines = Lines(reply);
                if (lines.size() != infoLines || lines[0] != "200" || Text(reply).back() != '\r' ||
                    ValueOf(reply, "Enabled tests") != marks) {
                    fail("GetInfo: malformed reply: " + Text(reply));
                    continue;
                }
                if (StateOf(ValueOf(reply, "Comment"), ValueOf(reply, "Timeout"), "", "", "") < 0)
                    fail("GetInfo: mixed state: " + Text(reply));
                infoReplies++;
            }
        });
    }
    for (int w = 1; w <= kWriters; w++) {
        threads.emplace_back([&, w] {
            gate.Wait();
            for (int round = 0; round < kRounds; round++) {
                // Every writer and round writes a state of its own.
                const int k = w * 10 + round;
                String reply;
                int r = agent.Query("SetSettings",
                                    {String(("Comment=" + Comment(k)).c_str()),
                                     String(("Timeout=" + std::to_string(Timeout(k))).c_str()),
                                     String(("OkLogFile=" + OkLog(k)).c_str()),
                                     String(("BadLogFile=" + BadLog(k)).c_str()),
                                     String(("IPFilterAddr=127.0.0.1%0D%0A" + Other(k)).c_str()),
                                     "IPFilterMarks=11", "IPFiltering=1"},
                                    reply);
                if (r != ZQ_OK || Text(reply) != "200\n\r")
                    fail("SetSettings: " + std::string(zqResultText(r)) + " " + Text(reply));
            }
        });
    }
    for (int i = 0; i < kReloaders; i++) {
        threads.emplace_back([&] {
            gate.Wait();
            for (int round = 0; round < kRounds; round++) {
                String reply;
                int r = agent.Query("ReloadCfg", {}, reply);
                if (r != ZQ_OK || Text(reply) != "200\nOk\n\r")
                    fail("ReloadCfg: " + std::string(zqResultText(r)) + " " + Text(reply));
            }
        });
    }
    gate.Open();
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    if (!failures.empty()) ADD_FAILURE() << "agent's standard error:\n" << agent.ErrorOutput();
    EXPECT_EQ(infoReplies.load(), kReaders * kRounds);

    // The file loads, holds one written state as a whole, and is what the agent has in force.
    TZIBSettings file;
    String msg;
    ASSERT_EQ(LoadSettingsFile(agent.ConfigPath(), file, msg), 1) << Text(msg);
    std::string filter = Text(file.filterList);
    const std::string crlf = "\r\n";
    if (filter.find(crlf) != std::string::npos) filter.replace(filter.find(crlf), 2, "%0D%0A");
    const int fileState = StateOf(Text(file.comment), std::to_string(file.timeout),
                                  Text(file.okLogFile), Text(file.badLogFile), filter);
    EXPECT_GE(fileState, 10) << ReadFile(agent.ConfigPath());
    std::string text = ReadFile(agent.ConfigPath());
    for (const char* key :
         {"\ncomment=", "\ntimeout=", "\noklogfile=", "\nbadlogfile=", "\nfilterlist="}) {
        size_t first = text.find(key);
        EXPECT_NE(first, std::string::npos) << key;
        EXPECT_EQ(text.find(key, first + 1), std::string::npos) << key << " written twice:\n"
                                                                << text;
    }

    String reply;
    ASSERT_EQ(agent.Query("GetSettings", {}, reply), ZQ_OK);
    EXPECT_EQ(
        StateOf(ValueOf(reply, "Comment"), ValueOf(reply, "Timeout"), ValueOf(reply, "OkLogFile"),
                ValueOf(reply, "BadLogFile"), ValueOf(reply, "IPFilterAddr")),
        fileState)
        << Text(reply);

    ASSERT_EQ(agent.Query("QUIT", {}, reply), ZQ_OK);
    RunResult result;
    ASSERT_TRUE(agent.WaitExit(20000, result));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
}
