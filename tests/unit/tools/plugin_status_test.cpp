// The plugin status line for reply texts the agent can send but a test agent hardly makes:
// labels that need quotes, bytes that would break the line, overlong values.
#include <gtest/gtest.h>

#include <string>

#include "support/strings.h"
#include "tools/plugin.h"
#include "version.h"

namespace {

std::string Status(const std::string& reply, int& state, const char* warning = nullptr,
                   const char* command = "", const char* critical = nullptr) {
    TPluginCheck check;
    check.command = command;
    String error;
    if (warning) {
        EXPECT_EQ(ParsePluginRange(warning, check.warning, error), 1);
        check.warningText = warning;
    }
    if (critical) {
        EXPECT_EQ(ParsePluginRange(critical, check.critical, error), 1);
        check.criticalText = critical;
    }
    String line;
    state = PluginStatus(check, S(reply), line);
    return Str(line);
}

TEST(PluginStatus, LinesAndLabels) {
    struct {
        const char* reply;
        const char* warning;
        int state;
        const char* line;
    } cases[] = {
        // Bare numbers are labelled by their line; a right-aligned 64-bit value is trimmed.
        {"200\n  1234\n0.5000\n\r", nullptr, psOk,
         "ZIB OK - 1234, 0.5000 | value1=1234 value2=0.5000"},
        {"200\n  1234\n0.5000\n\r", "1000", psWarning,
         "ZIB WARNING - 1234, 0.5000 | value1=1234;1000 value2=0.5000"},
        // Names with blanks or quotes are quoted, a quote doubled; '=' in a value is no label.
        {"200\nOpen files=12\nit's=3\na=b=4\n\r", nullptr, psOk,
         "ZIB OK - Open files=12, it's=3, a=b=4 | 'Open files'=12 'it''s'=3"},
        // '|' and control bytes cannot split the line or start performance data.
        {"200\nx|y\tz\n\r", nullptr, psOk, "ZIB OK - x/y z"},
        // CR LF line ends, and a reply without values.
        {"200\r\n7\r\n\r", nullptr, psOk, "ZIB OK - 7 | value1=7"},
        {"200\n\r", nullptr, psOk, "ZIB OK - no values"},
        {"200\n\r", "5", psUnknown, "ZIB UNKNOWN - no numeric value in the reply"},
        // Failures carry the code and the agent's message, and no performance data.
        {"301\nFile does not exist\n5\n\r", "1", psCritical,
         "ZIB CRITICAL - 301 File does not exist, 5"},
        {"302\n\r", nullptr, psUnknown, "ZIB UNKNOWN - 302"},
        {"", nullptr, psUnknown, "ZIB UNKNOWN - empty reply"},
    };
    for (const auto& c : cases) {
        int state = -1;
        EXPECT_EQ(Status(c.reply, state, c.warning), c.line) << c.reply;
        EXPECT_EQ(state, c.state) << c.reply;
    }
}

// Each command's values under their own labels and units, metrics only in the performance
// data, thresholds on the command's own value.
TEST(PluginStatus, CommandLabelsAndUnits) {
    const char* const info =
        "200\nAgentName=QD Sentrovel\nAgentPlatform=NetBSD\nAgentVersion=" ZIB_VERSION
        "\nService=0\nActive=0\n"
        "ActiveConnections=3\nOpenedConnections=41\nFailedConnections=2\n"
        "Available tests=TCP%0D%0AUDP%0D%0AUNC%0D%0A\nEnabled tests=1101\nPort=1055\nTimeout=4000\n"
        "Comment=rack 4\nEnabled actions=000\nHostName=web1\nRunningOS=Linux 6.1\n\r";
    struct {
        const char* command;
        const char* reply;
        const char* warning;
        const char* critical;
        int state;
        const char* line;
    } cases[] = {
        {"TEST-CPU", "200\n12.8000\n\r", "80", "95", psOk,
         "ZIB OK - cpu 12.8% | cpu=12.8%;80;95;0;100"},
        {"TEST-CPU", "200\n96.0000\n\r", "80", "95", psCritical,
         "ZIB CRITICAL - cpu 96% | cpu=96%;80;95;0;100"},
        {"TEST-Process", "200\n24\n\r", nullptr, "1:", psOk, "ZIB OK - procs 24 | procs=24;;1:;0"},
        {"TEST-Process", "200\n0\n\r", nullptr, "1:", psCritical,
         "ZIB CRITICAL - procs 0 | procs=0;;1:;0"},
        {"TEST-FolderSize", "200\n300000\n\r", nullptr, nullptr, psOk,
         "ZIB OK - size 300000B | size=300000B;;;0"},
        {"TEST-CountFiles", "200\n7\n\r", "5", nullptr, psWarning,
         "ZIB WARNING - count 7 | count=7;5;;0"},
        // Free space against the total: what users can write is judged, not the blocks kept
        // for root; percentages are of the total, a bare one alerting below it.
        {"TEST-UNC", "200\n  1000\n   400\n   300\n\r", "350:", nullptr, psWarning,
         "ZIB WARNING - total 1000B, free 400B, avail 300B | total=1000B;;;0 free=400B;;;0;1000 "
         "avail=300B;350:;;0;1000"},
        {"TEST-UNC", "200\n  1000\n   400\n   300\n\r", "35%", "10%", psWarning,
         "ZIB WARNING - total 1000B, free 400B, avail 300B | total=1000B;;;0 free=400B;;;0;1000 "
         "avail=300B;350:;100:;0;1000"},
        {"TEST-UNC", "200\n  1000\n   400\n   300\n\r", "20%", "10%", psOk,
         "ZIB OK - total 1000B, free 400B, avail 300B | total=1000B;;;0 free=400B;;;0;1000 "
         "avail=300B;200:;100:;0;1000"},
        {"TEST-UNC", "200\n  1000\n   400\n   300\n\r", nullptr, "@0:40%", psCritical,
         "ZIB CRITICAL - total 1000B, free 400B, avail 300B | total=1000B;;;0 free=400B;;;0;1000 "
         "avail=300B;;@400;0;1000"},
        {"TEST-UNC", "200\n\r", "10%", nullptr, psUnknown,
         "ZIB UNKNOWN - the reply has no size to take a percentage of"},
        {"TEST-CPU", "200\n12.5000\n\r", "10%", nullptr, psWarning,
         "ZIB WARNING - cpu 12.5% | cpu=12.5%;10;;0;100"},
        {"TEST-Process", "200\n4\n\r", "10%", nullptr, psUnknown,
         "ZIB UNKNOWN - thresholds in percent do not serve TEST-Process"},
        // Dates, the path and the literal "min" are no metrics; the age is judged, in seconds.
        {"TEST-FileExists",
         "200\n  1279\n21122026094737\n20122026235901\n/etc/passwd\nmin\n120\n\r", "3600", nullptr,
         psWarning,
         "ZIB WARNING - size 1279B, changed 2026-12-21 09:47:37, modified 2026-12-20 23:59:01, path /etc/passwd, "
         "age 7200s | size=1279B;;;0 age=7200s;3600"},
        // A checksum and a flag can be judged but measure nothing.
        {"TEST-FileCRC", "200\n469284101\n\r", nullptr, nullptr, psOk, "ZIB OK - crc 469284101"},
        {"TEST-FileCRC", "200\n469284101\n\r", nullptr, "469284101:469284101", psOk,
         "ZIB OK - crc 469284101"},
        {"TEST-FileCRC", "200\n5\n\r", nullptr, "469284101:469284101", psCritical,
         "ZIB CRITICAL - crc 5"},
        {"TEST-FileCompare", "200\n0\n\r", nullptr, "1:", psCritical, "ZIB CRITICAL - result 0"},
        // Milliseconds from the agent, seconds in the line and the thresholds; the answer decoded.
        {"TEST-TCP", "200\n12\nSSH-2.0%0D%0A\n\r", "0.5", "1", psOk,
         "ZIB OK - time 0.012s, answer SSH-2.0 | time=0.012s;0.5;1;0"},
        {"TEST-TCP", "200\n1500\n\n\r", "0.5", "2", psWarning,
         "ZIB WARNING - time 1.5s | time=1.5s;0.5;2;0"},
        {"TEST-TCP", "301\n\n0\n\r", nullptr, nullptr, psCritical,
         "ZIB CRITICAL - 301 the peer closed the connection without answering"},
        {"TEST-TCP", "301\nConnection refused\n-6\n\r", nullptr, nullptr, psCritical,
         "ZIB CRITICAL - 301 Connection refused, -6"},
        {"TEST-ShellScript", "200\nscriptres:Ok%0D%0A\nhello%0D%0A\n\r", nullptr, nullptr, psOk,
         "ZIB OK - result scriptres:Ok, output hello"},
        {"TEST-ShellScript", "200\nx\n\n\r", "1", nullptr, psUnknown,
         "ZIB UNKNOWN - this reply has no value to check"},
        {"GetProcessesList", "200\ninit%0D%0Asshd%0D%0Azib%0D%0A\n\r", nullptr, "~:2", psCritical,
         "ZIB CRITICAL - 3 processes | procs=3;;~:2;0"},
        // A short decoded line; only the connection counters are metrics.
        {"GetInfo", info, nullptr, nullptr, psOk,
         "ZIB OK - QD Sentrovel " ZIB_VERSION
         " on web1 (Linux 6.1), connections 3, tests enabled 3 of 4, comment rack 4 | "
         "active=3;;;0 opened=41c;;;0 failed=2c;;;0"},
        {"GetInfo", info, "2", nullptr, psWarning,
         "ZIB WARNING - QD Sentrovel " ZIB_VERSION
         " on web1 (Linux 6.1), connections 3, tests enabled 3 of 4, comment rack 4 | "
         "active=3;2;;0 opened=41c;;;0 failed=2c;;;0"},
        // Faults of the agent's settings are UNKNOWN, as a disabled test is; a failed script CRITICAL.
        {"TEST-Process", "301\nProcCnt script doesn't exist\n\r", nullptr, nullptr, psUnknown,
         "ZIB UNKNOWN - 301 ProcCnt script doesn't exist"},
        {"TEST-CPU", "301\nCPUUsage script is not speified\n\r", nullptr, nullptr, psUnknown,
         "ZIB UNKNOWN - 301 CPUUsage script is not speified"},
        {"TEST-CPU", "301\nScript error\n\r", nullptr, nullptr, psCritical,
         "ZIB CRITICAL - 301 Script error"},
        {"TEST-CPU", "600\ntest is not allowed\n\r", nullptr, nullptr, psUnknown,
         "ZIB UNKNOWN - 600 test is not allowed"},
    };
    for (const auto& c : cases) {
        int state = -1;
        EXPECT_EQ(Status(c.reply, state, c.warning, c.command, c.critical), c.line)
            << c.command << " " << c.reply;
        EXPECT_EQ(state, c.state) << c.command << " " << c.reply;
    }
}

TEST(PluginStatus, LongTextIsCutBeforeThePerformanceData) {
    int state = -1;
    std::string line = Status("200\n" + std::string(5000, 'a') + "\n42\n\r", state);
    EXPECT_EQ(state, psOk);
    size_t bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos);
    EXPECT_LE(bar, 1100u);
    EXPECT_EQ(line.substr(bar - 3, 3), "...");
    EXPECT_EQ(line.substr(bar), " | value2=42");
}

}  // namespace
