// Recorded requests played back: the very bytes of a real request sent again over TCP, as
// somebody who saw the traffic but lacks the password would.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "protocol/zib_const.h"

namespace e2e {
namespace {

class ReplayTest : public AgentTestBase {
protected:
    // Sends the packet's bytes on a new connection and opens the reply with key; "" when the
    // agent sends none.
    std::string Send(const String& packet, const String& key) {
        TZibConnection conn;
        String error, text;
        EXPECT_EQ(conn.Connect("127.0.0.1", agent().Port(), 5000, error), ZQ_OK) << Str(error);
        EXPECT_EQ(conn.Send(packet, 5000, error), ZQ_OK) << Str(error);
        if (conn.ReadReply(key, text, kReplyWaitMs, error) != ZQ_OK) return "";
        return Text(text);
    }

    int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    void Restart() {
        String reply;
        ASSERT_EQ(agent().Query("QUIT", {}, reply), ZQ_OK);
        RunResult ended;
        ASSERT_EQ(agent().WaitExit(20000, ended), 1);
        agent_.reset();
        // The new agent's console starts empty: the old "Listening..." must not count.
        unlink(dir_.File("console.out").c_str());
        Start();
    }
};

const char* const kRefused = "600\nRequest already served\n\r";

TEST_F(ReplayTest, ARecordedScriptRunsOnceAlsoAfterARestart) {
    config_.Set("shellscript", "1");
    Start();
    const std::string runs = dir_.File("runs");
    const String script = zibEncodeStrings(S("echo ran >> '" + runs + "'\necho scriptres:ok"));
    const String text =
        zqBuildRequestText("TEST-ShellScript", {"/bin/sh %script%", script, "", "10", "0"});
    const String key = zqNewSessionKey();
    const String recorded = zqBuildRequestPacket(kPassword, key, text);

    EXPECT_EQ(Lines(S(Send(recorded, key)))[0], "200");
    EXPECT_EQ(ReadFile(runs), "ran\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(Send(recorded, key), kRefused);
    EXPECT_EQ(ReadFile(runs), "ran\n");
    EXPECT_TRUE(WaitUntil(
        [&] { return Count(ReadFile(dir_.File("bad.log")), "Replayed request refused") == 3; },
        5000 * kSlowBuild))
        << ReadFile(dir_.File("bad.log"));
    EXPECT_TRUE(agent().WaitForOutput("--> request rejected or operation failed (600)",
                                      5000 * kSlowBuild, 3));
    EXPECT_EQ(Count(agent().Output(), "--> request rejected or operation failed (600)"), 3);

    // The keys are kept beside the settings file, private to the agent.
    struct stat st;
    ASSERT_EQ(lstat(dir_.File("zib.replay").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Restart();
    EXPECT_EQ(Send(recorded, key), kRefused);
    EXPECT_EQ(ReadFile(runs), "ran\n");
    // The server's own next request, with a key of its own, runs as before.
    String reply;
    ASSERT_EQ(agent().Query(text, reply), ZQ_OK);
    EXPECT_EQ(Lines(reply)[0], "200");
    EXPECT_EQ(ReadFile(runs), "ran\nran\n");
}

// A recorded settings change played back after a later one cannot bring the old value back.
TEST_F(ReplayTest, ARecordedSettingsChangeCannotUndoALaterOne) {
    Start();
    const String key = zqNewSessionKey();
    const String recorded =
        zqBuildRequestPacket(kPassword, key, zqBuildRequestText("SetSettings", {"Comment=first"}));
    EXPECT_EQ(Lines(S(Send(recorded, key)))[0], "200");
    String reply;
    ASSERT_EQ(agent().Query("SetSettings", {"Comment=second"}, reply), ZQ_OK);
    EXPECT_EQ(Send(recorded, key), kRefused);
    ASSERT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_EQ(ValueOf(reply, "Comment"), "second");
}

// Requests that only read are answered once too: their bytes sent again are refused the
// same way (the server picks a fresh key for every request), and nothing is run for them.
TEST_F(ReplayTest, ReadOnlyRequestsAreAnsweredOnce) {
    config_.Set("fileexists", "1");
    Start();
    WriteFile(dir_.File("present"), "x");
    const struct {
        const char* command;
        String param;
        const char* code;
    } cases[] = {
        {"GetInfo", String(), "200"},
        {"TEST-FileExists", S(dir_.File("present")), "200"},
        {"GetSettings", String(), "200"},
    };
    for (const auto& c : cases) {
        const String key = zqNewSessionKey();
        const String text = c.param.Length() ? zqBuildRequestText(c.command, {c.param})
                                             : zqBuildRequestText(c.command);
        const String recorded = zqBuildRequestPacket(kPassword, key, text);
        EXPECT_EQ(Lines(S(Send(recorded, key)))[0], c.code) << c.command;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(Send(recorded, key), kRefused) << c.command << " #" << i;
        // The server's next request of the same kind, with its own key, is answered.
        String reply;
        ASSERT_EQ(agent().Query(text, reply), ZQ_OK);
        EXPECT_EQ(Lines(reply)[0], c.code) << c.command;
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return Count(ReadFile(dir_.File("bad.log")), "Replayed request refused") == 6; },
        5000 * kSlowBuild))
        << ReadFile(dir_.File("bad.log"));
}

// A packet that asks for nothing the agent knows is no request of the server's: its key is
// not kept, so such packets, which a peer that saw the digest can make at will, never push
// the server's keys out. The same bytes again get the same answer, not a refusal.
TEST_F(ReplayTest, KeysOfPacketsThatAskForNothingAreNotKept) {
    Start();
    const struct {
        String text;
        const char* answer;
    } cases[] = {
        {S("GetInfo"), "502\nEndOfTransmission signal missed\n\r"},
        {S("NO-SUCH-COMMAND\r"), "500\nUnknown command \"NO-SUCH-COMMAND\"\n\r"},
    };
    for (const auto& c : cases) {
        const String key = zqNewSessionKey();
        const String packet = zqBuildRequestPacket(kPassword, key, c.text);
        for (int i = 0; i < 2; i++) EXPECT_EQ(Send(packet, key), c.answer) << Text(c.text) << i;
    }
    EXPECT_EQ(Count(ReadFile(dir_.File("bad.log")), "Replayed"), 0);
}

}  // namespace
}  // namespace e2e
