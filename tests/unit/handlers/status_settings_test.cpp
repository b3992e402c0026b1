// The status and settings handlers called directly, over a real settings file in a temporary
// folder that is loaded into the process-wide settings before each test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/settings.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/tempdir.h"
#include "config/agentstatus.h"
#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"
#include "version.h"

namespace {

std::vector<std::string> Lines(const ZIBReply& reply) {
    std::vector<std::string> out;
    std::string text = Str(reply.text);
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    if (start < text.size()) out.push_back(text.substr(start));  // an unterminated tail
    return out;
}

// The parameter request as the dispatcher hands it over: each line followed by LF, then the
// end marker.
PXRequest Params(std::initializer_list<const char*> lines) {
    String text;
    for (const char* l : lines) {
        text += l;
        text += '\n';
    }
    text += '\r';
    PXRequest r;
    r.text = text;
    return r;
}

::testing::AssertionResult HasLine(const std::vector<std::string>& lines, const std::string& l) {
    if (std::find(lines.begin(), lines.end(), l) != lines.end())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& x : lines) all += "\n  " + x;
    return ::testing::AssertionFailure() << "no line \"" << l << "\" in:" << all;
}

using support::ReadFile;

const char* const kBaseSettings =
    "# test agent\r\n"
    "port=10999\r\n"
    "password=s3cret-pw\r\n"
    "comment=first agent\r\n"
    "timeout=2500\r\n"
    "filteractive=0\r\n"
    "filterlist=127.0.0.1 10.1.1.1\r\n"
    "filtermarks=10\r\n"
    "logsuccess=1\r\n"
    "logfails=0\r\n"
    "oklogfile=ok.txt\r\n"
    "badlogfile=bad.txt\r\n"
    "allowupdates=0\r\n"
    "allowmanage=1\r\n"
    "updateaddr=127.0.0.2\r\n"
    "manageaddr=127.0.0.1\r\n";

class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = dir_.File("zib.cfg");
        const std::string agent = dir_.File("zib");
        WriteFile(agent, "");
        WriteFile(cfg_, std::string(kBaseSettings) + "zibpath=" + agent + "\r\n");
        Load();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        ASSERT_TRUE(support::WriteFile(path, text)) << path;
    }

    // A fresh record (port 0, so the file's port is taken) loaded from the settings file.
    void Load() {
        String msg;
        const std::string path = cfg_;
        ZIBSettings.Change([&path](TZIBSettings& s) { s = support::FreshSettings(path.c_str()); },
                           0, msg);
        ASSERT_EQ(ZIBSettings.LoadOptions(msg), 1) << Str(msg);
    }

    // The settings file as a fresh load sees it.
    TZIBSettings FromFile() {
        TZIBSettings s = support::FreshSettings(cfg_.c_str());
        String msg;
        EXPECT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
        return s;
    }

    support::TempDir dir_;
    std::string cfg_;
};

// The lines every status reply starts with, whatever the settings.
std::vector<std::string> IdentityLines() {
    return {
        "200",
        std::string("AgentName=") + AgentStatus.AgentName,
        "AgentPlatform=NetBSD",
        "AgentVersion=" ZIB_VERSION,
        std::string("AgentDeveloper=") + AgentStatus.AgentDeveloper,
        "Service=0",
        "Active=0",
    };
}

std::vector<std::string> SystemLines() {
    utsname u;
    if (uname(&u) < 0) return {};
    return {
        std::string("HostName=") + u.nodename,
        std::string("RunningOS=") + u.sysname + " " + u.release + " " + u.version,
        "OSUpdates=not implemented",
    };
}

// A flag list's two lines: its names, escaped, and its marks from s.
void AddFlagList(std::vector<std::string>& v, TSettingList list, const char* title,
                 const char* marksTitle, const TZIBSettings& s) {
    v.push_back(std::string(title) + "=" + support::EncodedNames(list));
    v.push_back(std::string(marksTitle) + "=" + support::ListMarks(list, s));
}

// The status reply for the settings in force, its rows taken from the table.
std::vector<std::string> ExpectedStatus(int active, int opened, int failed) {
    PZIBSettings s = ZIBSettings.Get();
    std::vector<std::string> v = IdentityLines();
    v.push_back("ActiveConnections=" + std::to_string(active));
    v.push_back("OpenedConnections=" + std::to_string(opened));
    v.push_back("FailedConnections=" + std::to_string(failed));
    AddFlagList(v, slTests, "Available tests", "Enabled tests", *s);
    for (const TSettingDef* r : support::ListRows(slInfo)) v.push_back(support::ReplyLine(*r, *s));
    AddFlagList(v, slActions, "Available actions", "Enabled actions", *s);
    for (const std::string& l : SystemLines()) v.push_back(l);
    return v;
}

// The mark of field in a marks line of the reply ('?' when the line or the mark is missing).
char MarkOf(const std::vector<std::string>& lines, int TZIBSettings::*field) {
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (r.number != field) continue;
        const std::string title = r.list == slTests ? "Enabled tests=" : "Enabled actions=";
        for (const std::string& l : lines)
            if (l.compare(0, title.size(), title) == 0 && l.size() >= title.size() + r.order)
                return l[title.size() + static_cast<size_t>(r.order) - 1];
    }
    return '?';
}

TEST_F(HandlersTest, GetInfoReportsIdentityCountersListsAndSystem) {
    AgentStatus.ActiveConnections = 3;
    AgentStatus.OpenedConnections = 41;
    AgentStatus.FailedConnections = 7;
    ZIBReply reply;
    GetAgentStatus(Params({"ignored", "Port=1"}), reply);
    AgentStatus.ActiveConnections = 0;
    AgentStatus.OpenedConnections = 0;
    AgentStatus.FailedConnections = 0;

    const std::vector<std::string> lines = Lines(reply);
    EXPECT_EQ(lines, ExpectedStatus(3, 41, 7));
    EXPECT_EQ(Str(reply.text).back(), '\n');
    // The lines as the server reads them, from the file's values; each list's names are
    // followed by an escaped CR LF.
    for (const char* l : {"Port=10999", "Timeout=2500", "Comment=first agent"})
        EXPECT_TRUE(HasLine(lines, l));
    for (const std::string head :
         {"Available tests=TCP%0D%0AUDP%0D%0AUNC%0D%0AFolder Size%0D%0A",
          "Available actions=Execute external command%0D%0ATCP/UDP send%0D%0A"})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&head](const std::string& l) {
            return l.compare(0, head.size(), head) == 0;
        })) << head;
}

TEST_F(HandlersTest, GetInfoMarksFollowTheFlags) {
    String msg;
    ZIBSettings.Change(
        [](TZIBSettings& s) {
            s.tcp = 0;
            s.fileCRC = 0;
            s.shellScript = 0;
            s.executeAction = 1;
            s.syslogAction = 1;
        },
        0, msg);
    ZIBReply reply;
    GetAgentStatus(Params({}), reply);
    std::vector<std::string> lines = Lines(reply);
    EXPECT_EQ(lines, ExpectedStatus(0, 0, 0));
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::tcp), '0');
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::fileCRC), '0');
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::shellScript), '0');
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::udp), '1');
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::executeAction), '1');
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::tcpUdpAction), '0');
    EXPECT_EQ(MarkOf(lines, &TZIBSettings::syslogAction), '1');
}

TEST_F(HandlersTest, GetSettingsIsStatusThenManagementLines) {
    ZIBReply reply;
    GetAgentSettings(Params({}), reply);
    std::vector<std::string> expected = ExpectedStatus(0, 0, 0);
    PZIBSettings s = ZIBSettings.Get();
    for (const TSettingDef* r : support::ListRows(slSettings))
        expected.push_back(support::ReplyLine(*r, *s));
    const std::vector<std::string> lines = Lines(reply);
    EXPECT_EQ(lines, expected);
    for (const char* l :
         {"LogOkConn=1", "LogBadConn=0", "OkLogFile=ok.txt", "BadLogFile=bad.txt",
          "Password=s3cret-pw", "IPFiltering=0", "IPFilterAddr=127.0.0.1%0D%0A10.1.1.1",
          "IPFilterMarks=10", "AllowUpdates=0", "AllowRManage=1", "UpdateAddr=127.0.0.2",
          "ManageAddr=127.0.0.1"})
        EXPECT_TRUE(HasLine(lines, l));
}

TEST_F(HandlersTest, SetSettingsAppliesSavesAndIsReportedBack) {
    ZIBReply reply;
    SetAgentSettings(Params({" Port = 1056 ",
                             "port=2000",
                             "Comment=changed remotely",
                             "Timeout=700",
                             "Password=new-pw",
                             "TCP=yes",
                             "UDP=1",
                             "UNC=0",
                             "Text Log=0",
                             "Shell Script=0",
                             "Execute external command=1",
                             "Syslog=1",
                             "IPFilterAddr=10.0.0.1%0D%0A10.0.0.2",
                             "IPFilterMarks=11",
                             "IPFiltering=1",
                             "OkLogFile=ok2.txt",
                             "LogOkConn=0",
                             "LogBadConn=1",
                             "AllowUpdates=1",
                             "UpdateAddr=127.0.0.0/8",
                             "ManageAddr=127.0.0.1 127.0.0.3",
                             "Service=1",
                             "SNMP=0",
                             "Drive Space=0",
                             "Ping=0",
                             "no equals sign here",
                             "Unknown=1",
                             "Comment=last wins"}),
                     reply);
    ASSERT_EQ(Str(reply.text), "200\n");

    PZIBSettings now = ZIBSettings.Get();
    EXPECT_EQ(now->port, 1056);
    EXPECT_EQ(now->timeout, 700);
    EXPECT_EQ(Str(now->comment), "last wins");
    EXPECT_EQ(Str(now->password), "new-pw");
    EXPECT_EQ(now->tcp, 0);
    EXPECT_EQ(now->udp, 1);
    EXPECT_EQ(now->unc, 0);
    EXPECT_EQ(now->textLog, 0);
    EXPECT_EQ(now->shellScript, 1);
    EXPECT_EQ(now->executeAction, 1);
    EXPECT_EQ(now->tcpUdpAction, 0);
    EXPECT_EQ(now->syslogAction, 1);
    EXPECT_EQ(now->service, 1);
    EXPECT_EQ(now->snmp, 0);
    EXPECT_EQ(now->freeSpace, 0);
    EXPECT_EQ(now->ping, 0);
    EXPECT_EQ(now->filterActive, 1);
    EXPECT_EQ(Str(now->filterList), "10.0.0.1\r\n10.0.0.2");
    // The connection filter is rebuilt at once from the new list and marks.
    EXPECT_EQ(Str(now->activeFilter), "\r\n10.0.0.1\r\n10.0.0.2\r\n");
    EXPECT_EQ(Str(now->okLogFile), "ok2.txt");
    EXPECT_EQ(now->logSuccess, 0);
    EXPECT_EQ(now->logFails, 1);
    EXPECT_EQ(now->allowUpdates, 1);
    EXPECT_EQ(Str(now->updateAddr), "127.0.0.0/8");
    EXPECT_EQ(Str(now->manageAddr), "127.0.0.1 127.0.0.3");

    // The file holds the same values for the next start.
    TZIBSettings file = FromFile();
    // All but the port: the file keeps the port in force until the listener has moved to the
    // new one (it saves it then), so a port it cannot take never reaches the next start.
    EXPECT_EQ(file.port, 10999);
    EXPECT_EQ(file.timeout, 700);
    EXPECT_EQ(Str(file.comment), "last wins");
    EXPECT_EQ(Str(file.password), "new-pw");
    EXPECT_EQ(file.tcp, 0);
    EXPECT_EQ(file.textLog, 0);
    EXPECT_EQ(file.syslogAction, 1);
    EXPECT_EQ(file.filterActive, 1);
    EXPECT_EQ(Str(file.activeFilter), "\r\n10.0.0.1\r\n10.0.0.2\r\n");
    EXPECT_EQ(Str(file.manageAddr), "127.0.0.1 127.0.0.3");
    EXPECT_EQ(ReadFile(cfg_).find("# test agent\r\n"), 0u);

    // And the status reply shows the change.
    ZIBReply info;
    GetAgentStatus(Params({}), info);
    std::vector<std::string> lines = Lines(info);
    EXPECT_EQ(lines, ExpectedStatus(0, 0, 0));
    for (int TZIBSettings::*off : {&TZIBSettings::tcp, &TZIBSettings::unc, &TZIBSettings::textLog,
                                   &TZIBSettings::tcpUdpAction})
        EXPECT_EQ(MarkOf(lines, off), '0');
    for (int TZIBSettings::*on : {&TZIBSettings::udp, &TZIBSettings::shellScript,
                                  &TZIBSettings::executeAction, &TZIBSettings::syslogAction})
        EXPECT_EQ(MarkOf(lines, on), '1');
    for (const char* l : {"Port=1056", "Timeout=700", "Comment=last wins"})
        EXPECT_TRUE(HasLine(lines, l));
}

TEST_F(HandlersTest, SetSettingsWhenTheFileIsGoneChangesMemoryAndReports300) {
    unlink(cfg_.c_str());
    ZIBReply reply;
    SetAgentSettings(Params({"Comment=only in memory", "TCP=0", "IPFilterAddr=10.9.9.9",
                             "IPFilterMarks=1", "LogBadConn=1"}),
                     reply);
    EXPECT_EQ(Str(reply.text), "300\nCannot open configuration file '" + cfg_ + "'");
    // The failure log (switched on by the same request) tells the operator.
    EXPECT_NE(ReadFile(dir_.File("bad.txt"))
                  .find("\t Remote settings change not saved: Cannot open configuration file '" +
                        cfg_ + "'\n"),
              std::string::npos);
    PZIBSettings now = ZIBSettings.Get();
    EXPECT_EQ(Str(now->comment), "only in memory");
    EXPECT_EQ(now->tcp, 0);
    EXPECT_EQ(Str(now->activeFilter), "\r\n10.9.9.9\r\n");
    struct stat st;
    EXPECT_NE(stat(cfg_.c_str(), &st), 0) << "a failed save must not create the file";
}

// Values that would leave the agent unreachable, or its file unloadable at the next start,
// refuse the whole request; nothing of it takes effect.
TEST_F(HandlersTest, SetSettingsRefusesUnusablePortOrPassword) {
    const std::string before = ReadFile(cfg_);
    for (const char* bad :
         {"Port=abc", "Port=0", "Port=-5", "Port=65536", "Port=", "Password=", "Password=   "}) {
        ZIBReply reply;
        SetAgentSettings(Params({"Comment=must not stick", bad}), reply);
        EXPECT_EQ(Str(reply.text), "501\nWrong parameter") << bad;
        PZIBSettings now = ZIBSettings.Get();
        EXPECT_EQ(now->port, 10999) << bad;
        EXPECT_EQ(Str(now->password), "s3cret-pw") << bad;
        EXPECT_EQ(Str(now->comment), "first agent") << bad;
        EXPECT_EQ(ReadFile(cfg_), before) << bad;
    }
    // A bad value overridden by a later good line of the same name is fine.
    ZIBReply reply;
    SetAgentSettings(Params({"Port=abc", "Port=65535"}), reply);
    EXPECT_EQ(Str(reply.text), "200\n");
    EXPECT_EQ(ZIBSettings.Get()->port, 65535);
}

// Many sessions changing different settings at once: none of the changes is lost, neither in
// the record in force nor in the file.
TEST_F(HandlersTest, ConcurrentChangesAreAllKept) {
    struct TChange {
        const char* line;
        int TZIBSettings::*flag;
    };
    const TChange changes[] = {
        {"TCP=0", &TZIBSettings::tcp},
        {"UDP=0", &TZIBSettings::udp},
        {"UNC=0", &TZIBSettings::unc},
        {"Folder Size=0", &TZIBSettings::folderSize},
        {"Count Files=0", &TZIBSettings::countFiles},
        {"Process=0", &TZIBSettings::process},
        {"CPU Usage=0", &TZIBSettings::cpuUsage},
        {"External=0", &TZIBSettings::external},
    };
    std::vector<std::thread> threads;
    for (const TChange& c : changes) {
        const char* line = c.line;
        threads.emplace_back([line] {
            for (int round = 0; round < 5; round++) {
                ZIBReply reply;
                SetAgentSettings(Params({line, "Comment=busy"}), reply);
                EXPECT_EQ(Str(reply.text), "200\n");
                ZIBReply info;
                GetAgentStatus(Params({}), info);
                EXPECT_EQ(Lines(info).front(), "200");
            }
        });
    }
    for (std::thread& t : threads) t.join();

    PZIBSettings now = ZIBSettings.Get();
    TZIBSettings file = FromFile();
    for (const TChange& c : changes) {
        EXPECT_EQ((*now).*c.flag, 0) << c.line;
        EXPECT_EQ(file.*c.flag, 0) << c.line;
    }
    EXPECT_EQ(now->fileCRC, 1);
    EXPECT_EQ(file.fileCRC, 1);
}

}  // namespace
