// Script and process tests: an external program's exit status, an action command in a working
// directory, a shell script sent with the request, and the helper scripts that count processes,
// list them and read the CPU usage.
//
// Commands start through the runner (util/runner.h), never through a shell that would read the
// request's texts as shell syntax: a process name reaches the count script as one argument
// whatever it holds. Temporary files live in the folder of the request's settings snapshot,
// are created exclusively with owner-only permissions and are removed on every path.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"
#include "util/fd.h"
#include "util/fileutils.h"
#include "util/platform.h"
#include "util/runner.h"
#include "util/tempfile.h"

namespace {

const char* const NO_COMMAND = "Command line to execute is not specified";
const char* const RESULT_MARK = "scriptres:";
// One read of a script's output: a longer line comes in several pieces.
const int PIECE_SIZE = 512;

// One helper script: the setting that names it and the messages of its test.
struct THelperTexts {
    String TZIBSettings::*script;
    const char* notSpecified;
    const char* missing;
};
const THelperTexts PROC_CNT = {&TZIBSettings::procCntScript, "ProcCnt script is not speified",
                               "ProcCnt script doesn't exist"};
const THelperTexts PROC_LIST = {&TZIBSettings::procListScript, "ProcList script is not speified",
                                "ProcList script doesn't exist"};
const THelperTexts CPU_USAGE = {&TZIBSettings::cpuUsageScript, "CPUUsage script is not speified",
                                "CPUUsage script doesn't exist"};

bool StartsWithMark(const String& s) {
    const int n = static_cast<int>(std::strlen(RESULT_MARK));
    if (s.Length() < n) return false;
    for (int i = 0; i < n; ++i)
        if (LoCase(s[i + 1]) != RESULT_MARK[i]) return false;
    return true;
}

// A reader over a file this request holds open, from its start; null when it cannot be had.
FILE* ReadFromStart(const TTempFile& file) {
    if (file.Fd() < 0 || lseek(file.Fd(), 0, SEEK_SET) != 0) return nullptr;
    int copy = dup(file.Fd());
    if (copy < 0) return nullptr;
    FILE* f = fdopen(copy, "r");
    if (f == nullptr) close(copy);
    return f;
}

// The leading decimal integer of the text, after white space, as scanf's "%d" reads it; a
// number beyond int fails instead of giving an undefined value.
int ReadInt(FILE* f, int& out) {
    int c;
    do {
        c = std::fgetc(f);
    } while (c != EOF && (c == ' ' || (c >= '\t' && c <= '\r')));
    int negative = 0;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(f);
    }
    long long v = 0;
    int digits = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(f), ++digits) {
        v = v * 10 + (c - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    if (digits == 0) return 0;
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return 0;
    out = static_cast<int>(v);
    return 1;
}

// The leading number of the text, after white space, as scanf's "%f" reads it (single
// precision); a value that is no finite number fails.
int ReadFloat(FILE* f, float& out) {
    int c;
    do {
        c = std::fgetc(f);
    } while (c != EOF && (c == ' ' || (c >= '\t' && c <= '\r')));
    char token[64];
    int n = 0;
    while (c != EOF && n < static_cast<int>(sizeof token) - 1 &&
           !(c == ' ' || (c >= '\t' && c <= '\r'))) {
        token[n++] = static_cast<char>(c);
        c = std::fgetc(f);
    }
    token[n] = '\0';
    char* end = nullptr;
    float v = std::strtof(token, &end);
    if (end == token || !std::isfinite(v)) return 0;
    out = v;
    return 1;
}

// Checks the helper script's setting: "301" with the handler's text when it is empty or names
// no existing regular file.
int HelperScript(const String& path, const THelperTexts& texts, ZIBReply& reply) {
    if (path.Length() == 0) {
        reply.Fail(ZIB_RESULT_CANNOT, texts.notSpecified);
        return 0;
    }
    if (!FileExists(path)) {
        reply.Fail(ZIB_RESULT_CANNOT, texts.missing);
        return 0;
    }
    return 1;
}

// Runs the helper script (with arg as its one argument when given) without a shell, with its
// descriptors 1, 2 and 3 on a new temporary file, and opens that file for reading. 0 with the
// failure reply made.
FILE* RunHelper(const TZIBSettings& s, const String& script, const String* arg, TTempFile& output,
                ZIBReply& reply) {
    if (output.Create(TempFolderFor(s.tmpDir), "tmpzib-", ".txt", 0) != tcCreated) {
        reply.Fail(ZIB_RESULT_CANNOT, "cannot get temp file");
        return nullptr;
    }
    // The file that was found is the one run: a bare name would be searched along PATH.
    String scriptPath = script.Pos('/') > 0 ? script : String("./") + script;
    String argText;
    scriptPath.SetZero();
    const char* argv[3] = {scriptPath.Data(), nullptr, nullptr};
    if (arg != nullptr) {
        argText = *arg;
        argText.SetZero();
        argv[1] = argText.Data();
    }
    TChildStreams streams;
    streams.fd[1] = streams.fd[2] = streams.fd[3] = output.Fd();
    int code = 0;
    String error;
    TRunOutcome outcome;
    // The script's exit status is not used; one that ended by a signal still left its output.
    if (!RunCommand(argv, nullptr, streams, 0, code, error, &outcome) && outcome != roAbnormalEnd) {
        reply.Fail(ZIB_RESULT_CANNOT, "Cannot execute script");
        return nullptr;
    }
    FILE* f = ReadFromStart(output);
    if (f == nullptr) reply.Fail(ZIB_RESULT_CANNOT, "Cannot get script results");
    return f;
}

// "200" and the exit status, or "301" and the runner's text.
void RunAndReply(const String& commandLine, const String* workDir, int timeout, ZIBReply& reply) {
    String line(commandLine), dir;
    line.SetZero();
    const char* wd = nullptr;
    if (workDir != nullptr && workDir->Length() > 0) {
        dir = *workDir;
        dir.SetZero();
        wd = dir.Data();
    }
    int code = 0;
    String error;
    if (SystemEx(line.Data(), wd, timeout, code, error)) {
        reply.SetResult(ZIB_RESULT_OK);
        reply.AddIntParam(code);
    } else {
        reply.Fail(ZIB_RESULT_CANNOT, error);
    }
}

}  // namespace

// Command line, an unused line, line 3 not read, time limit in ms (-1: leave running).
void ProcessTest_External(const PXRequest& params, ZIBReply& reply) {
    String commandLine = params.GetParam(1, 1);
    int timeout = 0;
    if (!ParamInt(params, 4, reply, timeout)) return;
    if (commandLine.Length() == 0) {
        reply.Fail(ZIB_RESULT_BAD_PARAM, NO_COMMAND);
        return;
    }
    RunAndReply(commandLine, nullptr, timeout, reply);
}

// Command line, working directory (empty: the agent's), a number not used, time limit in ms.
void ProcessAct_ExternalCmd(const PXRequest& params, ZIBReply& reply) {
    String commandLine = params.GetParam(1, 1);
    String workDir = params.GetParam(2, 1);
    int unused = 0, timeout = 0;
    if (!ParamInt(params, 3, reply, unused)) return;
    if (!ParamInt(params, 4, reply, timeout)) return;
    if (commandLine.Length() == 0) {
        reply.Fail(ZIB_RESULT_BAD_PARAM, NO_COMMAND);
        return;
    }
    RunAndReply(commandLine, &workDir, timeout, reply);
}

// Command template ("%script%", "%params%"), script text and its parameters (both encoded),
// time limit in seconds (0: none), number of output lines to return.
void ProcessTest_ShellScript(const PXRequest& params, ZIBReply& reply) {
    PZIBSettings s = ZIBSettings.Get();
    String commandTemplate = params.GetParam(1, 1);
    String script = zibDecodeStrings(params.GetParam(2, 1)).ReplaceAll("\r\n", "\n", 1);
    String scriptParams = zibDecodeStrings(params.GetParam(3, 1));
    int limit = zibDecodeInt(params.GetParam(4, 1));
    int wantLines = zibDecodeInt(params.GetParam(5, 1));

    TTempFile scriptFile;
    const TTempCreate made = scriptFile.Create(TempFolderFor(s->tmpDir), "tmp-", "", 1);
    if (made == tcNoName) {
        reply.Fail(ZIB_RESULT_CANNOT, "Cannot get temp file");
        return;
    }
    if (made == tcCreateFailed) {
        reply.Fail(ZIB_RESULT_CANNOT, "Cannot create temp file");
        return;
    }
    if (!scriptFile.WriteAll(script.Data(), script.Length())) {
        scriptFile.Remove();
        reply.Fail(ZIB_RESULT_CANNOT, "cannot create temp file");
        return;
    }
    // Runnable by its owner only: nobody else may rewrite it before it runs as the agent.
    if (fchmod(scriptFile.Fd(), S_IRWXU) != 0) {
        scriptFile.Remove();
        reply.Fail(ZIB_RESULT_CANNOT, "Cannot set exec flag for script");
        return;
    }
    scriptFile.Close();  // a file still open for writing cannot be executed

    TTempFile output;
    if (output.Create(TempFolderFor(s->tmpDir), "tmp-", "", 1) != tcCreated) {
        reply.Fail(ZIB_RESULT_CANNOT, "Cannot get script results");
        return;
    }

    String commandLine = commandTemplate.ReplaceAll("%script%", scriptFile.Path(), 0)
                             .ReplaceAll("%params%", scriptParams.SetZero().Data(), 0);
    commandLine.SetZero();
    PlatformSleepUs(s->delayForScripts);

    int timeout;
    if (limit > INT_MAX / 1000) timeout = INT_MAX;
    else if (limit < 0) timeout = -1000;  // killed at once (never -1, which leaves it running)
    else timeout = limit * 1000;
    TChildStreams streams;
    streams.fd[1] = streams.fd[2] = output.Fd();
    int code = 0;
    String error;
    if (!RunCommandLine(commandLine.Data(), nullptr, streams, timeout, code, error)) {
        reply.Fail(ZIB_RESULT_CANNOT, String("Script execution error: ") + error);
        return;
    }

    FILE* f = ReadFromStart(output);
    if (f == nullptr) {
        reply.Fail(ZIB_RESULT_CANNOT, "Cannot get script results");
        return;
    }
    TFile closer(f);
    // The result line is the first line marked "scriptres:", else the last non-empty line.
    String resultLine, collected;
    int lines = 0;
    char piece[PIECE_SIZE];
    while (std::fgets(piece, sizeof piece, f) != nullptr) {
        String line(piece);
        line.Trim();
        if (line.Length() == 0) continue;
        if (lines < wantLines) {
            collected += line;
            collected += "\r\n";
            ++lines;
        }
        if (!StartsWithMark(resultLine)) resultLine = line;
        if (StartsWithMark(resultLine) && lines >= wantLines) break;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddStringParam(resultLine, 1);
    reply.AddStringParam(collected, 1);
}

namespace {

// The request of one helper script: the script checked, its argument read (line argLine of
// the request, none when 0), the script run, and its output given to answer(f), which leaves
// the reply. Every failure on the way is answered here.
template <class Answer>
void AnswerFromHelper(const PXRequest& params, const THelperTexts& helper, int argLine,
                      const char* argMissing, ZIBReply& reply, Answer answer) {
    PZIBSettings s = ZIBSettings.Get();
    const String& script = (*s).*helper.script;
    if (!HelperScript(script, helper, reply)) return;
    String arg;
    if (argLine > 0 && !ParamText(params, argLine, reply, arg, argMissing)) return;
    TTempFile output;
    FILE* f = RunHelper(*s, script, argLine > 0 ? &arg : nullptr, output, reply);
    if (f == nullptr) return;
    TFile closer(f);
    answer(f);
}

}  // namespace

// Line 2: the process name (line 1 is not read).
void ProcessTest_Process(const PXRequest& params, ZIBReply& reply) {
    AnswerFromHelper(params, PROC_CNT, 2, "Name of the process is not specified", reply,
                     [&](FILE* f) {
                         int count = 0;
                         if (!ReadInt(f, count))
                             return reply.Fail(ZIB_RESULT_CANNOT, "Script error");
                         reply.SetResult(ZIB_RESULT_OK);
                         reply.AddIntParam(count);
                     });
}

// No parameters: the script's lines, each followed by CR LF, as one value.
void ProcessInfo_ProcessesList(const PXRequest& params, ZIBReply& reply) {
    AnswerFromHelper(params, PROC_LIST, 0, nullptr, reply, [&](FILE* f) {
        String list;
        char piece[PIECE_SIZE];
        while (std::fgets(piece, sizeof piece, f) != nullptr) {
            String line(piece);
            if (line.Length() > 0 && line[line.Length()] == '\n') line.SetLength(line.Length() - 1);
            if (line.Length() == 0) continue;
            list += line;
            list += "\r\n";
        }
        reply.SetResult(ZIB_RESULT_OK);
        reply.AddStringParam(list, 1);
    });
}

// No parameters: the number the script printed, as a real value.
void ProcessTest_CPU(const PXRequest& params, ZIBReply& reply) {
    AnswerFromHelper(params, CPU_USAGE, 0, nullptr, reply, [&](FILE* f) {
        float usage = 0;
        if (!ReadFloat(f, usage)) return reply.Fail(ZIB_RESULT_CANNOT, "Script error");
        reply.SetResult(ZIB_RESULT_OK);
        reply.AddRealParam(usage);
    });
}

namespace {

const TCommandRow kRows[] = {
    RUN_ROW("TEST-ExternalPrg", ProcessTest_External, external),
    ACT_ROW("ACT-ExternalCmd", ProcessAct_ExternalCmd, executeAction),
    RUN_ROW("TEST-ShellScript", ProcessTest_ShellScript, shellScript),
    WAIT_ROW("TEST-Process", ProcessTest_Process, rkTest, process),
    WAIT_ROW("GetProcessesList", ProcessInfo_ProcessesList, rkInfo, process),
    WAIT_ROW("TEST-CPU", ProcessTest_CPU, rkTest, cpuUsage),
};

}  // namespace

const TCommandFamily ProcessRequests = CommandFamily(kRows);
