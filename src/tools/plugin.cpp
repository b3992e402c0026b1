#include "tools/plugin.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/zib_const.h"

namespace {

// PluginLine indexes this by state, so the order must follow the values of the ps constants.
const char* const STATE_NAMES[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
const int SUMMARY_MAX = 1024;  // the text before the performance data, cut to stay readable
const int TEXT_MAX = 200;      // one text value in the summary

// What a value line of a known reply is, and so whether it is a metric.
enum TValueKind {
    vkMetric,  // a measurement: in the performance data, with its unit
    vkNumber,  // a number that can be judged but measures nothing (checksum, flag, exit status)
    vkText,    // shown decoded in the summary
    vkDate,    // DDMMYYYYhhmmss, shown as a date
    vkHidden   // neither shown nor judged (scan state, literal words)
};

struct TValueSpec {
    const char* label;
    TValueKind kind;
    const char* unit;  // of the performance data, after scaling
    const char* min;   // "" when unknown
    const char* max;
    int maxLine;   // the maximum is the value of that line (0: none)
    double scale;  // the reply's number times scale is the value judged and reported
};

// What a threshold in percent is a share of.
const int PERCENT_NONE = 0;   // nothing: such thresholds are refused
const int PERCENT_SELF = -1;  // the values are percentages already
// A positive number: the value line holding the whole; then the values are space left, and a
// bare "N%" alerts below N%, as free-space plugins have it.

struct TCommandSpec {
    const char* command;
    int checked;  // the value line judged by default (0: none)
    int count;
    TValueSpec values[8];
    int percentOf = PERCENT_NONE;
};

const TCommandSpec COMMANDS[] = {
    {"TEST-CPU", 1, 1, {{"cpu", vkMetric, "%", "0", "100", 0, 1}}, PERCENT_SELF},
    {"TEST-Process", 1, 1, {{"procs", vkMetric, "", "0", "", 0, 1}}},
    // What users can write is judged, as df shows it; the blocks kept for root are not theirs.
    {"TEST-UNC",
     3,
     3,
     {{"total", vkMetric, "B", "0", "", 0, 1},
      {"free", vkMetric, "B", "0", "", 1, 1},
      {"avail", vkMetric, "B", "0", "", 1, 1}},
     1},
    {"TEST-FolderSize", 1, 1, {{"size", vkMetric, "B", "0", "", 0, 1}}},
    {"TEST-CountFiles", 1, 1, {{"count", vkMetric, "", "0", "", 0, 1}}},
    {"TEST-FileExists",
     6,
     6,
     {{"size", vkMetric, "B", "0", "", 0, 1},
      {"changed", vkDate, "", "", "", 0, 1},
      {"modified", vkDate, "", "", "", 0, 1},
      {"path", vkText, "", "", "", 0, 1},
      {"", vkHidden, "", "", "", 0, 1},
      // The agent counts minutes; plugins report seconds.
      {"age", vkMetric, "s", "", "", 0, 60}}},
    {"TEST-FileCRC", 1, 1, {{"crc", vkNumber, "", "", "", 0, 1}}},
    {"TEST-FileCompare", 1, 1, {{"result", vkNumber, "", "", "", 0, 1}}},
    {"TEST-ExternalPrg", 1, 1, {{"exit status", vkNumber, "", "", "", 0, 1}}},
    {"ACT-ExternalCmd", 1, 1, {{"exit status", vkNumber, "", "", "", 0, 1}}},
    // The agent measures milliseconds; plugins report seconds.
    {"TEST-TCP",
     1,
     2,
     {{"time", vkMetric, "s", "0", "", 0, 0.001}, {"answer", vkText, "", "", "", 0, 1}}},
    {"TEST-UDP",
     1,
     2,
     {{"time", vkMetric, "s", "0", "", 0, 0.001}, {"answer", vkText, "", "", "", 0, 1}}},
    {"TEST-TextLog",
     1,
     2,
     {{"match", vkNumber, "", "", "", 0, 1}, {"line", vkText, "", "", "", 0, 1}}},
    {"TEST-TextLog2",
     1,
     2,
     {{"match", vkNumber, "", "", "", 0, 1}, {"line", vkText, "", "", "", 0, 1}}},
    {"TEST-ShellScript",
     0,
     2,
     {{"result", vkText, "", "", "", 0, 1}, {"output", vkText, "", "", "", 0, 1}}},
};

// 301 replies that tell of the agent's settings, not of the host: UNKNOWN, as a disabled test.
const char* const SETTINGS_FAULTS[] = {"script is not speified", "script is not specified",
                                       "script doesn't exist"};

const TCommandSpec* FindCommand(const String& command) {
    for (const TCommandSpec& c : COMMANDS)
        if (command == c.command) return &c;
    return nullptr;
}

String Trimmed(const String& s) {
    String t = s;
    t.Trim();
    return t;
}

// A number as the performance data wants it: no blanks, no trailing zeros of a fraction.
String CleanNumber(const String& text) {
    String t = Trimmed(text);
    // Without a point the zeros belong to the number: "100" stays, while "1.500" becomes "1.5" and
    // "2.000" becomes "2".
    if (t.Pos('.') > 0) {
        int n = t.Length();
        while (n > 1 && t[n] == '0') n--;
        if (t[n] == '.') n--;
        t.SetLength(n);
    }
    return t;
}

String FormatScaled(double value, double scale, const String& text) {
    // An unscaled number keeps the digits of the reply, so a large byte count is not rounded on
    // its way through a double. With scale 0.001 a reply of 1234 arrives as 1.234, is printed as
    // "1.234000" and ends as "1.234".
    if (scale == 1) return CleanNumber(text);
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", value);
    return CleanNumber(String(buf));
}

// Labels with blanks, quotes or '=' are quoted, a quote inside doubled.
String Label(const String& name) {
    // The bar and control characters are replaced before the test for quoting, so a tab that has
    // become a space still causes quotes. "disk free" gives 'disk free' in single quotes.
    String shown = PluginShown(name);
    int plain = 1;
    for (int i = 1; i <= shown.Length(); i++)
        if (shown[i] == ' ' || shown[i] == '\'' || shown[i] == '=') plain = 0;
    if (plain) return shown;
    String label = "'";
    for (int i = 1; i <= shown.Length(); i++) {
        if (shown[i] == '\'') label += '\'';
        label += shown[i];
    }
    label += '\'';
    return label;
}

// A text value for the summary: decoded, shown, cut.
String ShortText(const String& text) {
    // Decoding comes first because it can bring out line breaks and bars for PluginShown to
    // replace; trimming comes last to remove the spaces this leaves at the ends.
    String t = Trimmed(PluginShown(zibDecodeStrings(text)));
    if (t.Length() > TEXT_MAX) {
        // The three dots count towards the limit, so a cut text is exactly TEXT_MAX bytes long.
        t.SetLength(TEXT_MAX - 3);
        t += "...";
    }
    return t;
}

// DDMMYYYYhhmmss as YYYY-MM-DD hh:mm:ss; anything else as it came.
String ShownDate(const String& text) {
    String t = Trimmed(text);
    if (t.Length() != 14 || !isdecimalnum(t.Data(), 14)) return ShortText(t);
    // The fields are not separated in the text: the day stands at 0, the month at 2, the year at 4
    // and the time from 8. The precision in each %s stops it at the end of its field.
    const char* d = t.Data();
    char buf[24];
    snprintf(buf, sizeof buf, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s", d + 4, d + 2, d, d + 8, d + 10,
             d + 12);
    return String(buf);
}

void AddPart(String& summary, const String& part) {
    // Skipping empty parts keeps stray commas out of the summary.
    if (part.Length() == 0) return;
    if (summary.Length() > 0) summary += ", ";
    summary += part;
}

void AddPerf(String& perf, const String& item) {
    // A space separates the items, which is why Label quotes a name with a blank in it.
    if (perf.Length() > 0) perf += ' ';
    perf += item;
}

int Thresholds(const TPluginCheck& check) { return check.warning.given || check.critical.given; }

// The judged value is missing or not a number: UNKNOWN, saying which.
int NotJudged(int index, int lineCount, String& line) {
    char buf[80];
    // lineCount includes the status code line, so a reply of two lines has only value 1 and index
    // 2 is missing.
    if (index >= lineCount) snprintf(buf, sizeof buf, "the reply has no value %d", index);
    else snprintf(buf, sizeof buf, "value %d of the reply is not a number", index);
    return PluginLine(psUnknown, buf, "", line);
}

int Failure(const TPluginCheck& check, const std::vector<String>& lines, String& line) {
    String code = Trimmed(lines[0]);
    String message;
    for (size_t i = 1; i < lines.size(); i++) AddPart(message, ShortText(lines[i]));
    int isNet = check.command == "TEST-TCP" || check.command == "TEST-UDP";
    // A 301 from a network test with no text would leave a bare code in the summary, so the reason
    // is supplied here.
    if (code == "301" && isNet && (lines.size() < 2 || Trimmed(lines[1]).Length() == 0))
        message = "the peer closed the connection without answering";
    // The host could not do it: an alert. Refusals, bad requests, settings faults and
    // anything unknown say nothing about the host: UNKNOWN.
    int state = code == "301" || code == "300" ? psCritical : psUnknown;
    for (const char* fault : SETTINGS_FAULTS)
        if (message.Pos(fault) > 0) state = psUnknown;
    String summary = code;
    if (message.Length() > 0) summary += String(" ") + message;
    return PluginLine(state, summary, "", line);
}

// The thresholds given in percent as ranges of the reply's units, in the check and its texts.
// 0 with line set when the reply has no whole they could be a share of.
int ResolvePercent(TPluginCheck& check, const TCommandSpec& spec, const std::vector<String>& lines,
                   String& line) {
    if (!check.warning.percent && !check.critical.percent) return 1;
    double whole = 100;
    if (spec.percentOf == PERCENT_NONE) {
        PluginLine(psUnknown, String("thresholds in percent do not serve ") + spec.command, "",
                   line);
        return 0;
    }
    if (spec.percentOf > 0) {
        String t = spec.percentOf < (int)lines.size() ? Trimmed(lines[spec.percentOf]) : String();
        if (!ParsePluginNumber(t.Data(), t.Length(), whole)) {
            PluginLine(psUnknown, "the reply has no size to take a percentage of", "", line);
            return 0;
        }
    }
    int freeSpace = spec.percentOf > 0;
    if (check.warning.percent) {
        check.warning = PluginRangeOfWhole(check.warning, whole, freeSpace);
        check.warningText = PluginRangeText(check.warning);
    }
    if (check.critical.percent) {
        check.critical = PluginRangeOfWhole(check.critical, whole, freeSpace);
        check.criticalText = PluginRangeText(check.critical);
    }
    return 1;
}

// A reply of a command of the table.
int KnownStatus(const TPluginCheck& given, const TCommandSpec& spec,
                const std::vector<String>& lines, String& line) {
    TPluginCheck check = given;
    if (!ResolvePercent(check, spec, lines, line)) return psUnknown;
    int judged = check.valueIndex > 0 ? check.valueIndex : spec.checked;
    int lineCount = (int)lines.size();
    if (Thresholds(check) && judged == 0)
        return PluginLine(psUnknown, "this reply has no value to check", "", line);
    double value = 0;
    int haveValue = 0;
    String summary, perf;
    for (int i = 1; i < lineCount; i++) {
        const TValueSpec* v = i <= spec.count ? &spec.values[i - 1] : nullptr;
        String t = Trimmed(lines[i]);
        double number = 0;
        int numeric = ParsePluginNumber(t.Data(), t.Length(), number);
        double scale = v ? v->scale : 1;
        if (i == judged && numeric) {
            value = number * scale;
            haveValue = 1;
        }
        if (!v) continue;
        if (v->kind == vkText) {
            String shown = ShortText(t);
            if (shown.Length() > 0) AddPart(summary, String(v->label) + " " + shown);
        } else if (v->kind == vkDate) {
            AddPart(summary, String(v->label) + " " + ShownDate(t));
        } else if (v->kind != vkHidden && numeric) {
            String shown = FormatScaled(number * scale, scale, t);
            AddPart(summary, String(v->label) + " " + shown + v->unit);
            if (v->kind == vkMetric) {
                String max = v->max;
                if (v->maxLine > 0 && v->maxLine < lineCount) max = CleanNumber(lines[v->maxLine]);
                max.SetZero();
                AddPerf(perf, PluginPerfItem(Label(v->label).SetZero().Data(), shown, v->unit,
                                             check, i == judged, v->min, max.Data()));
            }
        }
    }
    if (judged > 0 && (Thresholds(check) || check.valueIndex > 0) && !haveValue)
        return NotJudged(judged, lineCount, line);
    if (summary.Length() == 0) summary = "no values";
    return PluginLine(haveValue ? PluginJudge(check, value) : psOk, summary, perf, line);
}

// "GetInfo": a short decoded line, and the connection counters as the only metrics.
int InfoStatus(const TPluginCheck& check, const std::vector<String>& lines, String& line) {
    int lineCount = (int)lines.size();
    // Returns the trimmed text after name= from the first line that begins so, or an empty string.
    // The line's index goes to at, which is not touched when nothing is found, so callers set it
    // to 0 beforehand.
    auto field = [&](const char* name, int* at) -> String {
        int n = (int)strlen(name);
        for (int i = 1; i < lineCount; i++) {
            // The line must be longer than the name so that position n + 1 exists. For
            // "HostName=abc" n is 8, the sign stands at 9 and three bytes are copied from 10.
            if (lines[i].Length() > n && memcmp(lines[i].Data(), name, (size_t)n) == 0 &&
                lines[i][n + 1] == '=') {
                if (at) *at = i;
                return Trimmed(lines[i].Copy(n + 2, lines[i].Length() - n - 1));
            }
        }
        return String();
    };
    int activeLine = 0;
    String active = field("ActiveConnections", &activeLine);
    int judged = check.valueIndex > 0 ? check.valueIndex : activeLine;
    double value = 0;
    int haveValue = 0;
    // The chosen line may lie beyond the reply, and judged is 0 when there is no ActiveConnections
    // line; both leave haveValue at 0.
    if (judged > 0 && judged < lineCount) {
        String t = lines[judged];
        int eq = t.Pos('=');
        // A line chosen by number is judged by what follows its first equals sign, or as a whole
        // if it has none.
        if (eq > 0) t = t.Copy(eq + 1, t.Length() - eq);
        t.Trim();
        haveValue = ParsePluginNumber(t.Data(), t.Length(), value);
    }
    if ((Thresholds(check) || check.valueIndex > 0) && !haveValue)
        return NotJudged(judged, lineCount, line);

    String summary = ShortText(field("AgentName", nullptr));
    String version = field("AgentVersion", nullptr);
    if (version.Length() > 0) summary += String(" ") + ShortText(version);
    String host = field("HostName", nullptr);
    if (host.Length() > 0) summary += String(" on ") + ShortText(host);
    String os = field("RunningOS", nullptr);
    if (os.Length() > 0) summary += String(" (") + ShortText(os) + ")";
    if (active.Length() > 0) AddPart(summary, String("connections ") + ShortText(active));
    String enabled = field("Enabled tests", nullptr);
    int on = 0;
    // Each character stands for one test and "1" means enabled: "1101" is shown as "tests enabled
    // 3 of 4".
    for (int i = 1; i <= enabled.Length(); i++) on += enabled[i] == '1';
    if (enabled.Length() > 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "tests enabled %d of %d", on, enabled.Length());
        AddPart(summary, buf);
    }
    String comment = field("Comment", nullptr);
    if (comment.Length() > 0) AddPart(summary, String("comment ") + ShortText(comment));

    String perf;
    // The unit "c" marks a running total in plugin output, so opened and failed are read as
    // counters and active as a plain number.
    struct {
        const char* name;
        const char* label;
        const char* unit;
    } const counters[] = {{"ActiveConnections", "active", ""},
                          {"OpenedConnections", "opened", "c"},
                          {"FailedConnections", "failed", "c"}};
    for (const auto& c : counters) {
        int at = 0;
        String v = field(c.name, &at);
        double d;
        // A counter that is missing or not numeric is left out rather than reported as 0.
        if (at == 0 || !ParsePluginNumber(v.Data(), v.Length(), d)) continue;
        AddPerf(perf,
                PluginPerfItem(c.label, CleanNumber(v), c.unit, check, at == judged, "0", ""));
    }
    return PluginLine(haveValue ? PluginJudge(check, value) : psOk, summary, perf, line);
}

// "GetProcessesList": the list is one encoded text; its lines are counted.
int ProcessListStatus(const TPluginCheck& check, const std::vector<String>& lines, String& line) {
    // The count is the only value here. Passing 1 as the line count makes NotJudged say that the
    // value is missing, not that it is no number.
    if (check.valueIndex > 1) return NotJudged(check.valueIndex, 1, line);
    String list = lines.size() > 1 ? zibDecodeStrings(lines[1]) : String();
    // inLine is set by the first character of a line that is not blank, so empty lines and the two
    // bytes of a CR LF pair add nothing: "a", an empty line and "b" count as 2.
    int count = 0, inLine = 0;
    for (int i = 1; i <= list.Length(); i++) {
        char c = list[i];
        if (c == '\r' || c == '\n') {
            inLine = 0;
        } else if (!inLine && c != ' ' && c != '\t') {
            inLine = 1;
            count++;
        }
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%d", count);
    String summary = String(buf) + " processes";
    String perf = PluginPerfItem("procs", buf, "", check, 1, "0", "");
    return PluginLine(PluginJudge(check, count), summary, perf, line);
}

// Any other reply: every numeric value line, a number or name=number, as it came.
int GenericStatus(const TPluginCheck& check, const std::vector<String>& lines, String& line) {
    String message;
    // These lines are only trimmed, not decoded or cut one by one; PluginLine limits the whole
    // text.
    for (size_t i = 1; i < lines.size(); i++) AddPart(message, Trimmed(lines[i]));
    int checked = 0;
    double value = 0;
    String perf;
    for (size_t i = 1; i < lines.size(); i++) {
        String t = Trimmed(lines[i]);
        int eq = t.Pos('=');
        String name;
        if (eq > 0) {
            // "load=5" is split at the first equals sign into the label load and the value 5. With
            // nothing before the sign the name is empty and is made up below.
            name = Trimmed(t.Copy(1, eq - 1));
            t = Trimmed(t.Copy(eq + 1, t.Length() - eq));
        }
        double v;
        if (!ParsePluginNumber(t.Data(), t.Length(), v)) continue;
        if (name.Length() == 0) {
            char buf[24];
            // The number is the line's index in the reply, the same one that a check uses to
            // choose a value, so "value2" can be chosen as 2.
            snprintf(buf, sizeof buf, "value%d", (int)i);
            name = buf;
        }
        // One line at most is judged: the one the check chose or, without a choice, the first that
        // is numeric. Only that item carries the thresholds.
        int isChecked = !checked && (check.valueIndex == 0 || check.valueIndex == (int)i);
        if (isChecked) {
            checked = (int)i;
            value = v;
        }
        AddPerf(perf,
                PluginPerfItem(Label(name).SetZero().Data(), t, "", check, isChecked, "", ""));
    }
    if (message.Length() == 0) message = "no values";
    if (check.valueIndex > 0 && !checked)
        return NotJudged(check.valueIndex, (int)lines.size(), line);
    if (Thresholds(check) && !checked)
        return PluginLine(psUnknown, "no numeric value in the reply", "", line);
    // If no line was checked, value is still 0, but this point is then reached only when neither
    // threshold is given.
    return PluginLine(PluginJudge(check, value), message, perf, line);
}

}  // namespace

std::vector<String> PluginReplyLines(const String& reply) {
    std::vector<String> lines;
    int n = reply.Length();
    int start = 1;
    while (start <= n) {
        int end = start;
        while (end <= n && reply[end] != '\n') end++;
        String line = reply.Copy(start, end - start);
        if (line.Length() > 0 && line[line.Length()] == '\r') line.SetLength(line.Length() - 1);
        // Empty lines are kept, because values are found by their position. Only a last piece
        // without a newline that held nothing but a carriage return is dropped.
        if (!(end > n && line.Length() == 0)) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

String PluginShown(const String& text) {
    String out;
    for (int i = 1; i <= text.Length(); i++) {
        char c = text[i];
        // The bar separates the text from the performance data, so one inside the text would cut
        // it short.
        if (c == '|') c = '/';
        // The cast matters where char is signed: without it bytes from 128 up would be negative
        // and be taken for controls.
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
        out += c;
    }
    return out;
}

int PluginLine(int state, const String& text, const String& perf, String& line) {
    line = "ZIB ";
    line += STATE_NAMES[state];
    line += " - ";
    String shown = PluginShown(text);
    // Only the summary is cut. The performance data is added whole, since a cut could leave half
    // an item, and it is not filtered here, so callers must clean their labels first.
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

int PluginUnknown(const String& why, String& line) { return PluginLine(psUnknown, why, "", line); }

int PluginJudge(const TPluginCheck& check, double value) {
    // Critical is tested first, so a value that alerts in both ranges is CRITICAL.
    if (RangeAlerts(check.critical, value)) return psCritical;
    if (RangeAlerts(check.warning, value)) return psWarning;
    return psOk;
}

String PluginPerfItem(const char* label, const String& value, const char* unit,
                      const TPluginCheck& check, int withRanges, const char* min, const char* max) {
    String fields[4];
    if (withRanges) {
        fields[0] = check.warningText;
        fields[1] = check.criticalText;
    }
    fields[2] = min;
    fields[3] = max;
    // The fields are known by position, so an empty one is dropped only at the end. Ranges 80 and
    // 90 give cpu=12%;80;90;0;100, while a count with no ranges and no maximum gives procs=7;;;0.
    int used = 4;
    while (used > 0 && fields[used - 1].Length() == 0) used--;
    String item = String(label) + "=" + value + unit;
    for (int i = 0; i < used; i++) item += String(";") + fields[i];
    return item;
}

int PluginTakesPercent(const char* command) {
    const TCommandSpec* spec = FindCommand(String(command));
    return spec && spec->percentOf != PERCENT_NONE;
}

int PluginStatus(const TPluginCheck& check, const String& reply, String& line) {
    std::vector<String> lines = PluginReplyLines(reply);
    // The functions below read lines[0] without a test and rely on this check.
    if (lines.empty()) return PluginUnknown("empty reply", line);
    if (Trimmed(lines[0]) != "200") return Failure(check, lines, line);
    if (check.command == "GetInfo") return InfoStatus(check, lines, line);
    if (check.command == "GetProcessesList") return ProcessListStatus(check, lines, line);
    const TCommandSpec* spec = FindCommand(check.command);
    if (spec) return KnownStatus(check, *spec, lines, line);
    return GenericStatus(check, lines, line);
}
