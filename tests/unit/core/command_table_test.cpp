// The dispatcher's command table as a whole: every row refuses when its settings are off, and
// every row's sample request reaches the handler of that row.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/globals.h"
#include "core/dispatcher.h"
#include "protocol/zib_const.h"
#include "support/dispatch.h"
#include "support/peers.h"
#include "support/settings.h"
#include "support/tempdir.h"

namespace {

// A typical request of each row, and what it must answer with all settings on: the result
// code, and where given the line after it (a message, or the first value), which tells
// handlers apart. The samples name nothing that exists and ports no socket can have, so they
// fail before a packet is sent; only the shell script sample runs a command, and the helper
// script rows find no script configured.
struct TExpected {
    const char* command;
    const char* sample;  // the parameter lines
    const char* code;
    const char* second;  // null: not checked
};

const TExpected kExpected[] = {
    {"TEST-DiskSpace", "", "500", "Not applicable for UNIX/Linux"},
    {"TEST-Service", "", "500", "Not applicable for UNIX/Linux"},
    {"TEST-NTLog", "", "500", "Not applicable for UNIX/Linux"},
    {"TEST-PerfCounter", "", "500", "Not applicable for UNIX/Linux"},
    {"TEST-Script", "", "500", "not implemented yet"},
    {"TEST-SNMP", "", "500", "not implemented yet"},
    {"TEST-Ping", "", "500", "not implemented yet"},
    {"GetServicesList", "", "500", "Not applicable for UNIX/Linux"},
    {"GetEventLogFiles", "", "500", "Not applicable for UNIX/Linux"},
    {"GetEventLogSources", "", "500", "Not applicable for UNIX/Linux"},
    {"GetDriveList", "", "500", "not implemented yet"},
    {"TEST-FileCompare", "3\n/nonexistent/zib-sample\nerror\n1\n0", "301", "File doesn`t exist"},
    // Paths that do not exist, a mode out of range, empty paths.
    {"TEST-UNC", "\\", "301", "No such file or directory"},
    {"TEST-FolderSize", "/no-such-zib-folder/x\n0", "301",
     "Folder/File doesn`t exist or access denied"},
    {"TEST-CountFiles", "/\n*\n0\n6\n0", "501", "Wrong parameter"},
    {"TEST-FileExists", "", "301", "no such file or acess denied"},
    {"TEST-FileCRC", "", "301", "File is not specified"},
    {"GetFilesList", "/no-such-zib-folder/\n*\n1\n1", "200", "/no-such-zib-folder/"},
    // Script and process tests: line 1 missing, line 3 not a number, a script that marks its
    // result line, and helper scripts that are not configured.
    {"TEST-ExternalPrg", "\n\n\n1000", "501", "Command line to execute is not specified"},
    {"ACT-ExternalCmd", "true\n\nx\n1000", "501", "Wrong parameter"},
    {"TEST-ShellScript", "/bin/sh %script%\necho scriptres:ok\n\n5\n0", "200", "scriptres:ok"},
    {"TEST-Process", "\nsh", "301", "ProcCnt script is not speified"},
    {"GetProcessesList", "", "301", "ProcList script is not speified"},
    {"TEST-CPU", "", "301", "CPUUsage script is not speified"},
    // A port out of range: each handler's own failure reply, without a packet sent.
    {"TEST-TCP", "127.0.0.1\n70000\n1000\nx\n0", "301", "Invalid argument"},
    {"TEST-UDP", "127.0.0.1\n70000\n1000\n1\nx\n0", "301", "Invalid argument"},
    {"ACT-TCPUDPsend", "127.0.0.1\n70000\n1\nx\n0\n", "301", "Invalid argument"},
    {"ACT-Syslog", "127.0.0.1\n70000\n1\n6\nm", "301", "Invalid argument"},
    {"TEST-TextLog", "/nonexistent-zib/*.log\n'a'\n0\n0\n0\n1\n0\n0\n0", "301",
     "File does not exist"},
    {"TEST-TextLog2", "/nonexistent-zib/*.log\n0\n0\n0\n0\nerror\n0\n0\n0\n0", "301",
     "File does not exist"},
    {"GetInfo", "", "200", "AgentName=QD Sentrovel"},
    {"GetSettings", "", "200", "AgentName=QD Sentrovel"},
    // No settings file behind this test's record: the save and the loads fail with their texts
    // (a restart loads the file first, as the new image would).
    {"SetSettings", "", "300", "Configuration file is not specified"},
    {"ReloadCfg", "", "300", "Configuration file is not specified"},
    {"QUIT", "", "200", "Ok"},
    {"ReloadApp", "", "300", "Configuration file is not specified"},
    {"UpgradeCode", "", "501", "Wrong file parameter(s)"},
};

// Every row of the table, family by family in lookup order.
std::vector<TCommandRow> AllRows() {
    std::vector<TCommandRow> rows;
    for (int f = 0; f < CommandFamilyCount; f++)
        for (int i = 0; i < CommandFamilies[f]->count; i++)
            rows.push_back(CommandFamilies[f]->rows[i]);
    return rows;
}

const TExpected* FindExpected(const char* command) {
    for (const TExpected& e : kExpected)
        if (std::string(e.command) == command) return &e;
    return nullptr;
}

// Sets every enable flag to `on`, and lets 127.0.0.1 manage and upgrade.
void PublishSettings(int on) {
    String msg;
    ZIBSettings.Change(
        [on](TZIBSettings& s) {
            support::SetEnableFlags(s, on);
            s.allowManage = 1;
            s.manageAddr = "127.0.0.1";
            s.allowUpdates = 1;
            s.updateAddr = "127.0.0.1";
            s.configFile[0] = '\0';
            s.manageAddr.SetZero();
            s.updateAddr.SetZero();
        },
        0, msg);
}

// Runs one request through the dispatcher, as the session does after opening the packet.
// Each request has a session key of its own, as the server gives it, unless key is named.
std::string Dispatch(const TCommandRow& row, const char* key = nullptr) {
    static int serial = 0;
    const TExpected* e = FindExpected(row.command);
    return support::Dispatch(std::string(row.command) + "\n" + (e ? e->sample : "") + "\r",
                             key ? std::string(key) : "table-test-key-" + std::to_string(++serial));
}

std::string Line(const std::string& reply, int n) {
    size_t start = 0;
    for (int i = 1; i < n; i++) {
        size_t lf = reply.find('\n', start);
        if (lf == std::string::npos) return "";
        start = lf + 1;
    }
    size_t lf = reply.find('\n', start);
    return reply.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
}

class CommandTableTest : public ::testing::Test {
protected:
    support::ScopedSettings settings_;
};

TEST_F(CommandTableTest, NamesAreUniqueAndEveryRowHasAnExpectedAnswer) {
    std::set<std::string> seen;
    for (const TCommandRow& row : AllRows()) {
        EXPECT_TRUE(seen.insert(row.command).second) << "listed twice: " << row.command;
        EXPECT_TRUE((row.handler != nullptr) != (row.coreHandler != nullptr)) << row.command;
        EXPECT_NE(FindExpected(row.command), nullptr) << "no expected answer for " << row.command;
    }
    for (const TExpected& e : kExpected) EXPECT_TRUE(seen.count(e.command)) << e.command;
}

TEST_F(CommandTableTest, EveryRowWithASettingRefusesWhenItIsOff) {
    PublishSettings(0);
    for (const TCommandRow& row : AllRows()) {
        if (row.kind == rkNone) continue;
        const char* text =
            row.kind == rkAction ? "operation is not allowed" : "test is not allowed";
        EXPECT_EQ(Dispatch(row), std::string("600\n") + text) << row.command;
    }
}

TEST_F(CommandTableTest, EverySampleReachesItsOwnHandler) {
    PublishSettings(1);
    for (const TCommandRow& row : AllRows()) {
        const TExpected* e = FindExpected(row.command);
        if (e == nullptr) continue;  // reported by the first test
        const std::string reply = Dispatch(row);
        EXPECT_EQ(Line(reply, 1), e->code) << row.command << ": " << reply;
        if (e->second) {
            EXPECT_EQ(Line(reply, 2), e->second) << row.command << ": " << reply;
        }
    }
}

TEST_F(CommandTableTest, ManagementAndUpgradeRowsNeedTheirPermission) {
    PublishSettings(1);
    String msg;
    ZIBSettings.Change([](TZIBSettings& s) { s.allowManage = 0; }, 0, msg);
    for (const TCommandRow& row : AllRows()) {
        if (row.permission == cpManage) {
            EXPECT_EQ(Dispatch(row), "600\nOperation is not allowed") << row.command;
        } else if (row.permission == cpUpgrade) {
            EXPECT_NE(Dispatch(row), "600\nOperation is not allowed") << row.command;
        }
    }
    // The sender must also be listed.
    ZIBSettings.Change(
        [](TZIBSettings& s) {
            s.updateAddr = "127.0.0.2";
            s.updateAddr.SetZero();
        },
        0, msg);
    for (const TCommandRow& row : AllRows()) {
        if (row.permission == cpUpgrade) {
            EXPECT_EQ(Dispatch(row), "600\nOperation is not allowed") << row.command;
        }
    }
}

// The rows whose requests run, change or send something: a second request with the same
// session key is a recording played back, refused before it acts.
const char* const kActing[] = {
    "TEST-ExternalPrg", "ACT-ExternalCmd", "TEST-ShellScript", "ACT-TCPUDPsend",
    "ACT-Syslog",       "SetSettings",     "ReloadCfg",        "QUIT",
    "ReloadApp",        "UpgradeCode"};

TEST_F(CommandTableTest, ARequestThatActsServesItsSessionKeyOnce) {
    PublishSettings(1);
    std::set<std::string> acting(std::begin(kActing), std::end(kActing));
    for (const TCommandRow& row : AllRows()) {
        const std::string key = std::string("replayed-key-") + row.command;
        const std::string first = Dispatch(row, key.c_str());
        EXPECT_NE(first, "600\nRequest already served") << row.command;
        const std::string again = Dispatch(row, key.c_str());
        if (acting.count(row.command)) {
            EXPECT_EQ(again, "600\nRequest already served") << row.command;
            EXPECT_EQ(row.acts, raActs) << row.command;
        } else {
            EXPECT_NE(again, "600\nRequest already served") << row.command;
            EXPECT_EQ(Line(again, 1), Line(first, 1)) << row.command;
        }
    }
    // Refused the same way when the row's setting or permission would refuse it.
    PublishSettings(0);
    String msg;
    ZIBSettings.Change([](TZIBSettings& s) { s.allowManage = 0; }, 0, msg);
    for (const TCommandRow& row : AllRows()) {
        if (!acting.count(row.command)) continue;
        const std::string key = std::string("replayed-key-") + row.command;
        EXPECT_EQ(Dispatch(row, key.c_str()), "600\nRequest already served") << row.command;
    }
}

// What a row's handler is seen to wait on, and a request that makes it do so. A child it
// started and reaped shows in this process's usage of its ended children; a peer it reached
// is a socket of this test on loopback that holds a connection or a datagram afterwards.
enum TWaitSeen { wsNothing, wsChild, wsPeer };
struct TProbe {
    const char* command;
    const char* sample;  // %tcp%, %udp%: the ports of this test's sockets
    TWaitSeen waitsOn;
};

const TProbe kProbes[] = {
    {"TEST-ExternalPrg", "true\n\n\n5000", wsChild},
    {"ACT-ExternalCmd", "true\n\n0\n5000", wsChild},
    {"TEST-ShellScript", "/bin/sh %script%\necho ok\n\n5\n0", wsChild},
    // The helper scripts are configured by the test.
    {"TEST-Process", "\nsh", wsChild},
    {"GetProcessesList", "", wsChild},
    {"TEST-CPU", "", wsChild},
    {"TEST-TCP", "127.0.0.1\n%tcp%\n200\nx\n0", wsPeer},
    {"TEST-UDP", "127.0.0.1\n%udp%\n1000\n1\nx\n0", wsPeer},
    {"ACT-TCPUDPsend", "127.0.0.1\n%tcp%\n0\nx\n0\n", wsPeer},
    {"ACT-Syslog", "127.0.0.1\n%udp%\n1\n6\nm", wsPeer},
};

const TProbe* FindProbe(const char* command) {
    for (const TProbe& p : kProbes)
        if (std::string(p.command) == command) return &p;
    return nullptr;
}

// Grows with every child this process has reaped: no process runs without a page fault.
long ReapedChildUsage() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_minflt + u.ru_majflt + u.ru_nvcsw + u.ru_nivcsw;
}

// True when the listening socket holds a connection or the datagram socket a datagram;
// takes them, so that the next request starts from none.
bool TookContact(int listener, int datagrams) {
    bool seen = false;
    while (peers::Readable(listener, 0)) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) break;
        close(fd);
        seen = true;
    }
    char buf[2048];
    while (peers::Readable(datagrams, 0) && recv(datagrams, buf, sizeof buf, 0) >= 0) seen = true;
    return seen;
}

std::string WithPorts(std::string sample, int tcp, int udp) {
    for (size_t at; (at = sample.find("%tcp%")) != std::string::npos;)
        sample.replace(at, 5, std::to_string(tcp));
    for (size_t at; (at = sample.find("%udp%")) != std::string::npos;)
        sample.replace(at, 5, std::to_string(udp));
    return sample;
}

// A row whose handler waits on a child or a network peer must give up its place at work
// before the handler runs, so it must be made with a maker that marks it waiting. Every row
// is sent its probe (or its sample), and what it was seen to wait on is checked against its
// row; each probe must show the wait it names, so a probe that no longer reaches its child
// or peer fails here too.
TEST_F(CommandTableTest, ARowThatWaitsOnAChildOrAPeerIsMadeWaiting) {
    PublishSettings(1);
    support::TempDir dir;
    const std::string script = dir.File("helper.sh");
    std::ofstream(script) << "#!/bin/sh\necho 1\n";
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    settings_.Change([&](TZIBSettings& s) {
        s.procCntScript = script.c_str();
        s.procListScript = script.c_str();
        s.cpuUsageScript = script.c_str();
        s.tmpDir = dir.Path().c_str();
        s.delayForScripts = 0;
    });
    const int listener = peers::BoundSocket(SOCK_STREAM);
    const int datagrams = peers::BoundSocket(SOCK_DGRAM);
    ASSERT_GE(listener, 0);
    ASSERT_GE(datagrams, 0);
    ASSERT_EQ(listen(listener, 16), 0);
    const int tcp = peers::PortOf(listener), udp = peers::PortOf(datagrams);

    for (const TCommandRow& row : AllRows()) {
        const TProbe* probe = FindProbe(row.command);
        const TExpected* e = FindExpected(row.command);
        const std::string sample =
            probe ? WithPorts(probe->sample, tcp, udp) : std::string(e ? e->sample : "");
        const long before = ReapedChildUsage();
        const std::string reply = support::Dispatch(std::string(row.command) + "\n" + sample + "\r",
                                                    std::string("wait-probe-") + row.command);
        const TWaitSeen seen = ReapedChildUsage() != before       ? wsChild
                               : TookContact(listener, datagrams) ? wsPeer
                                                                  : wsNothing;
        TookContact(listener, datagrams);
        if (probe) {
            EXPECT_EQ(seen, probe->waitsOn) << row.command << ": " << reply;
        }
        if (seen != wsNothing) {
            EXPECT_EQ(row.waits, rwWaits)
                << row.command << " waits on a " << (seen == wsChild ? "child" : "peer")
                << " but its row does not say so";
        }
        // A request anyone may send is marked waiting only for a wait shown here.
        if (row.waits == rwWaits && row.permission == cpAnyone) {
            EXPECT_NE(probe, nullptr) << row.command << " is marked waiting without a probe";
        }
    }
    close(listener);
    close(datagrams);
}

}  // namespace
