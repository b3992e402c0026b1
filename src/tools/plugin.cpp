#include "tools/plugin.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const STATE_NAMES[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
const int SUMMARY_MAX = 1024;  // the text before the performance data, cut to stay readable

// The reply's lines without their LF; the CR end marker after the last LF is no line.
std::vector<String> ReplyLines(const String& reply) {
    std::vector<String> lines;
    int n = reply.Length();
    int start = 1;
    while (start <= n) {
        int end = start;
        while (end <= n && reply[end] != '\n') end++;
        String line = reply.Copy(start, end - start);
        if (line.Length() > 0 && line[line.Length()] == '\r') line.SetLength(line.Length() - 1);
        if (!(end > n && line.Length() == 0)) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Text that cannot end the status line early or start the performance data.
void AppendShown(String& out, const String& text) {
    for (int i = 1; i <= text.Length(); i++) {
        char c = text[i];
        if (c == '|') c = '/';
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
        out += c;
    }
}

String Trimmed(const String& s) {
    String t = s;
    t.Trim();
    return t;
}

// A numeric value line: a number, or name=number. Fills the performance data label.
int NumericLine(const String& line, int index, String& label, String& number, double& value) {
    String t = Trimmed(line);
    int eq = t.Pos('=');
    String name;
    if (eq > 0) {
        name = Trimmed(t.Copy(1, eq - 1));
        t = Trimmed(t.Copy(eq + 1, t.Length() - eq));
    }
    if (!ParsePluginNumber(t.Data(), t.Length(), value)) return 0;
    number = t;
    if (name.Length() == 0) {
        char buf[24];
        snprintf(buf, sizeof buf, "value%d", index);
        label = buf;
        return 1;
    }
    // Labels with blanks or quotes are quoted, a quote inside doubled.
    int plain = 1;
    for (int i = 1; i <= name.Length(); i++)
        if (name[i] == ' ' || name[i] == '\'' || name[i] == '=') plain = 0;
    if (plain) {
        AppendShown(label, name);
        return 1;
    }
    label = "'";
    for (int i = 1; i <= name.Length(); i++) {
        if (name[i] == '\'') label += '\'';
        String one;
        one += name[i];
        AppendShown(label, one);
    }
    label += '\'';
    return 1;
}

int Finish(int state, const String& summary, const String& perf, String& line) {
    line = "ZIB ";
    line += STATE_NAMES[state];
    line += " - ";
    String shown;
    AppendShown(shown, summary);
    if (shown.Length() > SUMMARY_MAX) {
        shown.SetLength(SUMMARY_MAX - 3);
        shown += "...";
    }
    line += shown;
    if (perf.Length() > 0) {
        line += " | ";
        line += perf;
    }
    return state;
}

}  // namespace

int PluginUnknown(const String& why, String& line) { return Finish(psUnknown, why, "", line); }

int PluginStatus(const TPluginCheck& check, const String& reply, String& line) {
    std::vector<String> lines = ReplyLines(reply);
    if (lines.empty()) return PluginUnknown("empty reply", line);
    String code = Trimmed(lines[0]);
    String message;
    for (size_t i = 1; i < lines.size(); i++) {
        if (i > 1) message += ", ";
        message += Trimmed(lines[i]);
    }

    if (code != "200") {
        // The host could not do it: an alert. Refusals, bad requests and anything unknown say
        // nothing about the host: UNKNOWN.
        int state = code == "301" || code == "300" ? psCritical : psUnknown;
        String summary = code;
        if (message.Length() > 0) summary += String(" ") + message;
        return Finish(state, summary, "", line);
    }

    int thresholds = check.warning.given || check.critical.given;
    int checked = 0;  // line index of the checked value
    double value = 0;
    String perf;
    for (size_t i = 1; i < lines.size(); i++) {
        String label, number;
        double v;
        if (!NumericLine(lines[i], (int)i, label, number, v)) continue;
        int isChecked = !checked && (check.valueIndex == 0 || check.valueIndex == (int)i);
        if (perf.Length() > 0) perf += ' ';
        perf += label + "=" + number;
        if (isChecked) {
            checked = (int)i;
            value = v;
            if (thresholds) {
                perf += ';';
                perf += check.warningText;
                perf += ';';
                perf += check.criticalText;
            }
        }
    }
    if (message.Length() == 0) message = "no values";

    if (check.valueIndex > 0 && !checked) {
        char buf[80];
        if (check.valueIndex >= (int)lines.size())
            snprintf(buf, sizeof buf, "the reply has no value %d", check.valueIndex);
        else
            snprintf(buf, sizeof buf, "value %d of the reply is not a number", check.valueIndex);
        return Finish(psUnknown, buf, "", line);
    }
    if (thresholds && !checked) return Finish(psUnknown, "no numeric value in the reply", "", line);

    int state = psOk;
    if (RangeAlerts(check.critical, value))
        state = psCritical;
    else if (RangeAlerts(check.warning, value))
        state = psWarning;
    return Finish(state, message, perf, line);
}
