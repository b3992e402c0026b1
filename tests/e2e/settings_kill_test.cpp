// A remote settings change must never leave a broken settings file, whenever the agent dies.
// The agent is killed with SIGKILL at random moments of a stream of "SetSettings" saves, 200
// saves in all; after each kill the file must load and hold one whole written state: the last
// acknowledged one or the one in flight. The next agent starts on what the file held, in the
// same folder, so it also meets whatever a killed save left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "config/globals.h"
#include "e2e/agent_fixture.h"
#include "util/platform.h"
#include "protocol/client.h"

using namespace e2e;

namespace {

const int kSaves = 200;

// State k: every field changed by one "SetSettings" names k; the comment is long, so that a
// save writes a few kilobytes.
std::string Comment(int k) { return "state-" + std::to_string(k) + "-" + std::string(900, 'c'); }
int Timeout(int k) { return 5000 + k; }
std::string OkLog(int k) { return "ok-" + std::to_string(k) + ".log"; }
std::string BadLog(int k) { return "bad-" + std::to_string(k) + ".log"; }
std::string UpdateAddr(int k) {
    return "127.0.0.1,10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256);
}

// The state a loaded record holds, or -1 when its fields come from different states.
int StateOf(const TZIBSettings& s) {
    const std::string comment = Text(s.comment);
    if (comment.compare(0, 6, "state-") != 0) return -1;
    const int k = atoi(comment.c_str() + 6);
    if (comment != Comment(k) || s.timeout != Timeout(k) || Text(s.okLogFile) != OkLog(k) ||
        Text(s.badLogFile) != BadLog(k) || Text(s.updateAddr) != UpdateAddr(k))
        return -1;
    return k;
}

String Request(int k) {
    return zqBuildRequestText(
        "SetSettings",
        {String(("Comment=" + Comment(k)).c_str()),
         String(("Timeout=" + std::to_string(Timeout(k))).c_str()),
         String(("OkLogFile=" + OkLog(k)).c_str()), String(("BadLogFile=" + BadLog(k)).c_str()),
         String(("UpdateAddr=" + UpdateAddr(k)).c_str())});
}

// The settings of the next agent: every "key=value" line of the surviving file.
void TakeOver(const std::string& file, AgentConfig& config) {
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        config.Set(line.substr(0, eq), line.substr(eq + 1));
    }
}

double NowUs() {
    struct timespec t;
    PlatformMonotonicNow(t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

}  // namespace

TEST(SettingsKill, EveryKillLeavesAWholeWrittenState) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    TempDir dir;
    AgentConfig config(dir);
    config.Set("comment", Comment(0)).Set("timeout", std::to_string(Timeout(0)));
    config.Set("oklogfile", OkLog(0)).Set("badlogfile", BadLog(0)).Set("updateaddr", UpdateAddr(0));

    int next = 1;             // state of the next save
    int acked = 0;            // last state the agent confirmed
    double perSaveUs = 3000;  // measured as the run goes, so kills fall among the saves
    int kills = 0, midSave = 0;
    while (next <= kSaves) {
        ASSERT_LT(kills, 10 * kSaves) << "the kills keep coming before any save";
        Agent agent(dir, config);
        // The console file keeps the earlier agents' lines: ask the new one instead.
        ASSERT_TRUE(WaitUntil(
            [&] {
                String r;
                return agent.Query("GetInfo", {}, r) == ZQ_OK;
            },
            10000))
            << agent.ErrorOutput();

        std::atomic<int> inFlight{0}, lastAcked{acked}, done{0};
        std::atomic<bool> refused{false};
        std::atomic<double> savedUs{0};
        const int first = next;
        std::thread writer([&] {
            for (int k = first; k <= kSaves; k++) {
                inFlight = k;
                String reply;
                const double began = NowUs();
                if (agent.Query(Request(k), reply) != ZQ_OK) break;
                if (Text(reply) != "200\n\r") {
                    refused = true;
                    break;
                }
                lastAcked = k;
                savedUs = savedUs + (NowUs() - began);
                done++;
            }
        });
        // A moment within the next eight saves.
        std::uniform_real_distribution<double> moment(0, 8 * perSaveUs);
        const double waitUs = moment(rng);
        struct timespec ts = {static_cast<time_t>(waitUs / 1e6),
                              static_cast<long>(fmod(waitUs, 1e6) * 1000)};
        nanosleep(&ts, nullptr);
        // The writer ends once its request fails; it is joined before any check can return.
        const int killed = kill(agent.Pid(), SIGKILL);
        RunResult result;
        const int ended = agent.WaitExit(10000, result);
        writer.join();
        ASSERT_EQ(killed, 0);
        ASSERT_TRUE(ended);
        ASSERT_FALSE(refused) << "a save was refused";
        kills++;
        if (done > 0) perSaveUs = savedUs / done;

        TZIBSettings file;
        String msg;
        const std::string text = ReadFile(dir.File("zib.cfg"));
        ASSERT_EQ(LoadSettingsFile(dir.File("zib.cfg"), file, msg), 1) << Text(msg) << "\n" << text;
        const int state = StateOf(file);
        const int sent = inFlight > 0 ? inFlight.load() : lastAcked.load();
        if (sent > lastAcked) midSave++;
        ASSERT_GE(state, lastAcked.load()) << "a confirmed save was lost:\n" << text;
        ASSERT_LE(state, sent) << text;
        for (const char* key :
             {"\ncomment=", "\ntimeout=", "\noklogfile=", "\nbadlogfile=", "\nupdateaddr="}) {
            const size_t at = text.find(key);
            ASSERT_NE(at, std::string::npos) << key << "\n" << text;
            ASSERT_EQ(text.find(key, at + 1), std::string::npos) << key << " twice:\n" << text;
        }
        acked = state;
        next = (inFlight > 0 ? inFlight.load() : next) + 1;
        TakeOver(text, config);
    }
    // Most kills fell while a save was unconfirmed, not between the rounds.
    EXPECT_GE(midSave, 10) << kills << " kills";
}
