// Text-log checks for a caller that keeps no state (a plugin run by Nagios): the scan state the
// agent hands back is kept in a small file between runs, and each run counts every new match.
#ifndef ZIB_TOOLS_TEXTLOG_STATE_H
#define ZIB_TOOLS_TEXTLOG_STATE_H

#include <functional>
#include <vector>

#include "util/qdstring.h"

// The scan state of one watched log, as the requests carry it.
struct TLogState {
    String file;          // the request's file parameter the state belongs to
    double position = 0;  // resume position
    double size = 0;      // recorded size (0: none yet, the next scan is a first contact)
    double time = 0;      // recorded modification time
    // A check of the file was made: a size of 0 is then an empty file (one emptied by
    // copytruncate, say), whose next lines are news, not a first contact.
    int watched = 0;
};

// Most requests of one run: a burst of new matches is counted up to this many, the rest are
// counted by the next run.
const int TEXTLOG_MAX_ROUNDS = 1000;

// The parameter line (0-based in params) of the resume position for "TEST-TextLog" or
// "TEST-TextLog2"; -1 for any other command. The recorded size and time follow it.
int TextLogStateParam(const char* command);

// The state file may stand in a folder others can write to (/tmp): no name there is opened
// through a symbolic link, waited on (a FIFO) or taken from another user.

// Reads the state file. 1 with the state; 0 when the file does not exist (first contact);
// -1 with error set when it exists but cannot be read, is not a regular file of the caller
// or is not a state file.
int ReadLogState(const char* path, TLogState& state, String& error);

// Replaces the state file by a new one in one step (a new file of a random name beside it,
// renamed). 1, or 0 with error set.
int WriteLogState(const char* path, const TLogState& state, String& error);

// Holds the lock of one state file (path + ".lock") for its lifetime, so that two runs of the
// same check do not both count the same matches.
class TLogStateLock {
public:
    TLogStateLock() = default;
    ~TLogStateLock();
    TLogStateLock(const TLogStateLock&) = delete;
    TLogStateLock& operator=(const TLogStateLock&) = delete;
    // Waits for the lock until deadlineMs of the monotonic clock (0: no bound). 1, or 0 with
    // error set, also when the lock file is not a regular file of the caller.
    int Acquire(const char* statePath, long long deadlineMs, String& error);

private:
    int fd = -1;
};

// What one run found.
struct TLogRun {
    int firstContact = 0;  // the state file was absent or belonged to another file, or the
                           // file was never checked
    int matches = 0;       // new matching lines
    int more = 0;          // the bound of requests was reached with matches still waiting
    String lastLine;       // the last matched line, decoded
    String failure;        // a reply that is no "200" (the state is then left as it was)
};

// Sends the request (command and params, the state parameters filled from state) as often as
// the "more" flag asks, through query (returns the agent's reply text, or 0 with error set),
// and updates state. 1 when the replies were read (run.failure holds a refusal), or when a
// later request got no reply (run.more set: what was counted stands); 0 with error set when
// the first request got no reply or a reply was malformed.
int RunLogCheck(
    const char* command, std::vector<String> params, TLogState& state, TLogRun& run,
    const std::function<int(const String& request, String& reply, String& error)>& query,
    String& error);

#endif
