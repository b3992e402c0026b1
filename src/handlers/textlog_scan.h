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

// One scan with matchers the caller compiled (second may be null). Returns -1 with error
// set, 0 when no line matched, else the match value of the reported line: the position
// before that line plus the matcher's value for it. filterKind is 1 when the reported line
// matched first, 0 when it matched second or nothing matched. The state numbers are
// updated in place; fileSize becomes the size the scan saw.
double ScanTextLog(const char* path, double& position, double& lastSize, double& lastTime,
                   TLineMatcher& first, TLineMatcher* second, int scanAll, int& filterKind,
                   String& matchedLine, String& error, double& fileSize);

// The same with the search text compiled for this one scan.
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
