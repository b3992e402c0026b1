#include "tools/remote_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/client.h"
#include "protocol/zib_const.h"
#include "tools/plugin.h"

namespace {

const char* const RESULT_MARK = "scriptres:";

// The command in single quotes, so that sh takes it as it is. The agent decodes "%0A" and
// "%0D" in the script into line breaks and CR LF into LF: the quote is closed and opened again
// ('') after each '%' and each CR, which sh joins back unchanged, so that neither sequence
// can stand in what is sent.
String QuotedCommand(const String& text) {
    String q("'");
    for (int i = 1; i <= text.Length(); i++) {
        char c = text[i];
        if (c == '\'') q += "'\\''";
        else q += c;
        if (c == '%' || c == '\r') q += "''";
    }
    q += '\'';
    return q;
}

}  // namespace

String RemoteRunRequest(const String& commandLine, int limitSeconds) {
    // The agent keeps the first line that starts with the mark as the result; the command's own
    // output never reaches it unmarked, so a plugin printing the mark cannot fake its status.
    // Its '%' travel as "%25": the agent's reply leaves them as they are, and a "%0A" of the
    // plugin's would come back as a line break.
    String script = "zib_cmd=";
    script += QuotedCommand(commandLine);
    script +=
        "\n"
        "zib_out=$(eval \"$zib_cmd\" 2>/dev/null </dev/null)\n"
        "zib_rc=$?\n"
        "zib_first=$(printf '%s\\n' \"$zib_out\" | sed -n '/[^[:space:]]/{s/%/%25/g;p;q;}')\n"
        "printf 'scriptres:%d:%s\\n' \"$zib_rc\" \"$zib_first\"\n";
    char limit[16];
    snprintf(limit, sizeof limit, "%d", limitSeconds < 1 ? 1 : limitSeconds);
    return zqBuildRequestText("TEST-ShellScript",
                              {"/bin/sh %script%", zibEncodeStrings(script), "", limit, "0"});
}

int RemoteRunStatus(const String& reply, String& line) {
    std::vector<String> lines = PluginReplyLines(reply);
    if (lines.empty()) return PluginUnknown("empty reply", line);
    String code = lines[0];
    code.Trim();
    if (code != "200") {
        // The agent did not run the command (shell scripts off, no temporary file, time limit):
        // the command's state is not known.
        String why = code;
        for (size_t i = 1; i < lines.size(); i++) {
            String t = PluginShown(zibDecodeStrings(lines[i]));
            t.Trim();
            if (t.Length() > 0) why += String(" ") + t;
        }
        return PluginLine(psUnknown, String("the agent did not run the command: ") + why, "", line);
    }
    String result =
        lines.size() > 1 ? zibDecodeStrings(lines[1]).ReplaceAll("%25", "%", 1) : String();
    int mark = (int)strlen(RESULT_MARK);
    if (result.Length() < mark || memcmp(result.Data(), RESULT_MARK, (size_t)mark) != 0)
        return PluginUnknown("the wrapper script reported no result", line);
    String rest = result.Copy(mark + 1, result.Length() - mark);
    int colon = rest.Pos(':');
    String status = colon > 0 ? rest.Copy(1, colon - 1) : rest;
    String first = colon > 0 ? rest.Copy(colon + 1, rest.Length() - colon) : String();
    if (status.Length() == 0 || status.Length() > 3 ||
        !isdecimalnum(status.Data(), status.Length()))
        return PluginUnknown("the wrapper script reported no exit status", line);
    int rc = atoi(status.SetZero().Data());
    // Control bytes could end the line early; the rest, '|' and its data included, is the
    // command's own.
    String shown;
    for (int i = 1; i <= first.Length(); i++) {
        char c = first[i];
        shown += (unsigned char)c < 0x20 || c == 0x7f ? ' ' : c;
    }
    shown.Trim();
    if (rc < 0 || rc > 3) {
        char buf[80];
        snprintf(buf, sizeof buf, "the command ended with status %d", rc);
        String why = buf;
        if (shown.Length() > 0) why += String(": ") + PluginShown(shown);
        return PluginUnknown(why, line);
    }
    if (shown.Length() == 0) {
        char buf[80];
        snprintf(buf, sizeof buf, "the command printed nothing (status %d)", rc);
        return PluginLine(rc, buf, "", line);
    }
    line = shown;
    return rc;
}
