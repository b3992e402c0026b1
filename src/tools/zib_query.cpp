// zib-query: sends one request to an agent and prints the reply, or, with --plugin, one
// status line of the Nagios plugin convention.
//
//   zib-query [-H host] [-p port] [-t seconds] [--password-file FILE] [--raw]
//             [--plugin [-w RANGE] [-c RANGE] [--value N] [--state-file FILE]]
//             COMMAND [PARAM ...]
//   zib-query [options] --plugin --run 'COMMAND ARGS'
//   zib-query [options] --upgrade FILE
//   zib-query --local [-c SETTINGS] [--raw | --plugin ...] COMMAND [PARAM ...]
//   zib-query --version
//
// Options stand before the command; one of them after it is a usage error, so that a threshold
// is never sent to the agent as a parameter by mistake ("--" before the command lets a parameter
// look like an option).
// The password comes from the first line of --password-file, else from the environment
// variable ZIB_PASSWORD; never from the command line, where other users could read it.
// -t bounds the whole run: the wait for the state file's lock, connecting, sending and reading.
// Exit status: 0 result "200", 1 any other result, 2 usage error, 3 no reply. With --plugin:
// 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN; no reply is CRITICAL (UNKNOWN with -u), a usage
// error UNKNOWN, and the one status line on standard output is all the plugin prints.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/client.h"
#include "protocol/twofish.h"
#include "tools/local.h"
#include "tools/plugin.h"
#include "tools/remote_run.h"
#include "tools/textlog_state.h"
#include "tools/upload.h"
#include "util/platform.h"
#include "util/qdstring.h"
#include "version.h"

namespace {

const int EXIT_RESULT_OK = 0;
const int EXIT_RESULT_OTHER = 1;
const int EXIT_USAGE = 2;
const int EXIT_NO_REPLY = 3;

// A remote plugin gets -t less this much, so that the agent's reply of its end, even of its
// time-out, still comes within -t.
const int RUN_REPLY_MARGIN_MS = 1000;

const char* const USAGE =
    "usage: zib-query [-H host] [-p port] [-t seconds] [--password-file FILE] [--raw]\n"
    "                 [--plugin [-w RANGE] [-c RANGE] [--value N] [--state-file FILE]]\n"
    "                 COMMAND [PARAM ...]\n"
    "       zib-query [options] --plugin --run 'COMMAND ARGS'\n"
    "       zib-query [options] --upgrade FILE\n"
    "       zib-query --local [-c SETTINGS] [--raw | --plugin ...] COMMAND [PARAM ...]\n"
    "       zib-query --version\n"
    "  -H host               agent host name, IPv4 or IPv6 address (default 127.0.0.1)\n"
    "  -p port               agent TCP port (default 1055)\n"
    "  -t seconds            time-out of the whole exchange, decimals allowed (default 5)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable ZIB_PASSWORD)\n"
    "  --raw                 print the decrypted reply bytes unchanged\n"
    "  --plugin              print one monitoring plugin status line; exit 0 OK,\n"
    "                        1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
    "  -u                    no reply (refused, time-out, closed) is UNKNOWN, not CRITICAL\n"
    "  -w, --warning RANGE   WARNING when the checked value alerts in RANGE\n"
    "  -c, --critical RANGE  CRITICAL when the checked value alerts in RANGE\n"
    "                        (RANGE: 10, 10:, ~:10, 10:20, @10:20)\n"
    "  --value N             check value line N of the reply (default: the command's own)\n"
    "  --state-file FILE     TEST-TextLog, TEST-TextLog2: keep the scan state in FILE and\n"
    "                        report each new match once\n"
    "  --run 'COMMAND ARGS'  run a plugin on the agent's host (TEST-ShellScript) and pass\n"
    "                        its status line and exit code on; its time limit is -t less\n"
    "                        a second\n"
    "  --upgrade FILE        send FILE as the agent's new executable (\"UpgradeCode\")\n"
    "  --local               run the request here, in the agent's handler, under the\n"
    "                        settings file given with -c (default " ZIB_DEFAULT_SETTINGS
    ")\n"
    "  --version             print the version and exit\n";

// Everything the command line sets.
struct TQueryOptions {
    const char* host = "127.0.0.1";
    int port = 1055;
    int timeoutMs = 5000;
    const char* passwordFile = nullptr;
    const char* upgradeFile = nullptr;
    const char* stateFile = nullptr;
    const char* runCommand = nullptr;
    const char* settingsFile = ZIB_DEFAULT_SETTINGS;
    int raw = 0;
    int help = 0;
    int plugin = 0;
    int local = 0;
    int version = 0;
    int unknownNoReply = 0;  // -u
    long long deadline = 0;  // of the whole run, on the monotonic clock
    TPluginCheck check;
};

enum TOptionId {
    oHost,
    oPort,
    oTimeout,
    oPasswordFile,
    oRaw,
    oHelp,
    oPlugin,
    oWarning,
    oCritical,
    oValue,
    oUpgrade,
    oStateFile,
    oRun,
    oLocal,
    oShortC,
    oVersion,
    oUnknownNoReply
};

struct TOption {
    const char* name;
    int takesValue;
    TOptionId id;
};

const TOption OPTIONS[] = {
    {"-H", 1, oHost},
    {"-p", 1, oPort},
    {"-t", 1, oTimeout},
    {"--password-file", 1, oPasswordFile},
    {"--raw", 0, oRaw},
    {"-h", 0, oHelp},
    {"--help", 0, oHelp},
    {"--plugin", 0, oPlugin},
    {"-w", 1, oWarning},
    {"--warning", 1, oWarning},
    {"-c", 1, oShortC},
    {"--critical", 1, oCritical},
    {"--value", 1, oValue},
    {"--upgrade", 1, oUpgrade},
    {"--state-file", 1, oStateFile},
    {"--run", 1, oRun},
    {"--local", 0, oLocal},
    {"--version", 0, oVersion},
    {"-u", 0, oUnknownNoReply},
};

const TOption* FindOption(const char* a) {
    for (const TOption& candidate : OPTIONS)
        if (strcmp(a, candidate.name) == 0) return &candidate;
    return nullptr;
}

// Strict decimal in [lo, hi]; 0 when s is anything else.
int ParseNumber(const char* s, long lo, long hi, int& out) {
    if (!s || !*s) return 0;
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return 0;
    out = (int)v;
    return 1;
}

// Seconds as plugins take them ("10", "0.5"), as milliseconds: above 0, at most a day.
int ParseSeconds(const char* s, int& ms) {
    double seconds;
    if (!s || !ParsePluginNumber(s, (int)strlen(s), seconds) || seconds <= 0 || seconds > 86400)
        return 0;
    ms = (int)(seconds * 1000 + 0.5);
    if (ms < 1) ms = 1;
    return 1;
}

int Bad(String& error, const String& text) {
    error = text;
    return 0;
}

// Applies one option; 0 with error set when its value is wrong.
int ApplyOption(TOptionId id, const char* v, TQueryOptions& o, String& error) {
    switch (id) {
        case oHost:
            if (!*v) return Bad(error, "empty host");
            o.host = v;
            return 1;
        case oPort:
            if (!ParseNumber(v, 1, 65535, o.port)) return Bad(error, String("invalid port: ") + v);
            return 1;
        case oTimeout:
            if (!ParseSeconds(v, o.timeoutMs))
                return Bad(error, String("invalid time-out in seconds: ") + v);
            return 1;
        case oPasswordFile: o.passwordFile = v; return 1;
        case oRaw: o.raw = 1; return 1;
        case oHelp: o.help = 1; return 1;
        case oPlugin: o.plugin = 1; return 1;
        case oWarning: o.check.warningText = v; return ParsePluginRange(v, o.check.warning, error);
        case oShortC:
            // With --local, -c names the settings file, as the agent's own tools take it;
            // --critical stays the range.
            if (o.local) {
                if (!*v) return Bad(error, "empty settings file name");
                o.settingsFile = v;
                return 1;
            }
            return ApplyOption(oCritical, v, o, error);
        case oCritical:
            o.check.criticalText = v;
            return ParsePluginRange(v, o.check.critical, error);
        case oValue:
            if (!ParseNumber(v, 1, 100000, o.check.valueIndex))
                return Bad(error, String("invalid value number: ") + v);
            return 1;
        case oUpgrade:
            if (!*v) return Bad(error, "empty file name");
            o.upgradeFile = v;
            return 1;
        case oStateFile:
            if (!*v) return Bad(error, "empty state file name");
            o.stateFile = v;
            return 1;
        case oRun:
            if (!*v) return Bad(error, "empty command for --run");
            o.runCommand = v;
            return 1;
        case oLocal: o.local = 1; return 1;
        case oVersion: o.version = 1; return 1;
        case oUnknownNoReply: o.unknownNoReply = 1; return 1;
    }
    return 0;
}

// Parses the options before the command; *next is the index of the command. 0 with error set
// on a usage error.
int ParseOptions(int argc, char** argv, TQueryOptions& o, int* next, String& error) {
    int i = 1;
    int ended = 0;  // "--" ended the options
    for (; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            ended = 1;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') break;  // the command
        const TOption* opt = FindOption(a);
        if (!opt) return Bad(error, String("unknown option: ") + a);
        const char* value = nullptr;
        if (opt->takesValue) {
            if (i + 1 >= argc) return Bad(error, String("option needs a value: ") + a);
            value = argv[++i];
        }
        if (!ApplyOption(opt->id, value, o, error)) return 0;
    }
    *next = i;
    if (o.help || o.version) return 1;
    if (!ended)
        for (int k = i + 1; k < argc; k++)
            if (FindOption(argv[k]))
                return Bad(
                    error,
                    String("option after the command: ") + argv[k] +
                        " (options go before the command; \"--\" before the command sends it as a parameter)");
    int checks = o.check.warning.given || o.check.critical.given || o.check.valueIndex > 0;
    if (checks && !o.plugin) return Bad(error, "--warning, --critical and --value need --plugin");
    if (o.stateFile && !o.plugin) return Bad(error, "--state-file needs --plugin");
    if (o.unknownNoReply && !o.plugin) return Bad(error, "-u needs --plugin");
    if (o.runCommand && !o.plugin) return Bad(error, "--run needs --plugin");
    if (o.raw && o.plugin) return Bad(error, "--raw and --plugin exclude each other");
    if (o.local && (o.upgradeFile || o.runCommand || o.stateFile))
        return Bad(error, "--local takes no --upgrade, --run or --state-file");
    if (o.upgradeFile) {
        if (o.plugin) return Bad(error, "--upgrade and --plugin exclude each other");
        if (i < argc) return Bad(error, String("--upgrade takes no command: ") + argv[i]);
        return 1;
    }
    if (o.runCommand) {
        if (o.stateFile) return Bad(error, "--run and --state-file exclude each other");
        if (i < argc) return Bad(error, String("--run takes no command: ") + argv[i]);
        return 1;
    }
    if (i >= argc) return Bad(error, "no command given");
    if (!*argv[i]) return Bad(error, "empty command");
    if ((o.check.warning.percent || o.check.critical.percent) && !PluginTakesPercent(argv[i]))
        return Bad(error, String("thresholds in percent do not serve ") + argv[i]);
    if (o.stateFile && TextLogStateParam(argv[i]) < 0)
        return Bad(error,
                   String("--state-file serves TEST-TextLog and TEST-TextLog2, not ") + argv[i]);
    return 1;
}

// line by reference: the callers fill it in the same call that gives the state.
int PrintLine(int state, const String& text) {
    String line = text;
    line.SetZero();
    printf("%s\n", line.Data());
    if (fflush(stdout) != 0) return psUnknown;
    return state;
}

// A plugin reports every failure in its status line, UNKNOWN.
int PluginFailure(const String& why) {
    String line;
    int state = PluginUnknown(why, line);
    return PrintLine(state, line);
}

// A plugin's engine may keep standard error with the status line: a plugin says it all in
// that one line and nothing elsewhere.
void Complain(const TQueryOptions& o, String text) {
    if (o.plugin) return;
    text.SetZero();
    fprintf(stderr, "zib-query: %s\n", text.Data());
}

int UsageError(const TQueryOptions& o, String error) {
    if (o.plugin)
        return PluginFailure(String("usage: ") + error + " (zib-query --help tells more)");
    Complain(o, error);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// No reply is a fault of the network or of the agent, an alert as any other; -u makes it
// UNKNOWN for those who take it for the plugin's own trouble.
int NoReplyFailure(const TQueryOptions& o, int rc, const String& why) {
    String line;
    int alert = rc == ZQ_REFUSED || rc == ZQ_TIMEOUT || rc == ZQ_CLOSED;
    int state = alert && !o.unknownNoReply ? psCritical : psUnknown;
    return PrintLine(PluginLine(state, why, "", line), line);
}

// First line of the file, without its line end. 0 with error set when unreadable.
int ReadPasswordFile(const char* path, String& password, String& error) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        error = String("cannot open password file '") + path + "': " + strerror(errno);
        return 0;
    }
    password = "";
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') password.AddChar((char)c);
    int failed = ferror(f);
    fclose(f);
    if (failed) {
        error = String("cannot read password file '") + path + "'";
        return 0;
    }
    if (password.Length() > 0 && password[password.Length()] == '\r')
        password.SetLength(password.Length() - 1);
    return 1;
}

// Writes the reply line by line: lines end in LF, and the lone CR after the last LF is the
// end marker, not a line.
void PrintReply(const String& reply) {
    int start = 1;
    int n = reply.Length();
    while (start <= n) {
        int end = start;
        while (end <= n && reply[end] != '\n') end++;
        int len = end - start;
        int isMarker = end > n && len == 1 && reply[start] == '\r';
        if (!isMarker) {
            if (len > 0) fwrite(reply.Data() + start - 1, 1, (size_t)len, stdout);
            fputc('\n', stdout);
        }
        start = end + 1;
    }
}

// The text why no reply came, as both modes print it.
String NoReplyText(const TQueryOptions& o, int rc, const String& error) {
    // A wrong password looks like a closed connection: the agent never answers it.
    char why[512];
    String e = error;
    e.SetZero();
    snprintf(why, sizeof why, "no reply from %s:%d: %s%s", o.host, o.port,
             e.Length() ? e.Data() : zqResultText(rc), rc == ZQ_CLOSED ? " (wrong password?)" : "");
    return String(why);
}

// --state-file: the text-log check, counted across runs.
int StateFileCheck(const TQueryOptions& o, const String& password, const char* command,
                   const std::vector<String>& params) {
    String error;
    TLogStateLock lock;
    if (!lock.Acquire(o.stateFile, o.deadline, error)) return PluginFailure(error);
    TLogState state;
    if (ReadLogState(o.stateFile, state, error) < 0) return PluginFailure(error);
    TLogRun run;
    int lastRc = ZQ_OK;
    auto query = [&](const String& request, String& reply, String& why) {
        lastRc = zqQueryUntil(o.host, o.port, password, request, o.deadline, reply, why);
        if (lastRc != ZQ_OK) why = NoReplyText(o, lastRc, why);
        return lastRc == ZQ_OK ? 1 : 0;
    };
    if (!RunLogCheck(command, params, state, run, query, error))
        return lastRc != ZQ_OK ? NoReplyFailure(o, lastRc, error) : PluginFailure(error);
    String line;
    if (run.failure.Length() > 0) {
        // The agent could not scan (no such file, test off): the state stays as it was.
        TPluginCheck check = o.check;
        check.command = command;
        return PrintLine(PluginStatus(check, run.failure, line), line);
    }
    if (!WriteLogState(o.stateFile, state, error)) return PluginFailure(error);

    String file = PluginShown(state.file);
    char count[32];
    snprintf(count, sizeof count, "%d", run.matches);
    String perf = PluginPerfItem("count", count, "", o.check, 1, "0", "");
    if (run.firstContact && run.matches == 0)
        return PrintLine(
            PluginLine(psOk,
                       String("first check of ") + file + ": new lines are watched from now on",
                       perf, line),
            line);
    if (run.matches == 0)
        return PrintLine(PluginLine(psOk, String("no new match in ") + file, perf, line), line);
    int thresholds = o.check.warning.given || o.check.critical.given;
    int state2 = thresholds ? PluginJudge(o.check, run.matches) : psCritical;
    String text = String(count) + (run.matches == 1 ? " new match" : " new matches") +
                  (run.more ? " (more follow)" : "") + " in " + file + ", last: " + run.lastLine;
    return PrintLine(PluginLine(state2, text, perf, line), line);
}

}  // namespace

int main(int argc, char** argv) {
    TQueryOptions o;
    String error;
    const long long started = PlatformMonotonicMs();
    int i = 1;
    // A plugin answers even a usage error in its own convention, wherever --plugin stands;
    // --local must be known before -c is read.
    for (int k = 1; k < argc && strcmp(argv[k], "--") != 0; k++) {
        if (strcmp(argv[k], "--plugin") == 0) o.plugin = 1;
        if (strcmp(argv[k], "--local") == 0) o.local = 1;
    }
    if (!ParseOptions(argc, argv, o, &i, error)) return UsageError(o, error);
    if (o.help) {
        fputs(USAGE, stdout);
        return EXIT_RESULT_OK;
    }
    if (o.version) {
        printf("zib-query %s\n", ZIB_VERSION);
        return EXIT_RESULT_OK;
    }
    o.deadline = started + o.timeoutMs;
    const char* command = o.upgradeFile || o.runCommand ? "" : argv[i++];
    std::vector<String> params;
    for (; i < argc; i++) params.push_back(String(argv[i]));
    o.check.command = command;

    String reply;
    if (o.local) {
        int rc = RunLocal(argv[0], o.settingsFile, command, params, reply, error, o.plugin);
        if (!rc) {
            Complain(o, error);
            return o.plugin ? PluginFailure(error) : EXIT_NO_REPLY;
        }
    } else {
        String password;
        if (o.passwordFile) {
            if (!ReadPasswordFile(o.passwordFile, password, error)) {
                Complain(o, error);
                return o.plugin ? PluginFailure(error) : EXIT_USAGE;
            }
        } else {
            const char* env = getenv("ZIB_PASSWORD");
            if (env) password = env;
        }
        if (password.Length() == 0)
            return UsageError(o, "no password: set ZIB_PASSWORD or use --password-file");

        Twofish_initialise();
        if (o.upgradeFile)
            return UploadExecutable(o.host, o.port, password, o.timeoutMs, o.upgradeFile);
        if (o.stateFile) return StateFileCheck(o, password, command, params);

        String request;
        if (o.runCommand) {
            int limit = (o.timeoutMs - RUN_REPLY_MARGIN_MS) / 1000;
            request = RemoteRunRequest(o.runCommand, limit < 1 ? 1 : limit);
        } else {
            request = zqBuildRequestText(command, params.data(), (int)params.size());
        }
        int rc = zqQueryUntil(o.host, o.port, password, request, o.deadline, reply, error);
        if (rc != ZQ_OK) {
            String why = NoReplyText(o, rc, error);
            Complain(o, why);
            return o.plugin ? NoReplyFailure(o, rc, why) : EXIT_NO_REPLY;
        }
        if (o.runCommand) {
            String line;
            return PrintLine(RemoteRunStatus(reply, line), line);
        }
    }

    if (o.plugin) {
        String line;
        return PrintLine(PluginStatus(o.check, reply, line), line);
    }

    if (o.raw) {
        if (reply.Length() > 0) fwrite(reply.Data(), 1, (size_t)reply.Length(), stdout);
    } else {
        PrintReply(reply);
    }
    if (fflush(stdout) != 0) {
        fprintf(stderr, "zib-query: cannot write the reply: %s\n", strerror(errno));
        return EXIT_RESULT_OTHER;
    }

    int ok = reply.Length() >= 3 && memcmp(reply.Data(), "200", 3) == 0 &&
             (reply.Length() == 3 || reply[4] == '\n' || reply[4] == '\r');
    return ok ? EXIT_RESULT_OK : EXIT_RESULT_OTHER;
}
