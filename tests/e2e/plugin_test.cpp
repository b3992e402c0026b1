// zib-query --plugin against a running agent: the status line and the exit code of the
// monitoring plugin convention for each kind of reply.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/settings.h"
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
    std::string head;      // the status line starts with it
    std::string contains;  // and holds this ("" checks nothing more)
};

void Expect(const RunResult& r, const TPluginCase& c) {
    std::string all;
    for (const std::string& a : c.args) all += a + " ";
    SCOPED_TRACE(all);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Exactly one line, and nothing besides it: engines that keep standard error with the
    // output would take it for the status.
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.compare(0, c.head.size(), c.head), 0) << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
}

TEST_F(PluginTest, ThresholdsOnTheReplyValues) {
    // Three files of 10, 20 and 30 bytes.
    const std::string folder = dir_.Path() + "/counted";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int n : {10, 20, 30})
        WriteFile(folder + "/f" + std::to_string(n), std::string((size_t)n, 'x'));
    const std::string file = folder + "/f20";
    // The agent runs with the tests' flags as the table's defaults set them.
    const std::string marks = support::ListMarks(slTests, support::TableDefaults());
    const std::string enabled =
        ", tests enabled " + std::to_string(std::count(marks.begin(), marks.end(), '1')) + " of " +
        std::to_string(marks.size()) + ", comment left/right | active=1;;;0 ";
    const TPluginCase cases[] = {
        // GetInfo: one short decoded line; versions, ports and flags are no metrics.
        {{"--plugin", "GetInfo"}, 0, "ZIB OK - QD Sentrovel " ZIB_VERSION " on ", enabled},
        // The count of files, with its label, against the short and the long option names.
        {{"--plugin", "TEST-CountFiles", folder, "*", "0", "0", "0"},
         0,
         "ZIB OK - count 3 | count=3;;;0",
         ""},
        {{"--plugin", "-w", "2", "TEST-CountFiles", folder, "*", "0", "0", "0"},
         1,
         "ZIB WARNING - count 3 | count=3;2;;0",
         ""},
        {{"--plugin", "-w", "2", "-c", "2.5", "TEST-CountFiles", folder, "*", "0", "0", "0"},
         2,
         "ZIB CRITICAL - count 3 | count=3;2;2.5;0",
         ""},
        {{"--plugin", "--warning", "4:", "--critical", "@0:2", "TEST-CountFiles", folder, "*", "0",
          "0", "0"},
         1,
         "ZIB WARNING - count 3 | count=3;4:;@0:2;0",
         ""},
        {{"--plugin", "--critical", "@3:3", "TEST-CountFiles", folder, "*", "0", "3", "15"},
         0,
         "ZIB OK - count 2 | count=2;;@3:3;0",
         ""},
        // The folder's size in bytes.
        {{"--plugin", "-c", "50", "TEST-FolderSize", folder, "0"},
         2,
         "ZIB CRITICAL - size 60B | size=60B;;50;0",
         ""},
        // A file's age is judged by default, in seconds; --value picks its size instead; dates
        // are text.
        {{"--plugin", "-w", "300", "TEST-FileExists", file},
         0,
         "ZIB OK - size 20B, changed 20",
         " age=0s;300"},
        {{"--plugin", "--value", "1", "-w", "10", "TEST-FileExists", file},
         1,
         "ZIB WARNING - size 20B, ",
         "| size=20B;10;;0 age=0s"},
        // Free space: what users can write, thresholds in percent of the size.
        {{"--plugin", "-w", "0%", "TEST-UNC", dir_.Path()}, 0, "ZIB OK - total ", ";0:;;0;"},
        {{"--plugin", "-c", "100%", "TEST-UNC", dir_.Path()}, 2, "ZIB CRITICAL - total ", ""},
        {{"--plugin", "-c", "5%", "TEST-CountFiles", folder, "*", "0", "0", "0"},
         3,
         "ZIB UNKNOWN - usage: thresholds in percent do not serve TEST-CountFiles",
         ""},
        // A value line that is not a number, or past the end, cannot be judged.
        {{"--plugin", "--value", "4", "--warning", "5", "TEST-FileExists", file},
         3,
         "ZIB UNKNOWN - ",
         "value 4 of the reply is not a number"},
        {{"--plugin", "--value", "999", "TEST-FileExists", file},
         3,
         "ZIB UNKNOWN - the reply has no value 999",
         ""},
        // Seconds with decimals for -t.
        {{"--plugin", "-t", "2.5", "TEST-CountFiles", folder, "*", "0", "0", "0"},
         0,
         "ZIB OK - count 3",
         ""},
    };
    for (const TPluginCase& c : cases) Expect(Plugin(c.args), c);
    // No performance data for the version, the port or the flags of GetInfo, nor %0D%0A.
    RunResult info = Plugin({"--plugin", "GetInfo"});
    for (const std::string& absent : {std::string("AgentVersion"), std::string("Port="),
                                      std::string("Enabled"), std::string("%0D"), marks})
        EXPECT_EQ(info.out.find(absent), std::string::npos) << absent << ": " << info.out;
    EXPECT_LT(info.out.size(), 300u) << info.out;
}

TEST_F(PluginTest, ResultCodesAndFailures) {
    peers::HeldPort refused(SOCK_STREAM);
    const std::string refusedPort = std::to_string(refused.port());
    const TPluginCase cases[] = {
        // The host cannot do it: CRITICAL with the agent's message, thresholds or not.
        {{"--plugin", "TEST-TCP", "127.0.0.1", refusedPort, "2000", "x", "10"},
         2,
         "ZIB CRITICAL - 301 ",
         ""},
        {{"--plugin", "--warning", "1", "TEST-TCP", "127.0.0.1", refusedPort, "2000", "x", "10"},
         2,
         "ZIB CRITICAL - 301 ",
         ""},
        // A wrong request, a refusal and an unknown command say nothing about the host.
        {{"--plugin", "TEST-TCP", "127.0.0.1", "x", "2000", "x", "10"},
         3,
         "ZIB UNKNOWN - 501 Wrong parameter",
         ""},
        {{"--plugin", "GetSettings"}, 3, "ZIB UNKNOWN - 600 Operation is not allowed", ""},
        {{"--plugin", "NO-SUCH-COMMAND"}, 3, "ZIB UNKNOWN - 500 Unknown command", ""},
        // Usage errors are UNKNOWN in the plugin's own line, wherever --plugin stands.
        {{"--plugin", "--warning", "abc", "GetInfo"},
         3,
         "ZIB UNKNOWN - usage: invalid range 'abc'",
         ""},
        {{"--critical", "20:10", "--plugin", "GetInfo"},
         3,
         "ZIB UNKNOWN - usage: ",
         "starts above its end"},
        {{"--plugin", "--raw", "GetInfo"}, 3, "ZIB UNKNOWN - usage: ", ""},
        {{"--plugin"}, 3, "ZIB UNKNOWN - usage: no command given", ""},
        {{"--plugin", "-t", "0", "GetInfo"},
         3,
         "ZIB UNKNOWN - usage: invalid time-out in seconds: 0",
         ""},
        {{"--plugin", "-t", "5000ms", "GetInfo"},
         3,
         "ZIB UNKNOWN - usage: invalid time-out in seconds: 5000ms",
         ""},
        // An option after the command is named, never sent as a parameter.
        {{"--plugin", "TEST-CPU", "--warning", "0", "--critical", "0"},
         3,
         "ZIB UNKNOWN - usage: option after the command: --warning",
         ""},
        {{"--plugin", "TEST-FolderSize", "/", "-c", "1"},
         3,
         "ZIB UNKNOWN - usage: option after the command: -c",
         ""},
        {{"TEST-FolderSize", "/", "-t", "1", "--plugin"},
         3,
         "ZIB UNKNOWN - usage: option after the command: -t",
         ""},
        // After "--" it is a parameter like any other: here a file name the agent cannot find.
        {{"--plugin", "--", "TEST-FileExists", "-w"}, 2, "ZIB CRITICAL - 301 no such file", ""},
        // Settings faults are UNKNOWN: no count script is configured.
        {{"--plugin", "TEST-Process", "", "sh"}, 3, "ZIB UNKNOWN - 301 ProcCnt script", ""},
    };
    for (const TPluginCase& c : cases) Expect(Plugin(c.args), c);

    // A peer that closes without answering is said so, with no empty parts.
    peers::TcpPeer closing([](int) {});
    RunResult closed = Plugin(
        {"--plugin", "TEST-TCP", "127.0.0.1", std::to_string(closing.port()), "2000", "", "10"});
    EXPECT_EQ(closed.out, "ZIB CRITICAL - 301 the peer closed the connection without answering\n");
    EXPECT_EQ(closed.code, 2);
    EXPECT_GE(closing.accepted(), 1);

    // The text of the refused connection is the agent's, not the client's.
    RunResult r = Plugin({"--plugin", "TEST-TCP", "127.0.0.1", refusedPort, "2000", "x", "10"});
    EXPECT_NE(r.out.find("-6"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('|'), std::string::npos) << "no performance data on a failure: " << r.out;
}

// No reply is an alert, as socket errors are for the plugins' guidelines; -u makes it UNKNOWN.
TEST_F(PluginTest, NoReplyIsCriticalOrWithUUnknown) {
    int deafPort = FreePort();
    PortHolder deaf(deafPort);  // accepts connections (backlog) but never answers
    ASSERT_TRUE(deaf.Ok());
    const std::string closed = std::to_string(FreePort());
    const std::string mine = std::to_string(agent().Port());
    const struct {
        std::vector<std::string> args;
        const char* password;
        const char* what;
    } cases[] = {
        {{"-p", mine}, "wrong-password", "(wrong password?)"},
        {{"-p", closed}, kPassword, "cannot connect"},
        {{"-p", std::to_string(deafPort), "-t", "0.5"}, kPassword, "time-out"},
    };
    for (const auto& c : cases) {
        for (int u = 0; u < 2; u++) {
            std::vector<std::string> args = {ZIB_QUERY_BINARY};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (u) args.push_back("-u");
            args.insert(args.end(), {"--plugin", "GetInfo"});
            Expect(e2e::Run(args, 20000, {{"ZIB_PASSWORD", c.password}}),
                   {args, u ? 3 : 2,
                    u ? "ZIB UNKNOWN - no reply from 127.0.0.1:"
                      : "ZIB CRITICAL - no reply from 127.0.0.1:",
                    c.what});
        }
    }
    // Without --plugin the client keeps its own exit codes.
    EXPECT_EQ(Plugin({"--warning", "5", "GetInfo"}).code, 2);
    EXPECT_EQ(Plugin({"GetInfo", "-w", "5"}).code, 2);
    EXPECT_EQ(Plugin({"GetInfo"}, "wrong-password").code, 3);
}

}  // namespace
