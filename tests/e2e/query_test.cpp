// The operator's client zib-query against a running agent.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/agent_fixture.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"
#include "support/peers.h"

using namespace e2e;

namespace {

// Runs the query client as a child process against a live agent and checks its exit code, stdout
// and stderr. SetUp starts an agent and waits until it listens; Query then puts the binary and
// that agent's port in front of the test's arguments and passes the password in the environment.
// The tests expect 0 for a 200 reply, 1 for another result code, 2 for a usage error and 3 when no
// reply came.
class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_.reset(new Agent(dir_, config_));
        ASSERT_TRUE(agent_->WaitListening()) << agent_->Output();
    }

    RunResult Query(std::vector<std::string> args, const char* password = kPassword) {
        // The fixture's port goes first, so a case that gives its own -p relies on the later one
        // being the port in force.
        args.insert(args.begin(), {ZIB_QUERY_BINARY, "-p", std::to_string(agent_->Port())});
        return e2e::Run(args, 20000, {{"ZIB_PASSWORD", password}});
    }

    TempDir dir_;
    // Needs dir_ constructed before it; agent_, declared last, is destroyed while the folder
    // object still exists.
    AgentConfig config_{dir_};
    std::unique_ptr<Agent> agent_;
};

int Count(const std::string& s, char c) {
    int n = 0;
    for (char x : s) n += x == c;
    return n;
}

}  // namespace

TEST_F(QueryTest, PrintsTheReplyLineByLine) {
    RunResult r = Query({"GetInfo"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
    EXPECT_NE(r.out.find("\nAgentName=QD Sentrovel\n"), std::string::npos);
    // The reply text ends in LF CR, as the --raw test shows; plain output must have dropped the
    // CR.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(QueryTest, ParametersReachTheAgent) {
    RunResult set = Query({"SetSettings", "Comment=two words", "Timeout=5000"});
    EXPECT_EQ(set.code, 0) << set.out << set.err;
    RunResult get = Query({"GetInfo"});
    EXPECT_NE(get.out.find("\nComment=two words\n"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("\nTimeout=5000\n"), std::string::npos) << get.out;
}

TEST_F(QueryTest, OtherResultCodesExitWithOne) {
    RunResult r = Query({"FOO"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "500\nUnknown command \"FOO\"\n");

    RunResult raw = Query({"--raw", "FOO"});
    EXPECT_EQ(raw.code, 1);
    EXPECT_EQ(raw.out, "500\nUnknown command \"FOO\"\n\r");
}

TEST_F(QueryTest, PasswordFromFile) {
    // The first line ends in CR LF, so both the CR and the second line must be left out for the
    // password to match.
    WriteFile(dir_.File("pw"), std::string(kPassword) + "\r\nsecond line\n");
    RunResult r = Query({"--password-file", dir_.File("pw"), "GetInfo"}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 4, "200\n"), 0);
}

TEST_F(QueryTest, NoReplyExitsWithThree) {
    int deafPort = FreePort();
    PortHolder deaf(deafPort);  // accepts connections (backlog) but never answers
    ASSERT_TRUE(deaf.Ok());
    // Three ways to get no reply: a password the agent does not accept, a port with no listener,
    // and a listener that stays silent past the 0.3 given with -t.
    struct Case {
        std::vector<std::string> args;
        const char* password;
    } cases[] = {
        {{"GetInfo"}, "wrong-password"},
        {{"-p", std::to_string(FreePort()), "GetInfo"}, kPassword},
        {{"-p", std::to_string(deafPort), "-t", "0.3", "GetInfo"}, kPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.password);
        RunResult r = Query(c.args, c.password);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Count(r.err, '\n'), 1) << r.err;
        EXPECT_EQ(r.err.compare(0, 11, "zib-query: "), 0) << r.err;
    }
}

TEST_F(QueryTest, UsageErrorsExitWithTwo) {
    // Among the cases, 1e3 shows that -t takes no exponent, and GetInfo before -p that options
    // must precede the command. The missing password file is an error although the environment
    // holds the right password.
    struct Case {
        std::vector<std::string> args;
        const char* password;
    } cases[] = {
        {{}, kPassword},
        {{"-p", "abc", "GetInfo"}, kPassword},
        {{"-p", "0", "GetInfo"}, kPassword},
        {{"-t", "0", "GetInfo"}, kPassword},
        {{"-t", "1e3", "GetInfo"}, kPassword},
        {{"-t", "-1", "GetInfo"}, kPassword},
        {{"GetInfo", "-p", "1055"}, kPassword},
        {{"-x", "GetInfo"}, kPassword},
        {{"-H"}, kPassword},
        {{"GetInfo"}, ""},
        {{"--password-file", "/nonexistent/pw", "GetInfo"}, kPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        RunResult r = Query(c.args, c.password);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.compare(0, 11, "zib-query: "), 0) << r.err;
    }
}

namespace {

// A peer that knows the password: it opens the request and seals a reply of 200 bytes, sent
// a byte every pauseMs, as a broken or hostile agent may. It stops at the first byte the
// client no longer takes.
class TricklingAgent {
public:
    explicit TricklingAgent(int pauseMs) : peer_([pauseMs](int fd) { Serve(fd, pauseMs); }) {}
    int port() const { return peer_.port(); }

private:
    static void Serve(int fd, int pauseMs) {
        PXRequest request;
        while (!request.WholePacket()) {
            std::string part = peers::RecvSome(fd, 5000);
            if (part.empty()) return;
            request.text.AddData(part.data(), (int)part.size());
        }
        if (!request.ParseInitRequest(String(kPassword), TIPAddr())) return;
        ZIBReply reply;
        reply.InitPacket("200", request);
        reply.text += "AgentName=trickle\nComment=";
        while (reply.text.Length() < 200) reply.text += "x";
        reply.FinalizePacket();
        for (int i = 1; i <= reply.text.Length(); i++) {
            if (PlatformSend(fd, reply.text.Data() + i - 1, 1, 0) != 1) return;
            if (pauseMs > 0) PlatformSleepMs(pauseMs);
        }
    }

    peers::TcpPeer peer_;
};

}  // namespace

// -t is one bound for the whole exchange: a reply that keeps coming, slowly, ends the run at
// -t in every mode, as no reply at all would.
TEST(QueryDeadline, TricklingReplyEndsTheRunAtTheTimeOut) {
    Twofish_initialise();
    TempDir dir;
    TricklingAgent steady(0);
    ASSERT_GT(steady.port(), 0);
    RunResult whole =
        e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(steady.port()), "--plugin", "GetInfo"},
                 20000, {{"ZIB_PASSWORD", kPassword}});
    ASSERT_EQ(whole.code, 0) << "the peer's reply is sound when it comes at once: " << whole.out;
    EXPECT_EQ(whole.out.compare(0, 24, "ZIB OK - trickle, commen"), 0) << whole.out;

    TricklingAgent slow(300);  // 200 bytes take a minute
    ASSERT_GT(slow.port(), 0);
    const std::string state = dir.File("trickle.state");
    const struct {
        std::vector<std::string> args;
        int code;
        const char* out;
    } modes[] = {
        {{"GetInfo"}, 3, ""},
        {{"--plugin", "GetInfo"}, 2, "ZIB CRITICAL - no reply from 127.0.0.1:"},
        {{"--plugin", "-u", "GetInfo"}, 3, "ZIB UNKNOWN - no reply from 127.0.0.1:"},
        {{"--plugin", "--state-file", state, "TEST-TextLog", "/var/log/x", "error"},
         2,
         "ZIB CRITICAL - no reply from 127.0.0.1:"},
        {{"--plugin", "--run", "true"}, 2, "ZIB CRITICAL - no reply from 127.0.0.1:"},
    };
    for (const auto& m : modes) {
        std::vector<std::string> args = {ZIB_QUERY_BINARY, "-p", std::to_string(slow.port()), "-t",
                                         "2"};
        args.insert(args.end(), m.args.begin(), m.args.end());
        SCOPED_TRACE(m.args[0] + " " + m.args.back());
        auto start = std::chrono::steady_clock::now();
        RunResult r = e2e::Run(args, 30000, {{"ZIB_PASSWORD", kPassword}});
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(r.exited) << "still running after 30 s";
        EXPECT_EQ(r.code, m.code) << r.out << r.err;
        EXPECT_EQ(r.out.compare(0, strlen(m.out), m.out), 0) << r.out;
        // Two seconds and the start of a process; each byte restarting the clock would take
        // a minute.
        EXPECT_LT(took, 8.0);
    }
}

// Installed under a prefix chosen at install time, --local finds its helper from the client's
// own folder, started by its path or found along PATH.
TEST(QueryInstalled, LocalTrialFromTheInstalledPrefix) {
#ifdef ZIB_TEST_EMULATOR
    GTEST_SKIP() << "the installed client starts its installed helper with execve, which runs "
                    "no program of another processor without the emulator registered for it";
#endif
    if (ReadFile(std::string(ZIB_BUILD_DIR) + "/CMakeCache.txt")
            .find("ZIB_SYSTEM_LAYOUT:BOOL=ON") != std::string::npos)
        GTEST_SKIP() << "this build tree is set up for the system layout";
    TempDir dir;
    const std::string prefix = dir.File("elsewhere");
    RunResult install =
        e2e::Run({ZIB_CMAKE_COMMAND, "--install", ZIB_BUILD_DIR, "--prefix", prefix}, 120000);
    ASSERT_TRUE(install.exited && install.code == 0) << install.out << install.err;
    AgentConfig config(dir);
    config.Set("countfiles", "1");
    const std::string settings = dir.File("zib.cfg");
    config.Write(settings);
    WriteFile(dir.File("a.txt"), "x");
    const std::string request =
        " --local -c " + settings + " TEST-CountFiles " + dir.Path() + " '*.txt' 0 0 0";
    for (const std::string& how : {prefix + "/bin/zib-query", std::string("zib-query")}) {
        SCOPED_TRACE(how);
        RunResult r = e2e::Run({"/bin/sh", "-c", how + request}, 20000,
                               {{"PATH", prefix + "/bin:/usr/bin:/bin"}});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "200\n1\n");
    }
    RunResult v = e2e::Run({prefix + "/bin/zib-query", "--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "zib-query " ZIB_VERSION "\n");
    // The settings the README has users make, whatever the prefix.
    RunResult help = e2e::Run({prefix + "/bin/zib-query", "--help"});
    EXPECT_NE(help.out.find("(default /etc/zib/zib.cfg)"), std::string::npos) << help.out;
}
