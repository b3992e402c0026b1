// The remote plugin: the wrapper script run by a real /bin/sh as the agent would run it, and
// the status taken from the agent's reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "protocol/zib_const.h"
#include "support/strings.h"
#include "support/tempdir.h"
#include "tools/plugin.h"
#include "tools/remote_run.h"

namespace {

// The script of the request, run by sh; its first "scriptres:" line as the agent keeps it.
std::string RunWrapper(const std::string& command) {
    std::vector<String> lines = PluginReplyLines(RemoteRunRequest(S(command), 5));
    EXPECT_EQ(Str(lines[0]), "TEST-ShellScript");
    EXPECT_EQ(Str(lines[1]), "/bin/sh %script%");
    EXPECT_EQ(Str(lines[4]), "5");
    EXPECT_EQ(Str(lines[5]), "0");
    support::TempDir dir;
    std::string path = dir.Path() + "/wrapper.sh";
    FILE* f = fopen(path.c_str(), "wb");
    String script = zibDecodeStrings(lines[2]);
    fwrite(script.Data(), 1, (size_t)script.Length(), f);
    fclose(f);
    std::string out;
    FILE* p = popen(("/bin/sh " + path).c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    size_t at = out.find("scriptres:");
    if (at == std::string::npos) return out;
    return out.substr(at, out.find('\n', at) - at);
}

TEST(RemoteRun, WrapperReportsStatusAndFirstLine) {
    const struct {
        const char* command;
        const char* result;
    } cases[] = {
        {"echo 'LOAD CRITICAL - load 9 | load1=9;5;10;0'; echo second; exit 2",
         "scriptres:2:LOAD CRITICAL - load 9 | load1=9;5;10;0"},
        // Leading blank lines are skipped; quotes in the command reach sh unchanged.
        {"printf '\\n\\nOK - it'\"'\"'s fine\\n'", "scriptres:0:OK - it's fine"},
        // The command's own "scriptres:" line cannot stand for the wrapper's.
        {"echo scriptres:0:faked; exit 2", "scriptres:2:scriptres:0:faked"},
        {"exit 1", "scriptres:1:"},
        {"no_such_command_zib_test", "scriptres:127:"},
    };
    for (const auto& c : cases) EXPECT_EQ(RunWrapper(c.command), c.result) << c.command;
}

TEST(RemoteRun, StatusFromTheReply) {
    const struct {
        const char* reply;
        int state;
        const char* line;
    } cases[] = {
        {"200\nscriptres:2:LOAD CRITICAL - load 9 | load1=9;5;10;0\n\n\r", 2,
         "LOAD CRITICAL - load 9 | load1=9;5;10;0"},
        {"200\nscriptres:0:OK%0D\n\n\r", 0, "OK"},
        {"200\nscriptres:1:\n\n\r", 1, "ZIB WARNING - the command printed nothing (status 1)"},
        {"200\nscriptres:127:sh: x: not found\n\n\r", 3,
         "ZIB UNKNOWN - the command ended with status 127: sh: x: not found"},
        {"200\nno mark\n\n\r", 3, "ZIB UNKNOWN - the wrapper script reported no result"},
        {"200\nscriptres:x:y\n\n\r", 3, "ZIB UNKNOWN - the wrapper script reported no exit status"},
        {"600\ntest is not allowed\r", 3,
         "ZIB UNKNOWN - the agent did not run the command: 600 test is not allowed"},
        {"301\nScript execution error: abnormal termination\n\r", 3,
         "ZIB UNKNOWN - the agent did not run the command: 301 Script execution error: abnormal termination"},
    };
    for (const auto& c : cases) {
        String line;
        EXPECT_EQ(RemoteRunStatus(S(c.reply), line), c.state) << c.reply;
        EXPECT_EQ(Str(line), c.line) << c.reply;
    }
}

}  // namespace
