// "GetInfo", "GetSettings", "SetSettings" and the unsupported requests through a running agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/globals.h"
#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/settings.h"

using namespace e2e;

namespace {

// The names of the "Name=value" lines after the result line.
std::vector<std::string> Names(const String& reply) {
    std::vector<std::string> names;
    std::vector<std::string> lines = Lines(reply);
    for (size_t i = 1; i < lines.size(); i++)
        names.push_back(lines[i].substr(0, lines[i].find('=')));
    return names;
}

// The names of a "GetInfo" reply's lines: fixed ones around the rows of the table's lists.
std::vector<std::string> StatusNames() {
    std::vector<std::string> names = {
        "AgentName",         "AgentPlatform",   "AgentVersion",      "AgentDeveloper",
        "Service",           "Active",          "ActiveConnections", "OpenedConnections",
        "FailedConnections", "Available tests", "Enabled tests",
    };
    for (const std::string& n : support::ListNames(slInfo)) names.push_back(n);
    for (const char* n :
         {"Available actions", "Enabled actions", "HostName", "RunningOS", "OSUpdates"})
        names.push_back(n);
    return names;
}

// The marks of a flag list for the table's defaults with the flag field set to on.
std::string MarksWith(TSettingList list, int TZIBSettings::*field, int on) {
    TZIBSettings s = support::TableDefaults();
    s.*field = on;
    return support::ListMarks(list, s);
}

class StatusSettingsTest : public AgentTestBase {
protected:
    // One request with an explicit password; ZQ_OK or the client's failure.
    int Ask(const char* password, const char* command, std::initializer_list<String> params,
            String& reply) {
        String error;
        return zqQuery("127.0.0.1", agent().Port(), password, zqBuildRequestText(command, params),
                       kReplyWaitMs, reply, error);
    }
};

}  // namespace

TEST_F(StatusSettingsTest, InfoAndSettingsRepliesLineByLine) {
    config_.Set("comment", "e2e agent").Set("timeout", "3000").Set("tcp", "0");
    config_.Set("syslogaction", "1")
        .Set("filterlist", "127.0.0.1 10.2.3.4")
        .Set("filtermarks", "10");
    config_.Set("allowupdates", "0").Set("updateaddr", "127.0.0.9");
    Start();

    String info;
    ASSERT_EQ(agent().Query("GetInfo", {}, info), ZQ_OK);
    ASSERT_EQ(Lines(info)[0], "200");
    EXPECT_EQ(Names(info), StatusNames());
    EXPECT_EQ(ValueOf(info, "AgentPlatform"), "NetBSD");
    EXPECT_EQ(ValueOf(info, "AgentVersion"), ZIB_VERSION);
    EXPECT_EQ(ValueOf(info, "Service"), "0");
    EXPECT_EQ(ValueOf(info, "ActiveConnections"), "1");  // this very request
    EXPECT_EQ(ValueOf(info, "OpenedConnections"), "1");
    EXPECT_EQ(ValueOf(info, "FailedConnections"), "0");
    // The names as the server reads them, each followed by an escaped CR LF; the marks follow
    // them in their order.
    const std::string tests = ValueOf(info, "Available tests");
    EXPECT_EQ(tests.rfind("TCP%0D%0AUDP%0D%0AUNC%0D%0A", 0), 0u) << tests;
    EXPECT_EQ(tests, support::EncodedNames(slTests));
    EXPECT_EQ(ValueOf(info, "Enabled tests"), MarksWith(slTests, &TZIBSettings::tcp, 0));
    EXPECT_EQ(ValueOf(info, "Port"), std::to_string(agent().Port()));
    EXPECT_EQ(ValueOf(info, "Timeout"), "3000");
    EXPECT_EQ(ValueOf(info, "Comment"), "e2e agent");
    const std::string actions = ValueOf(info, "Available actions");
    EXPECT_EQ(actions.rfind("Execute external command%0D%0ATCP/UDP send%0D%0A", 0), 0u) << actions;
    EXPECT_EQ(actions, support::EncodedNames(slActions));
    EXPECT_EQ(ValueOf(info, "Enabled actions"),
              MarksWith(slActions, &TZIBSettings::syslogAction, 1));
    EXPECT_EQ(ValueOf(info, "OSUpdates"), "not implemented");
    EXPECT_EQ(Text(info).substr(info.Length() - 2), "\n\r");

    // "GetSettings" by hand, to see the bytes on the wire: the password is only inside the seal.
    String key;
    String packet = zqSealRequest(kPassword, zqBuildRequestText("GetSettings"), key);
    TZibConnection conn;
    String error, sealed, settings;
    ASSERT_EQ(conn.Connect("127.0.0.1", agent().Port(), 5000, error), ZQ_OK);
    ASSERT_EQ(conn.Send(packet, 5000, error), ZQ_OK);
    ASSERT_EQ(conn.ReadReplyPacket(sealed, 5000, error), ZQ_OK);
    ASSERT_EQ(zqOpenReply(sealed, key, settings), 1);
    EXPECT_EQ(Text(sealed).find(kPassword), std::string::npos);

    ASSERT_EQ(Lines(settings)[0], "200");
    std::vector<std::string> names = StatusNames();
    for (const std::string& n : support::ListNames(slSettings)) names.push_back(n);
    EXPECT_EQ(Names(settings), names);
    EXPECT_EQ(ValueOf(settings, "OpenedConnections"), "2");
    EXPECT_EQ(ValueOf(settings, "LogOkConn"), "1");
    EXPECT_EQ(ValueOf(settings, "OkLogFile"), "ok.log");
    EXPECT_EQ(ValueOf(settings, "BadLogFile"), "bad.log");
    EXPECT_EQ(ValueOf(settings, "Password"), kPassword);
    EXPECT_EQ(ValueOf(settings, "IPFiltering"), "0");
    EXPECT_EQ(ValueOf(settings, "IPFilterAddr"), "127.0.0.1%0D%0A10.2.3.4");
    EXPECT_EQ(ValueOf(settings, "IPFilterMarks"), "10");
    EXPECT_EQ(ValueOf(settings, "AllowUpdates"), "0");
    EXPECT_EQ(ValueOf(settings, "AllowRManage"), "1");
    EXPECT_EQ(ValueOf(settings, "UpdateAddr"), "127.0.0.9");
    EXPECT_EQ(ValueOf(settings, "ManageAddr"), "127.0.0.1");
}

TEST_F(StatusSettingsTest, ChangedSettingsTakeEffectAtOnceAndAreSaved) {
    Start({"-i", "-vd"});
    const char* const newPassword = "rotated-pw-1";
    String reply;
    ASSERT_EQ(agent().Query("SetSettings",
                            {"Password=rotated-pw-1", "Comment=changed remotely", "Timeout=3500",
                             "TCP=0", "OkLogFile=ok2.log", "IPFiltering=1",
                             "IPFilterAddr=10.9.9.9%0D%0A127.0.0.1", "IPFilterMarks=11"},
                            reply),
              ZQ_OK);
    ASSERT_EQ(Text(reply), "200\n\r");

    // The old password no longer opens a request; the new one does, at once.
    EXPECT_NE(Ask(kPassword, "GetInfo", {}, reply), ZQ_OK);
    ASSERT_EQ(Ask(newPassword, "GetSettings", {}, reply), ZQ_OK);
    EXPECT_EQ(ValueOf(reply, "Comment"), "changed remotely");
    EXPECT_EQ(ValueOf(reply, "Timeout"), "3500");
    EXPECT_EQ(ValueOf(reply, "Enabled tests"), MarksWith(slTests, &TZIBSettings::tcp, 0));
    EXPECT_EQ(ValueOf(reply, "OkLogFile"), "ok2.log");
    EXPECT_EQ(ValueOf(reply, "IPFiltering"), "1");
    EXPECT_EQ(ValueOf(reply, "IPFilterAddr"), "10.9.9.9%0D%0A127.0.0.1");
    EXPECT_EQ(ValueOf(reply, "Password"), newPassword);

    // The settings file holds the change, and loads as it is.
    TZIBSettings file;
    String msg;
    ASSERT_EQ(LoadSettingsFile(agent().ConfigPath(), file, msg), 1) << Text(msg);
    EXPECT_EQ(Text(file.password), newPassword);
    EXPECT_EQ(Text(file.comment), "changed remotely");
    EXPECT_EQ(file.timeout, 3500);
    EXPECT_EQ(file.tcp, 0);
    EXPECT_EQ(Text(file.okLogFile), "ok2.log");
    EXPECT_EQ(Text(file.activeFilter), "\r\n10.9.9.9\r\n127.0.0.1\r\n");

    // A port the listener cannot use is refused; the agent stays where it is.
    ASSERT_EQ(Ask(newPassword, "SetSettings", {"Port=abc"}, reply), ZQ_OK);
    EXPECT_EQ(Text(reply), "501\nWrong parameter\n\r");
    ASSERT_EQ(Ask(newPassword, "GetInfo", {}, reply), ZQ_OK);
    EXPECT_EQ(ValueOf(reply, "Port"), std::to_string(agent().Port()));

    // The rebuilt filter decides the very next connection: 127.0.0.1 is listed but inactive.
    ASSERT_EQ(Ask(newPassword, "SetSettings", {"IPFilterMarks=10"}, reply), ZQ_OK);
    EXPECT_EQ(Text(reply), "200\n\r");
    EXPECT_NE(Ask(newPassword, "GetInfo", {}, reply), ZQ_OK);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(dir_.File("bad.log")).find("TCP connection rejected") !=
                   std::string::npos;
        },
        5000));

    // Neither password went into the console or any log, debug lines included.
    for (const char* name :
         {"console.out", "console.err", "ok.log", "ok2.log", "bad.log", "verbose.log"}) {
        std::string text = ReadFile(dir_.File(name));
        EXPECT_EQ(text.find(kPassword), std::string::npos) << name;
        EXPECT_EQ(text.find(newPassword), std::string::npos) << name;
    }
    EXPECT_NE(ReadFile(dir_.File("verbose.log")).find("request processed"), std::string::npos);
}

TEST_F(StatusSettingsTest, UnsupportedRequestsAnswer500WhateverTheSettings) {
    for (const char* key : {"unc", "freespace", "foldersize", "countfiles", "fileexists", "filecrc",
                            "comparefiles", "process", "cpuusage", "script", "external", "ping",
                            "tcp", "udp", "textlog", "shellscript", "allowmanage"})
        config_.Set(key, "0");
    Start();
    const char* const na = "Not applicable for UNIX/Linux";
    const char* const ni = "not implemented yet";
    const struct {
        const char* command;
        const char* text;
    } cases[] = {
        {"TEST-DiskSpace", na},     {"TEST-Service", na},    {"TEST-NTLog", na},
        {"TEST-PerfCounter", na},   {"TEST-Script", ni},     {"TEST-SNMP", ni},
        {"TEST-Ping", ni},          {"GetServicesList", na}, {"GetEventLogFiles", na},
        {"GetEventLogSources", na}, {"GetDriveList", ni},
    };
    for (const auto& c : cases) {
        for (bool withParams : {false, true}) {
            String reply;
            int r = withParams ? agent().Query(c.command, {"/", "127.0.0.1", "public", ""}, reply)
                               : agent().Query(c.command, {}, reply);
            ASSERT_EQ(r, ZQ_OK) << c.command;
            EXPECT_EQ(Text(reply), std::string("500\n") + c.text + "\n\r") << c.command;
        }
    }
}

// A value the settings file cannot carry as it is would come back altered after the next
// load (a CR saved as a blank): it is refused as a whole, and nothing changes.
TEST_F(StatusSettingsTest, ValuesTheFileCannotCarryAreRefusedAndNothingChanges) {
    Start();
    const std::string before = ReadFile(agent().ConfigPath());
    String withNul;
    withNul.CopyData("Comment=nul\0inside", 18);
    const std::vector<std::vector<String>> refused = {
        {"Password=new\rsecret"},
        {"Comment=a\rb"},
        {withNul},
        {"Timeout=3000", "OkLogFile=ok\r.log"},
        {"IPFilterAddr=10.0.0.1%0D10.0.0.2"},
        {"IPFilterAddr=10.0.0.1%0A10.0.0.2"},
    };
    for (const std::vector<String>& change : refused) {
        SCOPED_TRACE(Text(change[0]));
        String reply, error;
        ASSERT_EQ(zqQuery("127.0.0.1", agent().Port(), kPassword,
                          zqBuildRequestText("SetSettings", change.data(), int(change.size())),
                          kReplyWaitMs, reply, error),
                  ZQ_OK);
        EXPECT_EQ(Text(reply), "501\nWrong parameter\n\r");
        EXPECT_EQ(ReadFile(agent().ConfigPath()), before);
        ASSERT_EQ(agent().Query("GetSettings", {}, reply), ZQ_OK);
        EXPECT_EQ(ValueOf(reply, "Password"), kPassword);
        EXPECT_EQ(ValueOf(reply, "Timeout"), "4000");
        EXPECT_EQ(ValueOf(reply, "Comment"), "");
        EXPECT_EQ(ValueOf(reply, "OkLogFile"), "ok.log");
    }
    // What the file carries is taken: items of the filter between CR LF pairs.
    String reply;
    ASSERT_EQ(agent().Query("SetSettings",
                            {"IPFilterAddr=10.0.0.1%0D%0A127.0.0.1", "Comment=plain"}, reply),
              ZQ_OK);
    EXPECT_EQ(Text(reply), "200\n\r");
    TZIBSettings file;
    String msg;
    ASSERT_EQ(LoadSettingsFile(agent().ConfigPath(), file, msg), 1) << Text(msg);
    EXPECT_EQ(Text(file.filterList), "10.0.0.1\r\n127.0.0.1");
    EXPECT_EQ(Text(file.comment), "plain");
}

// The file holds the port in force: a port the listener cannot take never reaches it, so
// a reload comes back on the port the agent serves; a port it takes is saved once it listens.
TEST_F(StatusSettingsTest, OnlyAPortInForceIsSaved) {
    Start();
    const int oldPort = agent().Port();
    const int takenPort = FreePort();
    String reply;
    {
        PortHolder holder(takenPort);
        ASSERT_TRUE(holder.Ok());
        ASSERT_EQ(agent().Query("SetSettings",
                                {String(("Port=" + std::to_string(takenPort)).c_str())}, reply),
                  ZQ_OK);
        ASSERT_TRUE(agent().WaitForOutput("Return to original port\n", 20000)) << agent().Output();
        TZIBSettings file;
        String msg;
        ASSERT_EQ(LoadSettingsFile(agent().ConfigPath(), file, msg), 1) << Text(msg);
        EXPECT_EQ(file.port, oldPort);

        // The next start reads the file: it comes back where the agent served.
        ASSERT_EQ(agent().Query("ReloadApp", {}, reply), ZQ_OK);
        ASSERT_TRUE(agent().WaitListening(20000, 2)) << agent().Output();
        ASSERT_EQ(agent().Query("GetInfo", {}, reply), ZQ_OK);
        EXPECT_EQ(ValueOf(reply, "Port"), std::to_string(oldPort));
    }
    const int newPort = FreePort();
    ASSERT_EQ(
        agent().Query("SetSettings", {String(("Port=" + std::to_string(newPort)).c_str())}, reply),
        ZQ_OK);
    ASSERT_TRUE(agent().WaitForOutput("Server port switching .. Ok\n")) << agent().Output();
    EXPECT_TRUE(WaitUntil(
        [&] {
            TZIBSettings file;
            String msg;
            return LoadSettingsFile(agent().ConfigPath(), file, msg) == 1 && file.port == newPort;
        },
        10000));
}

// Every row of the settings table that "SetSettings" may change, walked through a running
// agent: one request changes them all, and each comes back in the reply list the table names
// for it and in the settings file. Rows in no list and no file (the other platforms' flags)
// can only be seen to be accepted.
TEST_F(StatusSettingsTest, EveryRemoteSettingIsTakenReportedAndSaved) {
    Start();
    TZIBSettings before;
    String msg;
    ASSERT_EQ(LoadSettingsFile(agent().ConfigPath(), before, msg), 1) << Text(msg);
    const int newPort = FreePort();
    const std::string newPassword = "walked-password";

    // For each row: the text sent, and the same value as the reply and the record show it.
    struct TChange {
        const TSettingDef* row;
        std::string sent;
        std::string memory;
    };
    std::vector<TChange> changes;
    std::vector<String> params;
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (!(r.flags & sfRemote)) continue;
        std::string sent;
        if (r.number == &TZIBSettings::port) {
            sent = std::to_string(newPort);
        } else if (r.number == &TZIBSettings::allowManage) {
            sent = "1";  // this test's own access; taken away at the end
        } else if (r.kind == skFlag) {
            sent = std::to_string(1 - before.*r.number);
        } else if (r.kind == skNumber) {
            sent = std::to_string(before.*r.number + 1234);
        } else if (r.text == &TZIBSettings::password) {
            sent = newPassword;
        } else if (r.text == &TZIBSettings::manageAddr) {
            sent = "10.7.7.7,127.0.0.1";
        } else if (r.text == &TZIBSettings::filterMarks) {
            sent = "11";  // with IPFiltering turned on, this client must stay admitted
        } else if (r.kind == skList) {
            sent = "127.0.0.1%0D%0A10.8.8.8";
        } else {
            sent = std::string("walked-") + r.name;
            for (char& c : sent)
                if (c == ' ' || c == '/') c = '-';
        }
        const std::string memory = r.kind == skList ? "127.0.0.1\r\n10.8.8.8" : sent;
        changes.push_back({&r, sent, memory});
        params.push_back(String((std::string(r.name) + "=" + sent).c_str()));
    }
    ASSERT_FALSE(changes.empty());

    String reply, error;
    ASSERT_EQ(
        zqQuery("127.0.0.1", agent().Port(), kPassword,
                zqBuildRequestText("SetSettings", params.data(), static_cast<int>(params.size())),
                kReplyWaitMs, reply, error),
        ZQ_OK)
        << Text(error);
    EXPECT_EQ(Text(reply), "200\n\r");
    ASSERT_TRUE(agent().WaitForOutput("Server port switching .. Ok\n")) << agent().Output();
    agent().SetPort(newPort);

    ASSERT_EQ(Ask(newPassword.c_str(), "GetSettings", {}, reply), ZQ_OK);
    ASSERT_EQ(Lines(reply)[0], "200") << Text(reply);
    const std::string tests = ValueOf(reply, "Enabled tests");
    const std::string actions = ValueOf(reply, "Enabled actions");
    TZIBSettings file;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return LoadSettingsFile(agent().ConfigPath(), file, msg) == 1 && file.port == newPort;
        },
        10000))
        << Text(msg);
    for (const TChange& c : changes) {
        const TSettingDef& r = *c.row;
        SCOPED_TRACE(r.name);
        if (r.list == slTests || r.list == slActions) {
            const std::string& marks = r.list == slTests ? tests : actions;
            ASSERT_GE(marks.size(), static_cast<size_t>(r.order));
            EXPECT_EQ(std::string(1, marks[static_cast<size_t>(r.order - 1)]), c.sent);
        } else if (r.list != slNone) {
            EXPECT_EQ(ValueOf(reply, r.name), c.sent);
        }
        if (r.flags & sfSaved) {
            EXPECT_EQ(r.text ? Text(file.*r.text) : std::to_string(file.*r.number), c.memory);
        }
    }

    // The one value the walk kept: taking the management right away shuts "GetSettings".
    ASSERT_EQ(Ask(newPassword.c_str(), "SetSettings", {"AllowRManage=0"}, reply), ZQ_OK);
    EXPECT_EQ(Text(reply), "200\n\r");
    ASSERT_EQ(Ask(newPassword.c_str(), "GetSettings", {}, reply), ZQ_OK);
    EXPECT_EQ(Lines(reply)[0], "600") << Text(reply);
    ASSERT_EQ(LoadSettingsFile(agent().ConfigPath(), file, msg), 1) << Text(msg);
    EXPECT_EQ(file.allowManage, 0);
}
