// zib-query as a plugin of the Nagios family of servers: one status line and an exit code
// (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN) from an agent's reply.
#ifndef ZIB_TOOLS_PLUGIN_H
#define ZIB_TOOLS_PLUGIN_H

#include <vector>

#include "tools/plugin_range.h"
#include "util/qdstring.h"

enum TPluginState { psOk = 0, psWarning = 1, psCritical = 2, psUnknown = 3 };

struct TPluginCheck {
    TPluginRange warning;
    TPluginRange critical;
    String warningText;  // the ranges as given, repeated in the performance data
    String criticalText;
    int valueIndex = 0;  // value line checked (1 = the line after the result); 0: the command's own
    String command;      // the request's command: it decides the labels, units and checked value
};

// The status line ("ZIB OK - ..." with performance data after '|') for a reply text, without
// a line end. Returns the state, which is the exit code.
int PluginStatus(const TPluginCheck& check, const String& reply, String& line);

// 1 when thresholds in percent serve the command (TEST-UNC: of the file system's size).
int PluginTakesPercent(const char* command);

// The status line when something other than the agent's reply decides: UNKNOWN and why.
int PluginUnknown(const String& why, String& line);

// A status line of the given state with text and performance data (either may be empty).
int PluginLine(int state, const String& text, const String& perf, String& line);

// The state the thresholds give a value: CRITICAL first, then WARNING, else OK.
int PluginJudge(const TPluginCheck& check, double value);

// One performance data item: label=value[unit];warn;crit;min;max, the ranges of check only
// when withRanges is set, trailing empty fields left out.
String PluginPerfItem(const char* label, const String& value, const char* unit,
                      const TPluginCheck& check, int withRanges, const char* min, const char* max);

// The reply's lines without their line ends; the CR end marker after the last LF is no line.
std::vector<String> PluginReplyLines(const String& reply);

// Text for the status line: the string encoding's escapes decoded, line breaks and control
// bytes as blanks, '|' as '/', so that it can neither end the line nor start the data.
String PluginShown(const String& text);

#endif
