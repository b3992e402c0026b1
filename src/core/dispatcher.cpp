// The request dispatcher: end marker, command line, permission, handler.
#include "config/globals.h"
#include "core/replay.h"
#include "core/zib.h"
#include "handlers/cmd_processor.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"

namespace {

// "ReloadCfg": the settings file is read again at once, in this session.
void ReloadSettings(TDispatchContext& ctx) {
    String error;
    if (ZIBSettings.LoadOptions(error)) ctx.reply.Done();
    else ctx.reply.Fail(ZIB_RESULT_MANAGE_FAILED, error);
}

// "QUIT": the listening loop ends the process at its next tick.
void Terminate(TDispatchContext& ctx) {
    ctx.reply.Done();
    ctx.flags.terminateRequested = 1;
}

// "ReloadApp": the listening loop re-executes the agent at its next tick.
void Restart(TDispatchContext& ctx) {
    ctx.reply.Done();
    ctx.flags.restartRequested = 1;
}

int Permitted(TCommandPermission permission, const TIPAddr& peer, const TZIBSettings& s) {
    if (permission == cpAnyone) return 1;
    String ignored;
    if (permission == cpManage) return s.allowManage && IPAllowed(peer, s.manageAddr, ignored);
    return s.allowUpdates && IPAllowed(peer, s.updateAddr, ignored);
}

int Enabled(const TCommandRow& row, const TZIBSettings& s) {
    if (row.flag) return s.*row.flag != 0;
    if (row.enabled) return row.enabled(s);
    return 1;
}

// "GetFilesList" serves every file test, so any one of them opens it.
int AnyFileTest(const TZIBSettings& s) {
    return s.folderSize || s.countFiles || s.fileExists || s.fileCRC || s.compareFiles || s.textLog;
}

}  // namespace

// Names are matched exactly and with case, in this order. A row's permission is checked
// first, then its enable rule, which answers "600" before the handler runs.
const TCommandRow CommandTable[] = {
    // Requests of other platforms, and tests this agent does not carry out.
    FREE_ROW("TEST-DiskSpace", ProcessTest_DiskSpace),
    FREE_ROW("TEST-Service", ProcessTest_Service),
    FREE_ROW("TEST-NTLog", ProcessTest_NTLog),
    FREE_ROW("TEST-PerfCounter", ProcessTest_Perf),
    FREE_ROW("TEST-Script", ProcessTest_Script),
    FREE_ROW("TEST-SNMP", ProcessTest_SNMP),
    FREE_ROW("TEST-Ping", ProcessTest_Ping),
    FREE_ROW("GetServicesList", ProcessInfo_ServicesList),
    FREE_ROW("GetEventLogFiles", ProcessInfo_EventLogFiles),
    FREE_ROW("GetEventLogSources", ProcessInfo_EventLogSources),
    FREE_ROW("GetDriveList", ProcessInfo_GetDriveList),

    // File and folder tests, comparison, listing.
    TEST_ROW("TEST-FileCompare", ProcessTest_FileCompare, compareFiles),
    TEST_ROW("TEST-UNC", ProcessTest_UNC, unc),
    TEST_ROW("TEST-FolderSize", ProcessTest_FolderSize, folderSize),
    TEST_ROW("TEST-CountFiles", ProcessTest_CountFiles, countFiles),
    TEST_ROW("TEST-FileExists", ProcessTest_FileExists, fileExists),
    TEST_ROW("TEST-FileCRC", ProcessTest_FileCRC, fileCRC),
    RULE_ROW("GetFilesList", ProcessInfo_GetFileList, rkInfo, AnyFileTest),

    // Script and process tests.
    RUN_ROW("TEST-ExternalPrg", ProcessTest_External, external),
    ACT_ROW("ACT-ExternalCmd", ProcessAct_ExternalCmd, executeAction),
    RUN_ROW("TEST-ShellScript", ProcessTest_ShellScript, shellScript),
    TEST_ROW("TEST-Process", ProcessTest_Process, process),
    INFO_ROW("GetProcessesList", ProcessInfo_ProcessesList, process),
    TEST_ROW("TEST-CPU", ProcessTest_CPU, cpuUsage),

    // Network tests and actions.
    TEST_ROW("TEST-TCP", ProcessTest_TCP, tcp),
    TEST_ROW("TEST-UDP", ProcessTest_UDP, udp),
    ACT_ROW("ACT-TCPUDPsend", ProcessAct_TCPSend, tcpUdpAction),
    ACT_ROW("ACT-Syslog", ProcessAct_Syslog, syslogAction),

    // Text log tests.
    TEST_ROW("TEST-TextLog", ProcessTest_TextLog, textLog),
    TEST_ROW("TEST-TextLog2", ProcessTest_TextLog2, textLog),

    // Status and management.
    FREE_ROW("GetInfo", GetAgentStatus),
    MANAGE_ROW("GetSettings", GetAgentSettings),
    CHANGE_ROW("SetSettings", SetAgentSettings),
    CORE_ROW("ReloadCfg", ReloadSettings, cpManage),
    CORE_ROW("QUIT", Terminate, cpManage),
    CORE_ROW("ReloadApp", Restart, cpManage),
    CORE_ROW("UpgradeCode", UpgradeRequest, cpUpgrade),
};
const int CommandTableSize = (int)(sizeof(CommandTable) / sizeof(CommandTable[0]));

int ProcessPXRequest(PXRequest& request, ZIBReply& reply, TZIBFlags& flags, ThreadParams params,
                     UpgradeRec& upgrade) {
    const String& text = request.text;
    if (text.Pos('\r') == 0) {
        showmessage("EndOfTransmission signal missed\n", params.peer, mtBad, 0);
        reply.Fail(ZIB_RESULT_NO_EOT, "EndOfTransmission signal missed");
        return 0;
    }

    String command;
    PXRequest parameters;
    int lf = text.Pos('\n');
    if (lf > 0) {
        command = text.Copy(1, lf - 1);
        parameters.text = text.Copy(lf + 1, text.Length() - lf);
    } else {
        command = text;
    }
    command.Trim();
    if (command.Length() == 0) {
        showmessage("Void request received\n", params.peer, mtBad, 0);
        reply.Fail(ZIB_RESULT_UNSUPPORTED, "Void request received");
        return 0;
    }

    for (int i = 0; i < CommandTableSize; i++) {
        const TCommandRow& row = CommandTable[i];
        if (command != row.command) continue;
        // Before the permission: a replay is refused the same way whatever the settings.
        if (row.acts && !AdmitOnce(request, params.peer)) {
            reply.Fail(ZIB_RESULT_REFUSED, "Request already served");
            return 0;
        }
        // Which of the two conditions failed is not revealed.
        PZIBSettings s = ZIBSettings.Get();
        if (!Permitted(row.permission, params.peer, *s)) {
            reply.Fail(ZIB_RESULT_REFUSED, "Operation is not allowed");
            return 1;
        }
        if (!Enabled(row, *s)) {
            Refused(reply, row.kind);
            return 1;
        }
        if (row.handler) {
            row.handler(parameters, reply);
        } else {
            TDispatchContext ctx{request, parameters, reply, flags, params, upgrade};
            row.coreHandler(ctx);
        }
        return 1;
    }

    command.SetZero();
    showmessage("Unknown command \"%s\"\n", params.peer, mtBad, 1, command.Data());
    reply.Fail(ZIB_RESULT_UNSUPPORTED, String("Unknown command \"") + command + "\"");
    return 0;
}
