// Request handlers and the rows of the command table, family by family.
//
// Every handler has the same form: it reads its parameters by position from params (the
// request lines after the command line) and leaves the complete answer in reply, starting
// with a result code line. A handler never fails outside its reply. The dispatcher has
// already checked the row's permission and enable rule, and answered "600" when it is off.
//
// Handlers run on session threads, several at a time: each takes one settings snapshot
// (ZIBSettings.Get()) for its whole request and keeps its own data on the stack. They do
// their work through util/, net/ and textlog/ and read parameters with the readers of
// protocol/zib_const.h (ParamInt, ParamInt64, ParamText, PathParam), which answer "501"
// themselves.
//
// Each family file ends with its rows (a TCommandFamily below); the dispatcher's table is
// the families' rows, listed in core/dispatcher.cpp. A new request is its handler and its
// row in the family's file, and its sample in tests/unit/core/command_table_test.cpp. The
// declarations below are for the callers outside the table (tests, benchmarks).
#ifndef ZIB_HANDLERS_CMD_PROCESSOR_H
#define ZIB_HANDLERS_CMD_PROCESSOR_H

#include "config/globals.h"

class PXRequest;
class ZIBReply;
struct TDispatchContext;

// What a switched-off request is answered with: "600" and the kind's text.
enum TRequestKind {
    rkNone,    // never refused by a setting (unsupported requests, status, management)
    rkTest,    // "test is not allowed"
    rkAction,  // "operation is not allowed"
    rkInfo     // information lists: "test is not allowed"
};

// Leaves the "600" answer of a switched-off request of this kind in reply (handlers.cpp).
void Refused(ZIBReply& reply, TRequestKind kind);

// Who may run a command, checked by the dispatcher before the handler runs.
enum TCommandPermission {
    cpAnyone,  // every authenticated request (handlers check their own enable setting)
    cpManage,  // "allowmanage" on and the sender in "manageaddr"
    cpUpgrade  // "allowupdates" on and the sender in "updateaddr"
};

// Whether a request changes anything: one that runs, changes or sends something may serve its
// session key only once, so a recording played back is refused before it acts.
enum TRowActs {
    raReads,  // reads and answers only
    raActs
};

// Whether a request waits on something other than the processor and the local disk: a child,
// a network peer or a sync to disk. Such a request gives up its place at work before the
// handler runs, so that it does not hold one while it waits.
enum TRowWaits {
    rwComputes,  // works on the processor and reads the local disk
    rwWaits
};

// One row of the command table: what every command shares, checked by the dispatcher before
// the handler runs (permission first, then the enable rule). Exactly one of handler (the
// common handler form) and coreHandler (commands that act on the agent itself, core/) is set.
struct TCommandRow {
    const char* command;  // matched exactly and case-sensitively
    void (*handler)(const PXRequest& params, ZIBReply& reply);
    void (*coreHandler)(TDispatchContext& ctx);
    TCommandPermission permission;
    TRequestKind kind;
    int TZIBSettings::*flag;                // the enable flag; null: none, or see enabled
    int (*enabled)(const TZIBSettings& s);  // a rule that is not one flag; null: none
    TRowActs acts;
    TRowWaits waits;
};

// Row makers, one per kind of command. F is the TZIBSettings enable-flag field.
#define TEST_ROW(cmd, fn, F) \
    { cmd, fn, nullptr, cpAnyone, rkTest, &TZIBSettings::F, nullptr, raReads, rwComputes }
// A test or list that waits on a network peer or a helper script.
#define WAIT_ROW(cmd, fn, kind, F) \
    { cmd, fn, nullptr, cpAnyone, kind, &TZIBSettings::F, nullptr, raReads, rwWaits }
// A test that runs a program the request names.
#define RUN_ROW(cmd, fn, F) \
    { cmd, fn, nullptr, cpAnyone, rkTest, &TZIBSettings::F, nullptr, raActs, rwWaits }
#define ACT_ROW(cmd, fn, F) \
    { cmd, fn, nullptr, cpAnyone, rkAction, &TZIBSettings::F, nullptr, raActs, rwWaits }
#define INFO_ROW(cmd, fn, F) \
    { cmd, fn, nullptr, cpAnyone, rkInfo, &TZIBSettings::F, nullptr, raReads, rwComputes }
// An enable rule that is not one flag.
#define RULE_ROW(cmd, fn, kind, pred) \
    { cmd, fn, nullptr, cpAnyone, kind, nullptr, pred, raReads, rwComputes }
// Always answered, whatever the settings: unsupported requests and "GetInfo".
#define FREE_ROW(cmd, fn) \
    { cmd, fn, nullptr, cpAnyone, rkNone, nullptr, nullptr, raReads, rwComputes }
// Commands on the agent itself, behind a permission: reading, changing, acting on the agent.
#define MANAGE_ROW(cmd, fn) \
    { cmd, fn, nullptr, cpManage, rkNone, nullptr, nullptr, raReads, rwComputes }
#define CHANGE_ROW(cmd, fn) \
    { cmd, fn, nullptr, cpManage, rkNone, nullptr, nullptr, raActs, rwWaits }
#define CORE_ROW(cmd, fn, perm) \
    { cmd, nullptr, fn, perm, rkNone, nullptr, nullptr, raActs, rwWaits }

// The rows of one family, defined in its file as
//     const TCommandFamily NetworkRequests = CommandFamily(kRows);
struct TCommandFamily {
    const TCommandRow* rows;
    int count;
};
template <int N>
constexpr TCommandFamily CommandFamily(const TCommandRow (&rows)[N]) {
    return TCommandFamily{rows, N};
}

// The families of this folder, one per file that serves requests.
extern const TCommandFamily UnsupportedRequests;  // unsupported.cpp
extern const TCommandFamily FileTestRequests;     // file_tests.cpp
extern const TCommandFamily FileCompareRequests;  // file_compare.cpp
extern const TCommandFamily FileListingRequests;  // file_listing.cpp
extern const TCommandFamily ProcessRequests;      // process_tests.cpp
extern const TCommandFamily NetworkRequests;      // network_tests.cpp
extern const TCommandFamily TextLogRequests;      // textlog_tests.cpp
extern const TCommandFamily StatusRequests;       // status_settings.cpp

// ---- status and settings (status_settings.cpp) ----

// "GetInfo": identity, connection counters, test and action lists with their enable marks,
// port, time-out, comment and the running system.
void GetAgentStatus(const PXRequest& params, ZIBReply& reply);
// "GetSettings": the "GetInfo" reply followed by the logging, password, filter and
// management settings.
void GetAgentSettings(const PXRequest& params, ZIBReply& reply);
// "SetSettings": applies every "Name=value" line it knows and saves the settings file as one
// step; "200" when the file was rewritten, else "300" and the save's error text. The new
// values are in force even when the save fails.
void SetAgentSettings(const PXRequest& params, ZIBReply& reply);

// ---- requests this platform or agent does not support (unsupported.cpp) ----
// Each always replies "500" and a fixed text, whatever its parameters and settings.

void ProcessTest_DiskSpace(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Service(const PXRequest& params, ZIBReply& reply);
void ProcessTest_NTLog(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Perf(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Script(const PXRequest& params, ZIBReply& reply);
void ProcessTest_SNMP(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Ping(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_ServicesList(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_EventLogFiles(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_EventLogSources(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_GetDriveList(const PXRequest& params, ZIBReply& reply);

// ---- file and folder tests (file_tests.cpp; the file functions in disktests.h) ----
void ProcessTest_UNC(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FolderSize(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FileExists(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FileCRC(const PXRequest& params, ZIBReply& reply);
void ProcessTest_CountFiles(const PXRequest& params, ZIBReply& reply);

// ---- file comparison and content search (file_compare.cpp) ----
void ProcessTest_FileCompare(const PXRequest& params, ZIBReply& reply);

// ---- file listing (file_listing.cpp) ----
void ProcessInfo_GetFileList(const PXRequest& params, ZIBReply& reply);

// ---- script and process tests (process_tests.cpp) ----
void ProcessTest_Process(const PXRequest& params, ZIBReply& reply);
void ProcessTest_CPU(const PXRequest& params, ZIBReply& reply);
void ProcessTest_External(const PXRequest& params, ZIBReply& reply);
void ProcessTest_ShellScript(const PXRequest& params, ZIBReply& reply);
void ProcessAct_ExternalCmd(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_ProcessesList(const PXRequest& params, ZIBReply& reply);

// ---- network tests and actions (network_tests.cpp) ----
void ProcessTest_TCP(const PXRequest& params, ZIBReply& reply);
void ProcessTest_UDP(const PXRequest& params, ZIBReply& reply);
void ProcessAct_TCPSend(const PXRequest& params, ZIBReply& reply);
void ProcessAct_Syslog(const PXRequest& params, ZIBReply& reply);

// ---- text log tests (textlog_tests.cpp; scanners in textlog_scan.h) ----
// "TEST-TextLog": one search string or expression. "TEST-TextLog2": a first filter and an
// optional second one. Both answer "200", the match value, the matched line (at most 1024
// bytes), the more flag and the new scan state; "301" or "501" with a text on failure.
void ProcessTest_TextLog(const PXRequest& params, ZIBReply& reply);
void ProcessTest_TextLog2(const PXRequest& params, ZIBReply& reply);
struct TTextLogFilter;
// Fills filter from params first (text), first + 1 (is-expression), first + 2 (case) and
// first + 3 (whole words).
void DecodeFilter(const PXRequest& params, TTextLogFilter& filter, int first);

#endif
