// zib-query --plugin against a running agent: the status line and the exit code of the
// monitoring plugin convention for each kind of reply.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/peers.h"

using namespace e2e;

namespace {

class PluginTest : public AgentTestBase {
protected:
    void SetUp() override {
        // A '|' in a value must not start the performance data; management is refused.
        config_.Set("comment", "left|right").Set("allowmanage", "0");
        Start();
    }

    RunResult Plugin(std::vector<std::string> args, const char* password = kPassword) {
        args.insert(args.begin(), {ZIB_QUERY_BINARY, "-p", std::to_string(agent().Port())});
        return e2e::Run(args, 20000, {{"ZIB_PASSWORD", password}});
    }

    // Position of the GetInfo value line that starts with name, as --value counts.
    int ValueLine(const std::string& name) {
        String reply;
        EXPECT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
        std::vector<std::string> lines = Lines(reply);
        for (size_t i = 1; i < lines.size(); i++)
            if (lines[i].compare(0, name.size(), name) == 0) return (int)i;
        ADD_FAILURE() << "no line " << name;
        return 1;
    }
};

struct TPluginCase {
    std::vector<std::string> args;
    int code;
    std::string head;     // the status line starts with it
    std::string contains; // and holds this ("" checks nothing more)
};

void Expect(const RunResult& r, const TPluginCase& c) {
    std::string all;
    for (const std::string& a : c.args) all += a + " ";
    SCOPED_TRACE(all);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Exactly one line.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.compare(0, c.head.size(), c.head), 0) << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
}

TEST_F(PluginTest, ThresholdsOnTheReplyValues) {
    const std::string timeout = std::to_string(ValueLine("Timeout="));
    const std::string port = std::to_string(agent().Port());
    const TPluginCase cases[] = {
        // No thresholds: OK, every numeric line in the performance data, the first is 1.29.
        {{"--plugin", "GetInfo"}, 0, "ZIB OK - AgentName=QD Sentrovel, ", "| AgentVersion=1.29 "},
        {{"--plugin", "GetInfo"}, 0, "ZIB OK - ", " Port=" + port + " Timeout=4000 "},
        {{"--plugin", "GetInfo"}, 0, "ZIB OK - ", "'Enabled tests'=1111111111111"},
        {{"--plugin", "GetInfo"}, 0, "ZIB OK - ", "Comment=left/right"},
        // The first numeric value (1.29) decides without --value.
        {{"--plugin", "--warning", "~:1", "GetInfo"}, 1, "ZIB WARNING - ", "AgentVersion=1.29;~:1; "},
        {{"--plugin", "--warning", "2", "GetInfo"}, 0, "ZIB OK - ", "AgentVersion=1.29;2;"},
        // --value picks Timeout=4000; critical is checked before warning.
        {{"--plugin", "--value", timeout, "--warning", "3000", "GetInfo"}, 1, "ZIB WARNING - ",
         "Timeout=4000;3000;"},
        {{"--plugin", "--value", timeout, "--warning", "3000", "--critical", "3500", "GetInfo"}, 2,
         "ZIB CRITICAL - ", "Timeout=4000;3000;3500"},
        {{"--plugin", "--value", timeout, "--warning", "5000", "--critical", "4000:", "GetInfo"}, 0,
         "ZIB OK - ", "Timeout=4000;5000;4000:"},
        {{"--plugin", "--value", timeout, "--critical", "@4000:4000", "GetInfo"}, 2, "ZIB CRITICAL - ", ""},
        {{"--plugin", "--value", timeout, "--critical", "@3999:3999.5", "GetInfo"}, 0, "ZIB OK - ", ""},
        // A value line that is not a number, or past the end, cannot be judged.
        {{"--plugin", "--value", "1", "--warning", "5", "GetInfo"}, 3, "ZIB UNKNOWN - ",
         "value 1 of the reply is not a number"},
        {{"--plugin", "--value", "999", "GetInfo"}, 3, "ZIB UNKNOWN - the reply has no value 999", ""},
    };
    for (const TPluginCase& c : cases) Expect(Plugin(c.args), c);
}

TEST_F(PluginTest, ResultCodesAndFailures) {
    peers::HeldPort refused(SOCK_STREAM);
    const std::string refusedPort = std::to_string(refused.port());
    const TPluginCase cases[] = {
        // The host cannot do it: CRITICAL with the agent's message, thresholds or not.
        {{"--plugin", "TEST-TCP", "127.0.0.1", refusedPort, "2000", "x", "10"}, 2, "ZIB CRITICAL - 301 ", ""},
        {{"--plugin", "--warning", "1", "TEST-TCP", "127.0.0.1", refusedPort, "2000", "x", "10"}, 2,
         "ZIB CRITICAL - 301 ", ""},
        // A wrong request, a refusal and an unknown command say nothing about the host.
        {{"--plugin", "TEST-TCP", "127.0.0.1", "x", "2000", "x", "10"}, 3,
         "ZIB UNKNOWN - 501 Wrong parameter", ""},
        {{"--plugin", "GetSettings"}, 3, "ZIB UNKNOWN - 600 Operation is not allowed", ""},
        {{"--plugin", "NO-SUCH-COMMAND"}, 3, "ZIB UNKNOWN - 500 Unknown command", ""},
        // Usage errors are UNKNOWN in the plugin's own line, wherever --plugin stands.
        {{"--plugin", "--warning", "abc", "GetInfo"}, 3, "ZIB UNKNOWN - usage: invalid range 'abc'", ""},
        {{"--critical", "20:10", "--plugin", "GetInfo"}, 3, "ZIB UNKNOWN - usage: ", "starts above its end"},
        {{"--plugin", "--raw", "GetInfo"}, 3, "ZIB UNKNOWN - usage: ", ""},
        {{"--plugin"}, 3, "ZIB UNKNOWN - usage: no command given", ""},
    };
    for (const TPluginCase& c : cases) Expect(Plugin(c.args), c);

    // The text of the refused connection is the agent's, not the client's.
    RunResult r = Plugin({"--plugin", "TEST-TCP", "127.0.0.1", refusedPort, "2000", "x", "10"});
    EXPECT_NE(r.out.find("-6"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('|'), std::string::npos) << "no performance data on a failure: " << r.out;
}

TEST_F(PluginTest, NoReplyIsUnknown) {
    Expect(Plugin({"--plugin", "GetInfo"}, "wrong-password"),
           {{"wrong password"}, 3, "ZIB UNKNOWN - no reply from 127.0.0.1:", "(wrong password?)"});
    RunResult r = e2e::Run({ZIB_QUERY_BINARY, "-p", std::to_string(FreePort()), "--plugin", "GetInfo"},
                           20000, {{"ZIB_PASSWORD", kPassword}});
    Expect(r, {{"closed port"}, 3, "ZIB UNKNOWN - no reply from 127.0.0.1:", ""});
    // Without --plugin the client keeps its own exit codes.
    EXPECT_EQ(Plugin({"--warning", "5", "GetInfo"}).code, 2);
    EXPECT_EQ(Plugin({"GetInfo"}, "wrong-password").code, 3);
}

}  // namespace
