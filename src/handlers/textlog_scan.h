// The text-log scanners: read the lines a growing file gained since the previous check and
// report the first (or the last) that matches.
//
// The scan state lives with the monitoring server and travels in each request and reply:
// the resume position, the size and modification time recorded after the last complete
// scan (0: none yet), and, in replies, the size the scan saw. A line is a run of bytes up
// to CR or LF; break bytes met while a line is still empty are skipped and count towards
// the next line's length; a last line without its break is left for the next check.
//
// Positions are 64-bit, and a line of any length is matched while it streams past, so a
// scan holds a bounded amount of memory whatever the file holds.
#ifndef ZIB_HANDLERS_TEXTLOG_SCAN_H
#define ZIB_HANDLERS_TEXTLOG_SCAN_H

#include "textlog/logmatch.h"
#include "util/qdstring.h"

// One line filter of "TEST-TextLog2".
struct TTextLogFilter {
    String Text;           // search string or expression, decoded
    int IsExpression = 0;  // 1: Text is an expression of the log language
    int CaseSensitive = 0;
    int WholeWord = 0;
};

// A matched line is reported with at most this many of its bytes.
const int TEXTLOG_SHOWN_BYTES = 1024;

// The scan state the server carries between checks, and what a scan found out.
struct TScanState {
    double position = 0;  // where the next scan starts reading
    double lastSize = 0;  // the size after the last complete scan; 0: no state yet
    double lastTime = 0;  // the modification time recorded with it; 0: none
    double fileSize = 0;  // set by a scan: the size it saw
    int filterKind = 0;   // set by a scan: 1 when the reported line matched the first filter
};

// The filters of one check, compiled once for all its scans: the first, and the second when
// one is given. An expression with an error matches no line and says nothing.
class TScanFilters {
public:
    TScanFilters(const TTextLogFilter& first, const TTextLogFilter* second);
    TScanFilters(const TScanFilters&) = delete;
    TScanFilters& operator=(const TScanFilters&) = delete;

    TLineMatcher& First() { return first_; }
    TLineMatcher* Second() { return useSecond_ ? &second_ : nullptr; }

private:
    TLineMatcher first_, second_;
    int useSecond_;
};

// One scan from the state's position. Returns -1 with error set, 0 when no line matched,
// else the match value of the reported line: the position before that line plus the
// matcher's value for it. The state is updated in place, its fileSize and filterKind set.
double ScanTextLog(const char* path, TScanState& state, TScanFilters& filters, int scanAll,
                   String& matchedLine, String& error);

// One scan with the search text compiled for it, the state given field by field.
double CheckFileForExpression(const char* path, const String& expression, double& position,
                              double& lastSize, double& lastTime, int useExpression, int scanAll,
                              int caseSensitive, int wholeWord, String& matchedLine, String& error,
                              double& fileSize);
double CheckFileForExpression2(const char* path, double& position, double& lastSize,
                               double& lastTime, const TTextLogFilter& first,
                               const TTextLogFilter& second, int useSecond, int scanAll,
                               int& filterKind, String& matchedLine, String& error,
                               double& fileSize);

#endif
