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

// The commands on the agent itself, which need the session's flags and upgrade record.
const TCommandRow kAgentRows[] = {
    CORE_ROW("ReloadCfg", ReloadSettings, cpManage),
    CORE_ROW("QUIT", Terminate, cpManage),
    CORE_ROW("ReloadApp", Restart, cpManage),
    CORE_ROW("UpgradeCode", UpgradeRequest, cpUpgrade),
};
const TCommandFamily AgentRequests = CommandFamily(kAgentRows);

}  // namespace

// Names are matched exactly and with case; the table's test keeps them unique, so the order
// decides nothing. A row's permission is checked first, then its enable rule, which answers
// "600" before the handler runs.
const TCommandFamily* const CommandFamilies[] = {
    &UnsupportedRequests, &FileCompareRequests, &FileTestRequests,
    &FileListingRequests, &ProcessRequests,     &NetworkRequests,
    &TextLogRequests,     &StatusRequests,      &AgentRequests,
};
const int CommandFamilyCount = (int)(sizeof(CommandFamilies) / sizeof(CommandFamilies[0]));

namespace {

const TCommandRow* FindCommand(const String& command) {
    for (int f = 0; f < CommandFamilyCount; f++)
        for (int i = 0; i < CommandFamilies[f]->count; i++)
            if (command == CommandFamilies[f]->rows[i].command) return &CommandFamilies[f]->rows[i];
    return nullptr;
}

}  // namespace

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

    if (const TCommandRow* found = FindCommand(command)) {
        const TCommandRow& row = *found;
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
