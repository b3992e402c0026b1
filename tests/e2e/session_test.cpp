// Sessions, the dispatcher and the listening loop of a running agent, through real
// connections on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "protocol/zib_const.h"
#include "support/process.h"
#include "util/platform.h"

using namespace e2e;

namespace {

// Settings placed in config_ before Start() are what the agent begins with. A later Set() changes
// only the test's copy until config_.Write() puts it in the file and the agent is told to read it.
class AgentTest : public AgentTestBase {
protected:
    // A connected client that has sent `bytes` (possibly in pieces).
    void Connect(TZibConnection& conn) {
        String error;
        // Nothing is sent here; the caller seals and sends its own packet. A failed ASSERT returns
        // from this helper only, so the test body carries on after a failed connect.
        ASSERT_EQ(conn.Connect("127.0.0.1", agent().Port(), 5000, error), ZQ_OK)
            << error.SetZero().Data();
    }

    // The text goes to the agent as given, so a caller can pass malformed requests;
    // zqBuildRequestText makes the well-formed ones. It uses EXPECT because ASSERT cannot be used
    // in a function that returns a value, so after a failure the caller still gets whatever is in
    // reply.
    String Reply(const String& requestText) {
        String reply, error;
        int r = agent().Query(requestText, reply, &error);
        EXPECT_EQ(r, ZQ_OK) << zqResultText(r) << " " << error.SetZero().Data();
        return reply;
    }
};

}  // namespace

TEST_F(AgentTest, RequestSplitOverManyWritesIsAssembled) {
    Start();
    String key;
    String packet = zqSealRequest(kPassword, zqBuildRequestText("GetInfo"), key);
    TZibConnection conn;
    Connect(conn);
    String error;
    // Pieces of 1 to 7 bytes with pauses, so the agent sees many separate reads.
    for (int at = 1, piece = 1; at <= packet.Length(); at += piece, piece = piece % 7 + 1) {
        // Positions in Copy start at 1, and the last piece is cut to what is left. With a packet
        // of 9 bytes, pieces of 1, 2 and 3 cover bytes 1 to 6; at 7 the next piece of 4 would end
        // at 10, so n becomes 9 - 7 + 1 = 3.
        int n = at + piece - 1 <= packet.Length() ? piece : packet.Length() - at + 1;
        ASSERT_EQ(conn.Send(packet.Copy(at, n), 2000, error), ZQ_OK);
        PlatformSleepMs(3);
    }
    String text;
    // The reply is opened with the key that zqSealRequest filled in for this very request, so key
    // must stay unchanged until here.
    ASSERT_EQ(conn.ReadReply(key, text, kReplyWaitMs, error), ZQ_OK) << error.SetZero().Data();
    EXPECT_EQ(Lines(text)[0], "200");
    // The count includes the connection that asks, so 1 means all the pieces belonged to one
    // session.
    EXPECT_EQ(ValueOf(text, "OpenedConnections"), "1");
}

TEST_F(AgentTest, WrongPasswordGetsNoReply) {
    Start();
    String key;
    String packet = zqSealRequest("not-the-password", zqBuildRequestText("GetInfo"), key);
    TZibConnection conn;
    Connect(conn);
    String error, received;
    ASSERT_EQ(conn.Send(packet, 2000, error), ZQ_OK);
    // The client keeps its end open, so the close has to come from the agent.
    EXPECT_EQ(conn.WaitClosed(10000, received), ZQ_OK) << "got " << received.Length() << " bytes";
    EXPECT_TRUE(agent().WaitForOutput("\t <-- Invalid PX request received\n"));
    EXPECT_TRUE(agent().WaitForOutput("Session closed, wait for next ..\n"));
}

TEST_F(AgentTest, DispatcherAnswersMalformedAndUnknownRequests) {
    Start();
    // Rows whose text ends in CR get as far as the command check and answer 500; the two that do
    // not, one of them empty, answer 502. A blank first line is void even when the next line names
    // a command. Names are case-sensitive: "quit" is unknown here, while "QUIT" is accepted in
    // other tests.
    struct Case {
        const char* request;
        const char* reply;  // whole opened reply text
        const char* log;    // failure log line, without the line head
    } cases[] = {
        {"GetInfo\n", "502\nEndOfTransmission signal missed\n\r",
         "EndOfTransmission signal missed\n"},
        {"", "502\nEndOfTransmission signal missed\n\r", nullptr},
        {"   \r", "500\nVoid request received\n\r", "Void request received\n"},
        {" \t\nGetInfo\n\r", "500\nVoid request received\n\r", nullptr},
        {"FOO\n\r", "500\nUnknown command \"FOO\"\n\r", "Unknown command \"FOO\"\n"},
        {"quit\n\r", "500\nUnknown command \"quit\"\n\r", "Unknown command \"quit\"\n"},
        {"TEST-TextLog3\nx\n\r", "500\nUnknown command \"TEST-TextLog3\"\n\r", nullptr},
        {"TEST-Ping\n\r", "500\nnot implemented yet\n\r", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Text(Reply(c.request)), c.reply);
        // A null log skips the search. For the empty request and the one with a blank first line
        // it would prove nothing, since the row before each expects the same text and bad.log
        // keeps earlier lines.
        if (c.log) {
            EXPECT_NE(ReadFile(dir_.File("bad.log")).find(std::string("\t ") + c.log),
                      std::string::npos);
        }
    }
    // Trailing blanks and a CR before the first LF still name the command.
    EXPECT_EQ(Lines(Reply("GetInfo  \r\n\r"))[0], "200");
    // The console line carries the reply code, so 500 and 502 are each looked for once.
    EXPECT_TRUE(agent().WaitForOutput("--> request rejected or operation failed (500)\n"));
    EXPECT_TRUE(agent().WaitForOutput("--> request rejected or operation failed (502)\n"));
}

TEST_F(AgentTest, ManagementFromOutsideManageaddrIsRefused) {
    config_.Set("manageaddr", "10.0.0.1-10.0.0.20");
    Start();
    for (const char* command : {"QUIT", "ReloadApp", "ReloadCfg", "GetSettings", "SetSettings"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Text(Reply(zqBuildRequestText(command))), "600\nOperation is not allowed\n\r");
    }
    // Still serving; the refusals count as processed requests.
    EXPECT_EQ(Lines(Reply(zqBuildRequestText("GetInfo")))[0], "200");
    // The last argument is the number of lines to wait for: one for each of the five refused
    // commands.
    EXPECT_TRUE(agent().WaitForOutput("--> request processed (600)\n", 10000, 5));
    EXPECT_TRUE(agent().Running());
}

TEST_F(AgentTest, ManagementSwitchedOffIsRefused) {
    config_.Set("allowmanage", "0");
    Start();
    EXPECT_EQ(Text(Reply(zqBuildRequestText("QUIT"))), "600\nOperation is not allowed\n\r");
    // A refused QUIT must leave the process alive, so the reply alone is not enough.
    EXPECT_TRUE(agent().Running());
}

TEST_F(AgentTest, ReloadCfgReadsTheFileAgain) {
    Start();
    config_.Set("comment", "second");
    config_.Write(agent().ConfigPath());
    // The file has already changed, but the running agent takes the new comment only on this
    // command; the GetInfo after it shows that it did.
    EXPECT_EQ(Text(Reply(zqBuildRequestText("ReloadCfg"))), "200\nOk\n\r");
    EXPECT_EQ(ValueOf(Reply(zqBuildRequestText("GetInfo")), "Comment"), "second");

    // A file without a password fails the settings check. The reply is then 300, with the problem
    // on the following line.
    config_.Erase("password");
    config_.Write(agent().ConfigPath());
    std::vector<std::string> lines = Lines(Reply(zqBuildRequestText("ReloadCfg")));
    // Stops the test before lines[1] is read from a reply that is too short.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "300");
    EXPECT_EQ(lines[1], "  Password is not specified!");
}

TEST_F(AgentTest, QuitRepliesOkAndEndsTheProcess) {
    Start();
    EXPECT_EQ(Text(Reply(zqBuildRequestText("QUIT"))), "200\nOk\n\r");
    RunResult r;
    ASSERT_TRUE(agent().WaitExit(10000, r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Terminate request received. Terminating..\n"), std::string::npos);
}

TEST_F(AgentTest, ReloadAppStartsTheAgentAfresh) {
    Start();
    // Each query is a connection of its own. If the counter survived the restart, the GetInfo at
    // the end would report 3: this query, ReloadApp and itself.
    EXPECT_EQ(ValueOf(Reply(zqBuildRequestText("GetInfo")), "OpenedConnections"), "1");
    EXPECT_EQ(Text(Reply(zqBuildRequestText("ReloadApp"))), "200\nOk\n\r");
    // The output still holds the listening message of the first start, so the wait is for the
    // second one.
    ASSERT_TRUE(agent().WaitListening(10000, 2)) << agent().Output();
    std::string out = agent().Output();
    EXPECT_NE(out.find("Reload request received. Executing..\n"), std::string::npos);
    // The search for the banner begins at the reload line, so the banner of the first start cannot
    // satisfy it. If the reload line is missing, the inner find gives npos and the outer one finds
    // nothing either.
    EXPECT_NE(out.find("Application:  ZIB", out.find("Reload request received")),
              std::string::npos);
    // The new image counts from zero again.
    EXPECT_EQ(ValueOf(Reply(zqBuildRequestText("GetInfo")), "OpenedConnections"), "1");
    EXPECT_TRUE(agent().Running());
}

TEST_F(AgentTest, FailedRestartKeepsServing) {
    // An executable file that is no program: the settings check passes, execve fails.
    WriteFile(dir_.File("not-an-agent"), "just text\n");
    ASSERT_EQ(chmod(dir_.File("not-an-agent").c_str(), 0755), 0);
    config_.Set("zibpath", dir_.File("not-an-agent"));
    Start();
    // The answer is 200 even though the start then fails: it confirms the request, not the
    // outcome, which shows only in the output.
    EXPECT_EQ(Text(Reply(zqBuildRequestText("ReloadApp"))), "200\nOk\n\r");
    ASSERT_TRUE(agent().WaitForOutput("Error: cannot start new instance\n")) << agent().Output();
    EXPECT_TRUE(WaitUntil(
        [&] {
            // A fresh reply for each try; Lines(reply)[0] is looked at only when the query
            // succeeded.
            String reply;
            return agent().Query("GetInfo", {}, reply) == ZQ_OK && Lines(reply)[0] == "200";
        },
        10000));
    EXPECT_TRUE(agent().Running());
}

TEST_F(AgentTest, IdleTimeoutClosesSilentAndStalledClients) {
    config_.Set("timeout", "1000");
    Start();
    String key;
    String packet = zqSealRequest(kPassword, zqBuildRequestText("GetInfo"), key);

    TZibConnection silent, stalled;
    Connect(silent);
    Connect(stalled);
    String error, received;
    // Half a packet leaves the agent waiting for the rest, so a session that has begun a request
    // must time out like one that never sent a byte.
    ASSERT_EQ(stalled.Send(packet.Copy(1, packet.Length() / 2), 2000, error), ZQ_OK);
    EXPECT_EQ(silent.WaitClosed(10000, received), ZQ_OK);
    EXPECT_EQ(stalled.WaitClosed(10000, received), ZQ_OK);
    EXPECT_EQ(received.Length(), 0);
    // Two lines, one for each client.
    EXPECT_TRUE(agent().WaitForOutput("Session closed, wait for next ..\n", 10000, 2));
    // Both sessions are gone from the counters.
    EXPECT_TRUE(WaitUntil(
        [&] { return ValueOf(Reply(zqBuildRequestText("GetInfo")), "ActiveConnections") == "1"; },
        5000));
}

// A packet that announces more than the agent will ever buffer is refused at once, long
// before the idle time-out.
TEST_F(AgentTest, OversizedPacketIsInvalidAtOnce) {
    // Far longer than the 20 second wait below, so a close within that wait cannot be the idle
    // time-out.
    config_.Set("timeout", "600000");
    Start();
    String header;
    // The first four bytes, 0x01000001, make 16777217, one more than 16 * 1024 * 1024.
    unsigned char bytes[14] = {0x01, 0x00, 0x00, 0x01, 0x03, 0x12, 0,
                               0,    0,    0,    0,    0,    0,    0};  // L = 16 MiB + 1
    // The length is passed explicitly because the header contains zero bytes.
    header.AddData((const char*)bytes, 14);
    TZibConnection conn;
    Connect(conn);
    String error, received;
    // No body follows, so the agent has only the announced length to judge by.
    ASSERT_EQ(conn.Send(header, 2000, error), ZQ_OK);
    EXPECT_EQ(conn.WaitClosed(20000, received), ZQ_OK);
    EXPECT_TRUE(agent().WaitForOutput("<-- Invalid PX request received\n"));
}

TEST_F(AgentTest, IdleSessionsDoNotBurnCpu) {
    config_.Set("timeout", "600000");
    Start();
    double resolution = 1;
    // A negative figure means there is no reading. A step coarser than 0.02 s would be too rough
    // against the 0.25 s limit, and resolution starts at 1 so that a value left unset also skips
    // the test.
    if (support::ProcessCpuSeconds(agent().Pid(), false, &resolution) < 0 || resolution > 0.02)
        GTEST_SKIP() << "no CPU time figure fine enough here";
    // The vector keeps all 20 connections open until the test ends; closing one would end its
    // session and spoil the measurement.
    std::vector<std::unique_ptr<TZibConnection>> clients;
    for (int i = 0; i < 20; i++) {
        clients.emplace_back(new TZibConnection);
        Connect(*clients.back());
    }
    // Every session started (an instrumented build accepts slowly), so that starting them is
    // not counted as waiting.
    EXPECT_TRUE(agent().WaitForOutput("TCP connection accepted", 20000, 20)) << agent().Output();
    // Only the difference counts, so the CPU time spent on starting is left out.
    double before = support::ProcessCpuSeconds(agent().Pid());
    sleep(2);
    double used = support::ProcessCpuSeconds(agent().Pid()) - before;
    // 20 sessions waiting two seconds: a few wake-ups each. Sessions that poll their sockets
    // cost about three quarters of a second here; a quarter leaves room for a sanitizer's
    // own threads on a busy machine.
    EXPECT_LT(used, 0.25) << used << " s";
}

TEST_F(AgentTest, ConnectionFilterRejectsAndCounts) {
    TempDir pidDir;
    // 127.0.0.12 is listed but 127.0.0.1 is only part of it; the exact item is inactive.
    config_.Set("filteractive", "1")
        .Set("filterlist", "127.0.0.12 127.0.0.1")
        .Set("filtermarks", "10");
    config_.Set("pidfile", dir_.File("zib.pid"));
    // With "-d" the started process ends and a daemon carries on. The parent object is still used
    // to send queries, but the daemon's pid has to come from the pid file.
    Agent parent(dir_, config_, {"-d", "-v"});
    RunResult r;
    ASSERT_TRUE(parent.WaitExit(10000, r));
    pid_t daemon = 0;
    // A missing or empty file gives 0 from atoi, so the wait goes on until a positive pid can be
    // read.
    ASSERT_TRUE(WaitUntil(
        [&] { return (daemon = atoi(ReadFile(dir_.File("zib.pid")).c_str())) > 0; }, 10000));
    // The daemon is not the process that parent started, so it gets its own guard. The destructor
    // also runs when an ASSERT leaves the test early.
    struct Killer {
        pid_t pid;
        ~Killer() { kill(pid, SIGKILL); }
    } killer{daemon};

    for (int i = 0; i < 3; i++) {
        String reply;
        EXPECT_NE(parent.Query("GetInfo", {}, reply), ZQ_OK);
    }
    const std::string rejected = "\t 127.0.0.1\t TCP connection rejected\n";
    std::string bad = ReadFile(dir_.File("bad.log"));
    size_t count = 0;
    for (size_t at = bad.find(rejected); at != std::string::npos; at = bad.find(rejected, at + 1))
        count++;
    EXPECT_EQ(count, 3u) << bad;

    // Let 127.0.0.1 in (reload on SIGHUP) and read the counter; every attempt before the
    // reload took effect is one more rejection.
    config_.Set("filtermarks", "11");
    config_.Write(dir_.File("zib.cfg"));
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    String reply;
    // If two more tries are refused before the reload takes effect, FailedConnections must read 3
    // + 2 = 5.
    int moreRejected = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (parent.Query("GetInfo", {}, reply) == ZQ_OK) return true;
            moreRejected++;
            return false;
        },
        10000));
    EXPECT_EQ(ValueOf(reply, "FailedConnections"), std::to_string(3 + moreRejected));
    // Refused connections are not counted as opened; the 1 is the query that got through.
    EXPECT_EQ(ValueOf(reply, "OpenedConnections"), "1");
    EXPECT_EQ(parent.Query("QUIT", {}, reply), ZQ_OK);
    // The daemon is no child of the test and cannot be waited for, so the removal of its pid file
    // is taken as the sign that it ended.
    EXPECT_TRUE(WaitUntil([&] { return access(dir_.File("zib.pid").c_str(), F_OK) != 0; }, 10000));
}

// A connection from `from` that the agent closes without a byte: true. Sends nothing.
bool ClosedUnanswered(int port, const char* from) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bool closed = false;
    // The port is still 0 here, so the system picks a free source port; only the source address is
    // fixed. The same structure is then refilled with the agent's address for connect.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd p = {fd, POLLIN, 0};
            char c;
            // An orderly close gives 0 from recv and a reset gives -1; both count as closed. A
            // received byte, or five seconds of silence, gives false.
            closed = poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) <= 0;
        }
    }
    close(fd);
    return closed;
}

// Once session threads accept for themselves, the filter still refuses, counts and logs every
// connection from an address that is not listed, while listed peers are served meanwhile.
TEST_F(AgentTest, ConnectionFilterHoldsWhileTheAgentIsBusy) {
    config_.Set("filteractive", "1").Set("filterlist", "127.0.0.1").Set("filtermarks", "1");
    Start();
    std::atomic<int> served{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; i++)
        clients.emplace_back([&] {
            // Each pass adds one to either served or failed. Both are atomic because eight threads
            // share them.
            while (!stop) {
                String reply;
                (agent().Query("GetInfo", {}, reply) == ZQ_OK ? served : failed)++;
            }
        });
    // Not an assertion: the clients must be stopped and joined whatever happens.
    EXPECT_TRUE(WaitUntil([&] { return served.load() >= 200; }, 20000)) << served.load();
    const int refusedTries = 40;
    int closed = 0;
    // The eight clients are still querying during these tries, which is the load the test needs.
    // Each true adds 1 to closed.
    for (int i = 0; i < refusedTries; i++) closed += ClosedUnanswered(agent().Port(), "127.0.0.2");
    // Every thread must be joined before the ASSERT below can return, since destroying a joinable
    // std::thread terminates the program.
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(closed, refusedTries);
    EXPECT_EQ(failed.load(), 0);
    String reply;
    ASSERT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
    // The listed clients had no failures, so the counter must equal the 40 refused tries exactly.
    EXPECT_EQ(ValueOf(reply, "FailedConnections"), std::to_string(refusedTries));
    const std::string bad = ReadFile(dir_.File("bad.log"));
    const std::string rejected = "\t 127.0.0.2\t TCP connection rejected\n";
    size_t count = 0;
    for (size_t at = bad.find(rejected); at != std::string::npos; at = bad.find(rejected, at + 1))
        count++;
    EXPECT_EQ(count, static_cast<size_t>(refusedTries));
}

TEST_F(AgentTest, RemotePortChangeMovesTheListener) {
    Start();
    const int oldPort = agent().Port();
    const int newPort = FreePort();
    String reply;
    ASSERT_EQ(
        agent().Query("SetSettings", {String(("Port=" + std::to_string(newPort)).c_str())}, reply),
        ZQ_OK);
    ASSERT_EQ(Lines(reply)[0], "200");
    // The reply to SetSettings does not show that the listener has moved, so the test waits for
    // this line before it uses the new port.
    ASSERT_TRUE(agent().WaitForOutput("Server port switching .. Ok\n")) << agent().Output();
    agent().SetPort(newPort);
    ASSERT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
    EXPECT_EQ(ValueOf(reply, "Port"), std::to_string(newPort));
    // Pointing the queries back at the old port shows that its listener is closed, not merely
    // joined by a second one.
    agent().SetPort(oldPort);
    EXPECT_EQ(agent().Query("GetInfo", {}, reply), ZQ_REFUSED);
}

TEST_F(AgentTest, PortChangeToATakenPortFallsBack) {
    Start();
    const int oldPort = agent().Port();
    const int takenPort = FreePort();
    // Keeps the port occupied for the rest of the test, so the agent cannot listen on it.
    PortHolder holder(takenPort);
    ASSERT_TRUE(holder.Ok());
    String reply;
    ASSERT_EQ(agent().Query("SetSettings", {String(("Port=" + std::to_string(takenPort)).c_str())},
                            reply),
              ZQ_OK);
    ASSERT_TRUE(agent().WaitForOutput("Return to original port\n", 20000)) << agent().Output();
    std::string out = agent().Output();
    // The wait above has already found the second line. If the error line were missing, find would
    // give npos, the largest value, and the comparison would fail.
    EXPECT_LT(out.find("Error: cannot open new port for listening\n"),
              out.find("Return to original port\n"));
    ASSERT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
    // The agent must also report the old port, not the one it failed to open.
    EXPECT_EQ(ValueOf(reply, "Port"), std::to_string(oldPort));
}
