// The external command runner: splits a command line itself, starts the executable directly
// (no shell in between) with its standard streams on files, optionally in another working
// directory, waits for it with a time limit and reports its exit status or a short error text.
//
// The child starts in a session of its own, with default signal dispositions, an empty signal
// mask and no descriptor of the agent besides its standard streams. Between the creation of the
// child and the start of the command only async-signal-safe calls are made: everything the
// child needs (arguments, the PATH candidates, the streams) is prepared before the fork. The
// child tells an exec failure and its error number through a close-on-exec pipe, so a command
// that itself exits with 255 is reported as such.
//
// Several threads may run commands at once; each call waits only for its own child.
#ifndef ZIB_UTIL_RUNNER_H
#define ZIB_UTIL_RUNNER_H

#include <sys/types.h>

#include "util/qdstring.h"

// A command line split the runner's way: at most RUNNER_MAX_ARGS arguments whose texts, each
// with its NUL, share one area of RUNNER_AREA_SIZE bytes.
//   - Only the space separates; a tab after a separator begins the next argument.
//   - An argument beginning with ' or " runs to the next same quote (or the end of the line);
//     the quotes go and nothing inside is interpreted. The byte after the closing quote is
//     skipped.
//   - Any other argument runs to the next space or tab, which is consumed.
//   - Splitting stops after RUNNER_MAX_ARGS arguments or at the first argument that would not
//     fit into the area; the rest of the line is dropped.
const int RUNNER_MAX_ARGS = 23;
const int RUNNER_AREA_SIZE = 1024;

class TCommandArgs {
public:
    TCommandArgs();
    explicit TCommandArgs(const char* commandLine) : TCommandArgs() { Split(commandLine); }
    TCommandArgs(const TCommandArgs&) = delete;
    TCommandArgs& operator=(const TCommandArgs&) = delete;

    // Replaces the arguments by those of commandLine (null reads as empty); returns Count().
    int Split(const char* commandLine);
    int Count() const { return count_; }
    // Null-terminated vector of Count() arguments.
    const char* const* Argv() const { return argv_; }
    // 1 when the first argument was dropped because it alone does not fit into the area.
    int FirstTooLong() const { return firstTooLong_; }

private:
    char area_[RUNNER_AREA_SIZE];
    const char* argv_[RUNNER_MAX_ARGS + 1];
    int count_;
    int firstTooLong_;
};

// The descriptors a child gets as 0, 1, 2 and 3. -1 for 0-2 means "/dev/null"; -1 for 3 leaves
// descriptor 3 closed. The same descriptor may be given for several (they then share one
// offset, so output and error lines keep their order in one file). The caller keeps ownership.
struct TChildStreams {
    int fd[4] = {-1, -1, -1, -1};
};

// Runs argv (argv[0] searched along PATH as execvp does; a file that is no executable image is
// run by /bin/sh) and waits as timeout says, in milliseconds:
//   -1  waits at most one second: a command still running then is left running (exitCode 0,
//       result 1) and reaped when it ends;
//    0  waits without limit;
//   >0  kills the command (its process group) when it runs longer;
//   other negative values kill it at once.
// workDir, when not null, becomes the child's working directory; a directory that cannot be
// entered fails the call and starts nothing.
// Result 1: started and, when waited for, ended with an exit status (exitCode, 0-255). Result 0:
// error holds "fork error", "exec error: <system text>" ("exec error" with timeout -1),
// "working directory error: <system text>", "abnormal termination" (ended by a signal, the
// time limit's kill included) or "cannot terminate process". error is emptied first.
// outcome, when not null, names what became of the run beside the text, so that a caller
// decides on it and never on the wording.
enum TRunOutcome {
    roExited,         // result 1: ended with an exit status (exitCode)
    roLeftRunning,    // result 1: timeout -1 and still running; reaped when it ends
    roNotStarted,     // "fork error", "cannot open ...": nothing was started
    roExecFailed,     // "exec error...": the command could not be started
    roWorkDirFailed,  // "working directory error: ..."
    roAbnormalEnd,    // "abnormal termination": ended by a signal (the time limit's kill too)
    roCannotKill      // "cannot terminate process": outlived its time and could not be killed
};

int RunCommand(const char* const* argv, const char* workDir, const TChildStreams& streams,
               int timeout, int& exitCode, String& error, TRunOutcome* outcome = nullptr);

// RunCommand with the arguments of commandLine split as TCommandArgs does.
int RunCommandLine(const char* commandLine, const char* workDir, const TChildStreams& streams,
                   int timeout, int& exitCode, String& error, TRunOutcome* outcome = nullptr);

// RunCommandLine with the standard streams on files: inPath opened for reading, outPath and
// errPath for writing (created or truncated, owner-only permissions when created); null means
// "/dev/null". The same path for output and error is opened once. A file that cannot be opened
// fails the call with "cannot open <path>: <system text>".
int SystemEx2(const char* commandLine, const char* workDir, const char* inPath, const char* outPath,
              const char* errPath, int timeout, int& exitCode, String& error,
              TRunOutcome* outcome = nullptr);

// SystemEx2 with all three streams on "/dev/null".
int SystemEx(const char* commandLine, const char* workDir, int timeout, int& exitCode,
             String& error, TRunOutcome* outcome = nullptr);

// Children across a restart of the process image: the new image inherits the children the
// old one started and must reap them, since nobody else will.
//
// The pids of this process's children that are not yet reaped: those being waited for, those
// a watcher will reap, and the orphans below. Up to max into out; returns how many.
int RunnerChildren(pid_t* out, int max);
// Takes pid, a child this image did not start, as an orphan to reap.
void RunnerAdoptChild(pid_t pid);
// Reaps, without blocking, every orphan that has ended (and forgets those that are no child
// of ours). Returns how many were reaped.
int RunnerReapOrphans();
// Orphans not yet reaped.
int RunnerOrphanCount();

#endif
