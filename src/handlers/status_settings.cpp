// "GetInfo", "GetSettings" and "SetSettings": the agent's identity and state, and reading and
// changing its settings remotely.
//
// Readers take one snapshot of the settings for the whole reply, so a reply never mixes two
// states. A change is applied to the record and saved to the settings file as one step under
// the settings lock, so concurrent changes never lose each other's values or the file's.
#include <sys/utsname.h>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"

namespace {

// The texts of a flag's two values.
const char* const BoolConst[2] = {"0", "1"};

const char* FlagText(int flag) { return BoolConst[flag ? 1 : 0]; }

// The tests and actions the server may see and switch, in the order of their lists; the
// names come from the flag table.
int TZIBSettings::*const TestList[] = {
    &TZIBSettings::tcp,        &TZIBSettings::udp,          &TZIBSettings::unc,
    &TZIBSettings::folderSize, &TZIBSettings::countFiles,   &TZIBSettings::fileExists,
    &TZIBSettings::fileCRC,    &TZIBSettings::compareFiles, &TZIBSettings::textLog,
    &TZIBSettings::process,    &TZIBSettings::cpuUsage,     &TZIBSettings::external,
    &TZIBSettings::shellScript,
};

int TZIBSettings::*const ActionList[] = {
    &TZIBSettings::executeAction,
    &TZIBSettings::tcpUdpAction,
    &TZIBSettings::syslogAction,
};

// Adds "<title>=<names>" (each name followed by CR LF, escaped) and "<marksTitle>=<marks>".
template <int N>
void AddList(ZIBReply& reply, const TZIBSettings& s, int TZIBSettings::*const (&list)[N],
             const char* title, const char* marksTitle) {
    String names(title);
    names += '=';
    String marks(marksTitle);
    marks += '=';
    for (int TZIBSettings::*flag : list) {
        names += FindEnableFlag(flag)->name;
        names += "\r\n";
        marks += s.*flag ? '1' : '0';
    }
    reply.AddStringParam(names, 1);
    reply.AddStringParam(marks, 0);
}

void AddText(ZIBReply& reply, const char* name, const String& value, int encode) {
    String line(name);
    line += '=';
    line += value;
    reply.AddStringParam(line, encode);
}

// The host's name and system as uname gives them, read once for the process: every status
// reply reports them, and they do not change under a running agent.
struct THostInfo {
    int known = 0;
    String name;
    String os;
    THostInfo() {
        utsname u;
        if (uname(&u) < 0) return;
        known = 1;
        name = u.nodename;
        os = u.sysname;
        os += ' ';
        os += u.release;
        os += ' ';
        os += u.version;
    }
};

const THostInfo& HostInfo() {
    // Never destroyed: sessions may still report it while the process ends.
    static const THostInfo* const info = new THostInfo;
    return *info;
}

void StatusLines(ZIBReply& reply, const TZIBSettings& s) {
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddVarParams("%s=%s", "AgentName", AgentStatus.AgentName);
    reply.AddVarParams("%s=%s", "AgentPlatform", AgentStatus.AgentPlatform);
    reply.AddVarParams("%s=%s", "AgentVersion", AgentStatus.AgentVersion);
    reply.AddVarParams("%s=%s", "AgentDeveloper", AgentStatus.AgentDeveloper);
    reply.AddVarParams("Service=%s", FlagText(AgentStatus.Service));
    reply.AddVarParams("Active=%s", FlagText(AgentStatus.Active));
    reply.AddVarParams("ActiveConnections=%d", static_cast<int>(AgentStatus.ActiveConnections.load()));
    reply.AddVarParams("OpenedConnections=%d", static_cast<int>(AgentStatus.OpenedConnections.load()));
    reply.AddVarParams("FailedConnections=%d", static_cast<int>(AgentStatus.FailedConnections.load()));
    AddList(reply, s, TestList, "Available tests", "Enabled tests");
    reply.AddVarParams("%s=%d", "Port", s.port);
    reply.AddVarParams("%s=%d", "Timeout", s.timeout);
    AddText(reply, "Comment", s.comment, 0);
    AddList(reply, s, ActionList, "Available actions", "Enabled actions");

    const THostInfo& host = HostInfo();
    if (host.known) {
        AddText(reply, "HostName", host.name, 0);
        AddText(reply, "RunningOS", host.os, 0);
        AddText(reply, "OSUpdates", "not implemented", 0);
    }
}

// What "SetSettings" can change: the remote name, how its value is read, and the field.
enum TValueKind { vkText, vkDecodedText, vkInt, vkFlag };

struct TSettingRow {
    const char* name;
    TValueKind kind;
    String TZIBSettings::*text;  // vkText, vkDecodedText
    int TZIBSettings::*number;   // vkInt, vkFlag
};

#define TEXT_ROW(name, field) {name, vkText, &TZIBSettings::field, nullptr}
#define INT_ROW(name, field) {name, vkInt, nullptr, &TZIBSettings::field}
#define FLAG_ROW(name, field) {name, vkFlag, nullptr, &TZIBSettings::field}

// The rows besides the enable flags; every flag of EnableFlags that is "remote" follows them.
const TSettingRow PlainSettingRows[] = {
    TEXT_ROW("Comment", comment),
    INT_ROW("Port", port),
    INT_ROW("Timeout", timeout),
    TEXT_ROW("Password", password),
    FLAG_ROW("LogOkConn", logSuccess),
    FLAG_ROW("LogBadConn", logFails),
    TEXT_ROW("OkLogFile", okLogFile),
    TEXT_ROW("BadLogFile", badLogFile),
    FLAG_ROW("IPFiltering", filterActive),
    {"IPFilterAddr", vkDecodedText, &TZIBSettings::filterList, nullptr},
    TEXT_ROW("IPFilterMarks", filterMarks),
    FLAG_ROW("AllowUpdates", allowUpdates),
    FLAG_ROW("AllowRManage", allowManage),
    TEXT_ROW("UpdateAddr", updateAddr),
    TEXT_ROW("ManageAddr", manageAddr),
};

#undef TEXT_ROW
#undef INT_ROW
#undef FLAG_ROW

const int PlainRowCount = sizeof(PlainSettingRows) / sizeof(PlainSettingRows[0]);
const int MaxSettingRows = PlainRowCount + 32;

// The whole "SetSettings" table, built once from the plain rows and the flag table.
struct TSettingTable {
    TSettingRow row[MaxSettingRows];
    int count = 0;
    TSettingTable() {
        for (const TSettingRow& r : PlainSettingRows) row[count++] = r;
        for (int i = 0; i < EnableFlagCount && count < MaxSettingRows; i++)
            if (EnableFlags[i].remote)
                row[count++] = {EnableFlags[i].name, vkFlag, nullptr, EnableFlags[i].field};
    }
};

const TSettingTable& SettingTable() {
    static const TSettingTable table;
    return table;
}

int FindSettingRow(const String& name) {
    const TSettingTable& t = SettingTable();
    for (int i = 0; i < t.count; i++)
        if (name == t.row[i].name) return i;
    return -1;
}

// The value of each row that the request assigns; a name given twice keeps its last value.
struct TAssignments {
    int given[MaxSettingRows] = {};
    String value[MaxSettingRows];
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
        out.given[row] = 1;
        out.value[row] = value;
    }
}

// 1 when the settings file can carry a text value as it is, so that the next load reads
// back exactly what is in force: no NUL, no CR or LF (the filter list takes CR LF, and only
// as a pair, between its items).
int FileCarries(const String& value, TValueKind kind) {
    const String decoded = kind == vkDecodedText ? zibDecodeStrings(value) : value;
    for (int i = 1; i <= decoded.Length(); i++) {
        const char c = decoded[i];
        if (c == '\0') return 0;
        if (c != '\r' && c != '\n') continue;
        if (kind != vkDecodedText) return 0;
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
    const int port = FindSettingRow("Port");
    if (a.given[port]) {
        const int p = zibDecodeInt(a.value[port]);
        if (p < 1 || p > 65535) return 0;
    }
    const int password = FindSettingRow("Password");
    if (a.given[password] && a.value[password].Length() == 0) return 0;
    const TSettingTable& t = SettingTable();
    for (int i = 0; i < t.count; i++) {
        const TValueKind kind = t.row[i].kind;
        if (a.given[i] && (kind == vkText || kind == vkDecodedText) && !FileCarries(a.value[i], kind))
            return 0;
    }
    return 1;
}

void Apply(const TAssignments& a, TZIBSettings& s) {
    const TSettingTable& t = SettingTable();
    for (int i = 0; i < t.count; i++) {
        if (!a.given[i]) continue;
        const TSettingRow& row = t.row[i];
        switch (row.kind) {
        case vkText:
            s.*row.text = a.value[i];
            break;
        case vkDecodedText:
            s.*row.text = zibDecodeStrings(a.value[i]);
            break;
        case vkInt:
            s.*row.number = zibDecodeInt(a.value[i]);
            break;
        case vkFlag:
            s.*row.number = zibDecodeBool(a.value[i]);
            break;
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
    reply.AddVarParams("LogOkConn=%s", FlagText(s->logSuccess));
    reply.AddVarParams("LogBadConn=%s", FlagText(s->logFails));
    AddText(reply, "OkLogFile", s->okLogFile, 0);
    AddText(reply, "BadLogFile", s->badLogFile, 0);
    // The reply is sealed with the session key before it leaves; nothing else may carry it.
    AddText(reply, "Password", s->password, 0);
    reply.AddVarParams("IPFiltering=%s", FlagText(s->filterActive));
    AddText(reply, "IPFilterAddr", s->filterList, 1);
    AddText(reply, "IPFilterMarks", s->filterMarks, 0);
    reply.AddVarParams("AllowUpdates=%s", FlagText(s->allowUpdates));
    reply.AddVarParams("AllowRManage=%s", FlagText(s->allowManage));
    AddText(reply, "UpdateAddr", s->updateAddr, 0);
    AddText(reply, "ManageAddr", s->manageAddr, 0);
}

void SetAgentSettings(const PXRequest& params, ZIBReply& reply) {
    TAssignments assignments;
    ParseAssignments(params, assignments);
    if (!AssignmentsUsable(assignments)) {
        reply.Fail(ZIB_RESULT_BAD_PARAM, "Wrong parameter");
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
