// Requests this agent does not carry out answer "500" and their fixed text, whatever the
// request holds and whatever the enable settings say.
#include <gtest/gtest.h>

#include <string>

#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"

namespace {

// Runs a table of handlers against a set of odd request texts, first with the listed settings at 1
// and then at 0, and expects the same fixed reply from a given handler in every case. The table
// pairs a handler with its text, SetAllFlags prepares the settings before the handlers run, and
// the test crosses 2 settings, 11 handlers and 6 requests into 132 calls.
struct TUnsupported {
    const char* name;
    void (*handler)(const PXRequest&, ZIBReply&);
    const char* text;
};

const char* const kNA = "Not applicable for UNIX/Linux";
const char* const kNI = "not implemented yet";

// A handler is covered once it has a row here; the name serves just to identify it in a failure
// message.
const TUnsupported kUnsupported[] = {
    {"EventLogSources", ProcessInfo_EventLogSources, kNA},
    {"EventLogFiles", ProcessInfo_EventLogFiles, kNA},
    {"ServicesList", ProcessInfo_ServicesList, kNA},
    {"Perf", ProcessTest_Perf, kNA},
    {"NTLog", ProcessTest_NTLog, kNA},
    {"Service", ProcessTest_Service, kNA},
    {"DiskSpace", ProcessTest_DiskSpace, kNA},
    {"GetDriveList", ProcessInfo_GetDriveList, kNI},
    {"SNMP", ProcessTest_SNMP, kNI},
    {"Script", ProcessTest_Script, kNI},
    {"Ping", ProcessTest_Ping, kNI},
};

void SetAllFlags(int on) {
    String msg;
    ZIBSettings.Change(
        [on](TZIBSettings& s) {
            // Pointers to int members let one loop set the switches; a switch missing from this
            // list keeps its earlier value.
            for (int TZIBSettings::*f : {&TZIBSettings::unc,           &TZIBSettings::freeSpace,
                                         &TZIBSettings::folderSize,    &TZIBSettings::countFiles,
                                         &TZIBSettings::fileExists,    &TZIBSettings::fileCRC,
                                         &TZIBSettings::compareFiles,  &TZIBSettings::process,
                                         &TZIBSettings::service,       &TZIBSettings::ntEventLog,
                                         &TZIBSettings::cpuUsage,      &TZIBSettings::perfCounter,
                                         &TZIBSettings::snmp,          &TZIBSettings::script,
                                         &TZIBSettings::external,      &TZIBSettings::ping,
                                         &TZIBSettings::tcp,           &TZIBSettings::udp,
                                         &TZIBSettings::textLog,       &TZIBSettings::shellScript,
                                         &TZIBSettings::executeAction, &TZIBSettings::tcpUdpAction,
                                         &TZIBSettings::syslogAction})
                s.*f = on;
        },
        0, msg);
}

TEST(UnsupportedHandlers, AlwaysAnswer500WithTheirText) {
    const char* const requests[] = {
        "",
        "\r",
        "C:\\\n",
        "/tmp\n1\n2\n\r",
        "public\n127.0.0.1\n161\n\r",
        "a very long parameter line that no handler would ever look at\n\n\n\r",
    };
    // The pass with 1 shows that enabling a check does not make its handler attempt it, and the
    // pass with 0 that disabling it does not change the text.
    for (int flags : {1, 0}) {
        SetAllFlags(flags);
        for (const TUnsupported& u : kUnsupported) {
            for (const char* text : requests) {
                PXRequest params;
                params.text = text;
                ZIBReply reply;
                // Old text shows whether the handler replaces the reply; one that appended would
                // leave this line ahead of the "500".
                reply.text = "left over from before\n";
                u.handler(params, reply);
                // Building the string from Data and Length compares the exact bytes, so a line end
                // after the text would fail.
                EXPECT_EQ(std::string(reply.text.Data(), reply.text.Length()),
                          std::string("500\n") + u.text)
                    << u.name << " flags=" << flags << " request=" << text;
            }
        }
    }
}

}  // namespace
