// zib-query as a plugin of the Nagios family of servers: one status line and an exit code
// (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN) from an agent's reply.
#ifndef ZIB_TOOLS_PLUGIN_H
#define ZIB_TOOLS_PLUGIN_H

#include "tools/plugin_range.h"
#include "util/qdstring.h"

enum TPluginState { psOk = 0, psWarning = 1, psCritical = 2, psUnknown = 3 };

struct TPluginCheck {
    TPluginRange warning;
    TPluginRange critical;
    String warningText;   // the ranges as given, repeated in the performance data
    String criticalText;
    int valueIndex = 0;   // value line checked (1 = the line after the result); 0: first numeric
};

// The status line ("ZIB OK - ..." with performance data after '|') for a reply text, without
// a line end. Returns the state, which is the exit code.
int PluginStatus(const TPluginCheck& check, const String& reply, String& line);

// The status line when something other than the agent's reply decides: UNKNOWN and why.
int PluginUnknown(const String& why, String& line);

#endif
