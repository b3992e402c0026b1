// The shipped sample settings file: every key, and it loads cleanly once the three
// required values are filled in.
#include "config_fixture.h"

#include <algorithm>
#include <set>

namespace {

class SampleTest : public TempDirTest {};

TEST_F(SampleTest, HoldsEveryKeyAndLoadsWithoutWarnings) {
    std::string sample = ReadFile(std::string(ZIB_TEST_DATA) + "/../../dist/zib.cfg");
    ASSERT_FALSE(sample.empty());

    // Fill in the required values the way an operator does, and collect the keys.
    std::istringstream in(sample);
    std::string line, filled;
    std::set<std::string> keys;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && line[0] != ';' && eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            keys.insert(key);
            if (key == "zibpath") line = "zibpath=" + agent;
            if (key == "password") line = "password=sample";
        }
        filled += line + "\n";
    }
    const char* known[] = {"zibpath",
                           "host",
                           "port",
                           "timeout",
                           "comment",
                           "password",
                           "filteractive",
                           "filtermarks",
                           "filterlist",
                           "logsuccess",
                           "logfails",
                           "oklogfile",
                           "badlogfile",
                           "verboselogfile",
                           "allowupdates",
                           "allowmanage",
                           "updateaddr",
                           "manageaddr",
                           "unc",
                           "freespace",
                           "foldersize",
                           "countfiles",
                           "fileexists",
                           "filecrc",
                           "comparefiles",
                           "process",
                           "cpuusage",
                           "script",
                           "external",
                           "ping",
                           "tcp",
                           "udp",
                           "textlog",
                           "shellscript",
                           "executeaction",
                           "tcpudpaction",
                           "syslogaction",
                           "cpuusagescript",
                           "proclistscript",
                           "proccntscript",
                           "tmpdir",
                           "pidfile",
                           "delayforscripts",
                           "maxsessions",
                           "replayfile",
                           "requestmemory"};
    for (const char* k : known) EXPECT_EQ(keys.count(k), 1u) << k;
    EXPECT_EQ(keys.size(), sizeof known / sizeof known[0]);

    WriteFile(cfg, filled);
    TZIBSettings s = Fresh();
    String msg;
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(Str(msg), "");
    EXPECT_EQ(s.port, 1055);
    EXPECT_EQ(s.executeAction, 0);

    // Every key of the save set is there: a save appends no line.
    ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);
    std::string saved = ReadFile(cfg);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'),
              std::count(filled.begin(), filled.end(), '\n'));
}

}  // namespace
