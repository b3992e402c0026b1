// The request dispatcher: end marker, command line, permission, handler.
#include "config/globals.h"
#include "core/zib.h"
#include "handlers/cmd_processor.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"

namespace {

void SetResultText(ZIBReply& reply, const char* code, const String& text) {
    reply.SetResult(code);
    reply.text += text;
}

// "ReloadCfg": the settings file is read again at once, in this session.
void ReloadSettings(TDispatchContext& ctx) {
    String error;
    if (ZIBSettings.LoadOptions(error))
        SetResultText(ctx.reply, ZIB_RESULT_OK, "Ok");
    else
        SetResultText(ctx.reply, ZIB_RESULT_MANAGE_FAILED, error);
}

// "QUIT": the listening loop ends the process at its next tick.
void Terminate(TDispatchContext& ctx) {
    SetResultText(ctx.reply, ZIB_RESULT_OK, "Ok");
    ctx.flags.terminateRequested = 1;
}

// "ReloadApp": the listening loop re-executes the agent at its next tick.
void Restart(TDispatchContext& ctx) {
    SetResultText(ctx.reply, ZIB_RESULT_OK, "Ok");
    ctx.flags.restartRequested = 1;
}

int Permitted(TCommandPermission permission, in_addr peer) {
    if (permission == cpAnyone) return 1;
    PZIBSettings s = ZIBSettings.Get();
    String ignored;
    if (permission == cpManage) return s->allowManage && IPAllowed(peer.s_addr, s->manageAddr, ignored);
    return s->allowUpdates && IPAllowed(peer.s_addr, s->updateAddr, ignored);
}

}  // namespace

// Names are matched exactly and with case; a handler checks its own enable setting.
const TCommandRow CommandTable[] = {
    {"TEST-DiskSpace", ProcessTest_DiskSpace, nullptr, cpAnyone},
    {"TEST-Service", ProcessTest_Service, nullptr, cpAnyone},
    {"TEST-NTLog", ProcessTest_NTLog, nullptr, cpAnyone},
    {"TEST-PerfCounter", ProcessTest_Perf, nullptr, cpAnyone},
    {"TEST-Script", ProcessTest_Script, nullptr, cpAnyone},
    {"TEST-SNMP", ProcessTest_SNMP, nullptr, cpAnyone},
    {"TEST-Ping", ProcessTest_Ping, nullptr, cpAnyone},
    {"GetServicesList", ProcessInfo_ServicesList, nullptr, cpAnyone},
    {"GetEventLogFiles", ProcessInfo_EventLogFiles, nullptr, cpAnyone},
    {"GetEventLogSources", ProcessInfo_EventLogSources, nullptr, cpAnyone},
    {"GetDriveList", ProcessInfo_GetDriveList, nullptr, cpAnyone},
    {"GetInfo", GetAgentStatus, nullptr, cpAnyone},
    {"GetSettings", GetAgentSettings, nullptr, cpManage},
    {"SetSettings", SetAgentSettings, nullptr, cpManage},
    {"ReloadCfg", nullptr, ReloadSettings, cpManage},
    {"QUIT", nullptr, Terminate, cpManage},
    {"ReloadApp", nullptr, Restart, cpManage},
};
const int CommandTableSize = (int)(sizeof(CommandTable) / sizeof(CommandTable[0]));

int ProcessPXRequest(PXRequest& request, ZIBReply& reply, TZIBFlags& flags, ThreadParams params,
                     UpgradeRec& upgrade) {
    const String& text = request.text;
    if (text.Pos('\r') == 0) {
        showmessage("EndOfTransmission signal missed\n", params.peer, mtBad, 0);
        SetResultText(reply, ZIB_RESULT_NO_EOT, "EndOfTransmission signal missed");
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
        SetResultText(reply, ZIB_RESULT_UNSUPPORTED, "Void request received");
        return 0;
    }

    for (int i = 0; i < CommandTableSize; i++) {
        const TCommandRow& row = CommandTable[i];
        if (command != row.command) continue;
        // Which of the two conditions failed is not revealed.
        if (!Permitted(row.permission, params.peer)) {
            SetResultText(reply, ZIB_RESULT_REFUSED, "Operation is not allowed");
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
    SetResultText(reply, ZIB_RESULT_UNSUPPORTED, String("Unknown command \"") + command + "\"");
    return 0;
}
