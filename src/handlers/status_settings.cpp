// "GetInfo", "GetSettings" and "SetSettings": the agent's identity and state, and reading and
// changing its settings remotely.
//
// Readers take one snapshot of the settings for the whole reply, so a reply never mixes two
// states. A change is applied to the record and saved to the settings file as one step under
// the settings lock, so concurrent changes never lose each other's values or the file's.
#include <sys/utsname.h>

#include <vector>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"

namespace {

// The texts of a flag's two values.
const char* const BoolConst[2] = {"0", "1"};

const char* FlagText(int flag) { return BoolConst[flag ? 1 : 0]; }

// Adds "<name>=<value>", the value escaped when encode is set (names have no line ends).
void AddText(ZIBReply& reply, const char* name, const String& value, int encode) {
    reply.CommandSeparatorCheck();
    reply.text += name;
    reply.text += '=';
    if (encode) reply.text += zibEncodeStrings(value);
    else reply.text += value;
    reply.text += '\n';
}

// The rows of a list in their order.
std::vector<const TSettingDef*> RowsOf(TSettingList list) {
    std::vector<const TSettingDef*> rows;
    for (int order = 1; const TSettingDef* row = FindSettingInList(list, order); order++)
        rows.push_back(row);
    return rows;
}

// Adds "<name>=<value>" for each row, in their order; a list's items go escaped.
void AddLines(ZIBReply& reply, const TZIBSettings& s, const std::vector<const TSettingDef*>& rows) {
    for (const TSettingDef* row : rows) {
        if (row->text) {
            AddText(reply, row->name, s.*row->text, row->kind == skList);
        } else if (row->kind == skFlag) {
            reply.AddVarParams("%s=%s", row->name, FlagText(s.*row->number));
        } else {
            reply.AddVarParams("%s=%d", row->name, s.*row->number);
        }
    }
}

// A list of flags as the status reply gives it: "<title>=<names>" (each name followed by
// CR LF, escaped), which never changes, and "<marksTitle>=<marks>", one mark per flag
// from the settings of the moment.
struct TFlagList {
    std::vector<const TSettingDef*> rows;
    String namesLine;  // with its LF
    String marksTitle;
};

TFlagList MakeFlagList(TSettingList list, const char* title, const char* marksTitle) {
    TFlagList f;
    f.rows = RowsOf(list);
    String names(title);
    names += '=';
    for (const TSettingDef* row : f.rows) {
        names += row->name;
        names += "\r\n";
    }
    f.namesLine = zibEncodeStrings(names);
    f.namesLine += '\n';
    f.marksTitle = marksTitle;
    f.marksTitle += '=';
    return f;
}

void AddFlagList(ZIBReply& reply, const TZIBSettings& s, const TFlagList& f) {
    reply.CommandSeparatorCheck();
    reply.text += f.namesLine;
    reply.text += f.marksTitle;
    for (const TSettingDef* row : f.rows) reply.text += s.*row->number ? '1' : '0';
    reply.text += '\n';
}

// What the status reply says that cannot change while the process runs, formatted once:
// the agent's identity, the host's name and system as uname gives them (they do not change
// under a running agent), the names of the tests and actions, and which rows each list
// shows. The settings and the counters are read for every reply.
struct TFixedStatus {
    String identity;  // the identity lines, each with its LF
    TFlagList tests;
    std::vector<const TSettingDef*> infoRows;
    std::vector<const TSettingDef*> settingRows;
    TFlagList actions;
    String host;  // the host lines, each with its LF; empty when uname failed

    TFixedStatus() {
        ZIBReply r;
        r.AddVarParams("%s=%s", "AgentName", AgentStatus.AgentName);
        r.AddVarParams("%s=%s", "AgentPlatform", AgentStatus.AgentPlatform);
        r.AddVarParams("%s=%s", "AgentVersion", AgentStatus.AgentVersion);
        r.AddVarParams("%s=%s", "AgentDeveloper", AgentStatus.AgentDeveloper);
        // Nothing in this agent sets these two.
        r.AddVarParams("Service=%s", FlagText(AgentStatus.Service));
        r.AddVarParams("Active=%s", FlagText(AgentStatus.Active));
        identity = r.text;

        tests = MakeFlagList(slTests, "Available tests", "Enabled tests");
        infoRows = RowsOf(slInfo);
        settingRows = RowsOf(slSettings);
        actions = MakeFlagList(slActions, "Available actions", "Enabled actions");

        utsname u;
        if (uname(&u) < 0) return;
        String os(u.sysname);
        os += ' ';
        os += u.release;
        os += ' ';
        os += u.version;
        ZIBReply h;
        AddText(h, "HostName", u.nodename, 0);
        AddText(h, "RunningOS", os, 0);
        AddText(h, "OSUpdates", "not implemented", 0);
        host = h.text;
    }
};

const TFixedStatus& FixedStatus() {
    // Never destroyed: sessions may still report it while the process ends.
    static const TFixedStatus* const fixed = new TFixedStatus;
    return *fixed;
}

void StatusLines(ZIBReply& reply, const TZIBSettings& s) {
    const TFixedStatus& fixed = FixedStatus();
    reply.SetResult(ZIB_RESULT_OK);
    reply.text += fixed.identity;
    reply.AddVarParams("ActiveConnections=%d",
                       static_cast<int>(AgentStatus.ActiveConnections.load()));
    reply.AddVarParams("OpenedConnections=%d",
                       static_cast<int>(AgentStatus.OpenedConnections.load()));
    reply.AddVarParams("FailedConnections=%d",
                       static_cast<int>(AgentStatus.FailedConnections.load()));
    AddFlagList(reply, s, fixed.tests);
    AddLines(reply, s, fixed.infoRows);
    AddFlagList(reply, s, fixed.actions);
    reply.text += fixed.host;
}

// The row "SetSettings" changes by name; -1 for a name it does not know.
int FindSettingRow(const String& name) {
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if ((r.flags & sfRemote) && name == r.name) return i;
    }
    return -1;
}

int RowOf(int TZIBSettings::*field) {
    for (int i = 0; i < SettingTableSize; i++)
        if (SettingTable[i].number == field) return i;
    return -1;
}

// The value of each row that the request assigns; a name given twice keeps its last value.
struct TAssignments {
    std::vector<int> given = std::vector<int>(static_cast<size_t>(SettingTableSize), 0);
    std::vector<String> value = std::vector<String>(static_cast<size_t>(SettingTableSize));
};

void ParseAssignments(const PXRequest& params, TAssignments& out) {
    const int count = params.GetParamsCount();
    for (int i = 1; i <= count; i++) {
        String line = params.GetParam(i, 1);
        const int eq = line.Pos('=');
        if (eq == 0) continue;
        String name = line.Copy(1, eq - 1);
        name.Trim();
        const int row = FindSettingRow(name);
        if (row < 0) continue;
        String value = line.Copy(eq + 1, line.Length() - eq);
        value.Trim();
        out.given[static_cast<size_t>(row)] = 1;
        out.value[static_cast<size_t>(row)] = value;
    }
}

// 1 when the settings file can carry a text value as it is, so that the next load reads
// back exactly what is in force: no NUL, no CR or LF (the filter list takes CR LF, and only
// as a pair, between its items).
int FileCarries(const String& value, TSettingKind kind) {
    const String decoded = kind == skList ? zibDecodeStrings(value) : value;
    for (int i = 1; i <= decoded.Length(); i++) {
        const char c = decoded[i];
        if (c == '\0') return 0;
        if (c != '\r' && c != '\n') continue;
        if (kind != skList) return 0;
        if (c == '\r' && i < decoded.Length() && decoded[i + 1] == '\n') {
            i++;
            continue;
        }
        return 0;
    }
    return 1;
}

// A port the listener cannot use, or an empty password, would leave the agent unreachable
// and its settings file unloadable at the next start; a value the file cannot carry would
// come back altered after the next load. Such a change is refused as a whole.
int AssignmentsUsable(const TAssignments& a) {
    const size_t port = static_cast<size_t>(RowOf(&TZIBSettings::port));
    if (a.given[port]) {
        const int p = zibDecodeInt(a.value[port]);
        if (p < 1 || p > 65535) return 0;
    }
    const size_t password = static_cast<size_t>(FindSettingRow("Password"));
    if (a.given[password] && a.value[password].Length() == 0) return 0;
    for (int i = 0; i < SettingTableSize; i++) {
        const size_t at = static_cast<size_t>(i);
        if (a.given[at] && SettingTable[i].text && !FileCarries(a.value[at], SettingTable[i].kind))
            return 0;
    }
    return 1;
}

void Apply(const TAssignments& a, TZIBSettings& s) {
    for (int i = 0; i < SettingTableSize; i++) {
        const size_t at = static_cast<size_t>(i);
        if (!a.given[at]) continue;
        const TSettingDef& row = SettingTable[i];
        switch (row.kind) {
            case skText: s.*row.text = a.value[at]; break;
            case skList: s.*row.text = zibDecodeStrings(a.value[at]); break;
            case skNumber: s.*row.number = zibDecodeInt(a.value[at]); break;
            case skFlag: s.*row.number = zibDecodeBool(a.value[at]); break;
        }
    }
}

}  // namespace

void GetAgentStatus(const PXRequest&, ZIBReply& reply) {
    PZIBSettings s = ZIBSettings.Get();
    StatusLines(reply, *s);
}

void GetAgentSettings(const PXRequest&, ZIBReply& reply) {
    PZIBSettings s = ZIBSettings.Get();
    StatusLines(reply, *s);
    // The password among them: the reply is sealed with the session key before it leaves,
    // and nothing else may carry it.
    AddLines(reply, *s, FixedStatus().settingRows);
}

void SetAgentSettings(const PXRequest& params, ZIBReply& reply) {
    TAssignments assignments;
    ParseAssignments(params, assignments);
    if (!AssignmentsUsable(assignments)) {
        WrongParameter(reply);
        return;
    }
    String msg, ignored;
    int saved = 0;
    // The file keeps the port in force: the listener writes a new port once it listens on
    // it, so a port it cannot take never reaches the file (and the next start).
    ZIBSettings.Change(
        [&assignments, &saved, &msg](TZIBSettings& s) {
            const int inForce = s.port;
            Apply(assignments, s);
            TZIBSettings file(s);
            file.port = inForce;
            saved = file.SaveOptions_(msg);
            String filterWarning;
            s.PutRight(filterWarning);
        },
        0, ignored);
    if (saved) {
        // A filter warning of a successful save is not the server's concern.
        reply.SetResult(ZIB_RESULT_OK);
    } else {
        // The change is in force but will not survive a restart: the operator must know.
        showmessage("Remote settings change not saved: %s\n", LOCAL, mtBad, 1,
                    String(msg).SetZero().Data());
        reply.Fail(ZIB_RESULT_MANAGE_FAILED, msg);
    }
}

namespace {

const TCommandRow kRows[] = {
    FREE_ROW("GetInfo", GetAgentStatus),
    MANAGE_ROW("GetSettings", GetAgentSettings),
    CHANGE_ROW("SetSettings", SetAgentSettings),
};

}  // namespace

const TCommandFamily StatusRequests = CommandFamily(kRows);
