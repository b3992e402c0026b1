// The request dispatcher: end marker, command line, permission, handler.
#include <cstring>
#include <utility>

#include "config/globals.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/replay.h"
#include "core/upgrade.h"
#include "core/workgate.h"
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

// "ReloadApp": the listening loop re-executes the agent at its next tick, unless the new
// image could not start on the settings file as it is now.
void Restart(TDispatchContext& ctx) {
    String error;
    if (!CheckNextImageSettings(error)) {
        SettingsRefused("Restart", error);
        ctx.reply.Fail(ZIB_RESULT_MANAGE_FAILED, error);
        return;
    }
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

// The row of the command of length n at name (not NUL-terminated), or null.
const TCommandRow* FindCommand(const char* name, size_t n) {
    for (int f = 0; f < CommandFamilyCount; f++) {
        for (int i = 0; i < CommandFamilies[f]->count; i++) {
            const char* command = CommandFamilies[f]->rows[i].command;
            if (strlen(command) == n && memcmp(command, name, n) == 0)
                return &CommandFamilies[f]->rows[i];
        }
    }
    return nullptr;
}

// The parameter lines, in the request's own buffer (which a session thread keeps from
// request to request) with the command line taken off its front, while the handler runs;
// the buffer goes back to the request afterwards, holding just those lines.
struct TParameterLines {
    PXRequest& request;
    PXRequest lines;
    TParameterLines(PXRequest& r, int lf) : request(r) {
        lines.text = std::move(r.text);
        if (lf > 0) lines.text.Delete(1, lf);
        else lines.text = "";
    }
    ~TParameterLines() { request.text = std::move(lines.text); }
    TParameterLines(const TParameterLines&) = delete;
    TParameterLines& operator=(const TParameterLines&) = delete;
};

}  // namespace

int ProcessPXRequest(PXRequest& request, ZIBReply& reply, TZIBFlags& flags, ThreadParams conn,
                     UpgradeRec& upgrade) {
    const String& text = request.text;
    if (text.Pos('\r') == 0) {
        showmessage("EndOfTransmission signal missed\n", conn.peer, mtBad, 0);
        reply.Fail(ZIB_RESULT_NO_EOT, "EndOfTransmission signal missed");
        return 0;
    }

    // The command is matched where it stands in the request (trimmed as String::Trim does).
    const int lf = text.Pos('\n');
    const char* line = text.Data();
    int from = 0, to = lf > 0 ? lf - 1 : text.Length();
    while (from < to && static_cast<signed char>(line[from]) <= 32) from++;
    while (to > from && static_cast<signed char>(line[to - 1]) <= 32) to--;
    if (to == from) {
        showmessage("Void request received\n", conn.peer, mtBad, 0);
        reply.Fail(ZIB_RESULT_UNSUPPORTED, "Void request received");
        return 0;
    }
    const size_t nameLength = static_cast<size_t>(to - from);

    if (const TCommandRow* found = FindCommand(line + from, nameLength)) {
        const TCommandRow& row = *found;
        // What waits on a child, a peer or the disk's sync gives its place at work to others.
        if (row.waits && conn.place) conn.place->Leave();
        // Before the permission: a replay is refused the same way whatever the settings.
        if (row.acts && !AdmitOnce(request, conn.peer)) {
            reply.Fail(ZIB_RESULT_REFUSED, "Request already served");
            return 0;
        }
        // Which of the two conditions failed is not revealed.
        PZIBSettings s = ZIBSettings.Get();
        if (!Permitted(row.permission, conn.peer, *s)) {
            reply.Fail(ZIB_RESULT_REFUSED, "Operation is not allowed");
            return 1;
        }
        if (!Enabled(row, *s)) {
            Refused(reply, row.kind);
            return 1;
        }
        TParameterLines parameters(request, lf);
        if (row.handler) {
            row.handler(parameters.lines, reply);
        } else {
            TDispatchContext ctx{request, parameters.lines, reply, flags, conn, upgrade};
            row.coreHandler(ctx);
        }
        return 1;
    }

    String command;
    command.CopyData(line + from, static_cast<int>(nameLength));
    command.SetZero();
    showmessage("Unknown command \"%s\"\n", conn.peer, mtBad, 1, command.Data());
    reply.Fail(ZIB_RESULT_UNSUPPORTED, String("Unknown command \"") + command + "\"");
    return 0;
}
