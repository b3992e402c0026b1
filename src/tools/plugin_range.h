// Threshold ranges in the syntax of the Nagios family of monitoring plugins:
//
//   10      alert when the value is below 0 or above 10
//   10:     alert below 10
//   ~:10    alert above 10 (~ is minus infinity)
//   10:20   alert below 10 or above 20
//   @10:20  alert from 10 to 20, both included (@ turns any range inside out)
//
// A start left out before ':' is 0; an end left out after ':' is infinity. Numbers may end in
// '%' (all of them, then): a share of a whole that only the reply tells, see
// PluginRangeOfWhole.
#ifndef ZIB_TOOLS_PLUGIN_RANGE_H
#define ZIB_TOOLS_PLUGIN_RANGE_H

#include "util/qdstring.h"

struct TPluginRange {
    int given = 0;    // 0: no range, never alerts
    int inside = 0;   // 1: '@', alert inside [start, end]
    int noStart = 0;  // 1: the start is minus infinity
    int noEnd = 0;    // 1: the end is infinity
    double start = 0;
    double end = 0;
    int percent = 0;  // 1: start and end are percentages
    int bare = 0;     // 1: given as one number, the end
};

// Parses text into range. 0 with error set when the text is not a range or its start lies
// above its end.
int ParsePluginRange(const char* text, TPluginRange& range, String& error);

// A range in percent as the same range of whole's units. freeSpace: a bare "N%" alerts when
// less than N% is left, as free-space plugins take it, not above N%.
TPluginRange PluginRangeOfWhole(const TPluginRange& range, double whole, int freeSpace);

// The range as its text, numbers with at most six decimals.
String PluginRangeText(const TPluginRange& range);

// 1 when value lies where the range alerts.
int RangeAlerts(const TPluginRange& range, double value);

// Strict decimal number: optional sign, digits, optional fraction ("-1", "2.5", "+.5"); the
// whole of text[0..n) must be the number. 1 and the value in out, else 0.
int ParsePluginNumber(const char* text, int n, double& out);

#endif
