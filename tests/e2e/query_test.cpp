// The operator's client zib-query against a running agent.
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"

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
