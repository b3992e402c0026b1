// zib-query: sends one request to an agent and prints the reply, or, with --plugin, one
// status line of the Nagios plugin convention.
//
//   zib-query [-H host] [-p port] [-t timeout_ms] [--password-file FILE] [--raw]
//             [--plugin [--warning RANGE] [--critical RANGE] [--value N]]
//             COMMAND [PARAM ...]
//   zib-query [-H host] [-p port] [-t timeout_ms] [--password-file FILE] --upgrade FILE
//
// The password comes from the first line of --password-file, else from the environment
// variable ZIB_PASSWORD; never from the command line, where other users could read it.
// Exit status: 0 result "200", 1 any other result, 2 usage error, 3 no reply. With --plugin:
// 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (usage errors and no reply included).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/client.h"
#include "protocol/twofish.h"
#include "tools/plugin.h"
#include "tools/upload.h"
#include "util/qdstring.h"

namespace {

const int EXIT_RESULT_OK = 0;
const int EXIT_RESULT_OTHER = 1;
const int EXIT_USAGE = 2;
const int EXIT_NO_REPLY = 3;

const char* const USAGE =
    "usage: zib-query [-H host] [-p port] [-t timeout_ms] [--password-file FILE] [--raw]\n"
    "                 [--plugin [--warning RANGE] [--critical RANGE] [--value N]]\n"
    "                 COMMAND [PARAM ...]\n"
    "       zib-query [options] --upgrade FILE\n"
    "  -H host               agent host name or address (default 127.0.0.1)\n"
    "  -p port               agent TCP port (default 1055)\n"
    "  -t timeout_ms         time-out of each network wait (default 5000)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable ZIB_PASSWORD)\n"
    "  --raw                 print the decrypted reply bytes unchanged\n"
    "  --plugin              print one monitoring plugin status line; exit 0 OK,\n"
    "                        1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
    "  --warning RANGE       WARNING when the checked value alerts in RANGE\n"
    "  --critical RANGE      CRITICAL when the checked value alerts in RANGE\n"
    "                        (RANGE: 10, 10:, ~:10, 10:20, @10:20)\n"
    "  --value N             check value line N of the reply (default: the first number)\n"
    "  --upgrade FILE        send FILE as the agent's new executable (\"UpgradeCode\")\n";

// Everything the command line sets.
struct TQueryOptions {
    const char* host = "127.0.0.1";
    int port = 1055;
    int timeoutMs = 5000;
    const char* passwordFile = nullptr;
    const char* upgradeFile = nullptr;
    int raw = 0;
    int help = 0;
    int plugin = 0;
    TPluginCheck check;
};

enum TOptionId { oHost, oPort, oTimeout, oPasswordFile, oRaw, oHelp, oPlugin, oWarning, oCritical, oValue,
                 oUpgrade };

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
    {"--warning", 1, oWarning},
    {"--critical", 1, oCritical},
    {"--value", 1, oValue},
    {"--upgrade", 1, oUpgrade},
};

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
        if (!ParseNumber(v, 1, INT_MAX, o.timeoutMs)) return Bad(error, String("invalid time-out: ") + v);
        return 1;
    case oPasswordFile:
        o.passwordFile = v;
        return 1;
    case oRaw:
        o.raw = 1;
        return 1;
    case oHelp:
        o.help = 1;
        return 1;
    case oPlugin:
        o.plugin = 1;
        return 1;
    case oWarning:
        o.check.warningText = v;
        return ParsePluginRange(v, o.check.warning, error);
    case oCritical:
        o.check.criticalText = v;
        return ParsePluginRange(v, o.check.critical, error);
    case oValue:
        if (!ParseNumber(v, 1, 100000, o.check.valueIndex)) return Bad(error, String("invalid value number: ") + v);
        return 1;
    case oUpgrade:
        if (!*v) return Bad(error, "empty file name");
        o.upgradeFile = v;
        return 1;
    }
    return 0;
}

// Parses the options before the command; *next is the index of the command. 0 with error set
// on a usage error.
int ParseOptions(int argc, char** argv, TQueryOptions& o, int* next, String& error) {
    int i = 1;
    for (; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') break;  // the command
        const TOption* opt = nullptr;
        for (const TOption& candidate : OPTIONS)
            if (strcmp(a, candidate.name) == 0) opt = &candidate;
        if (!opt) return Bad(error, String("unknown option: ") + a);
        const char* value = nullptr;
        if (opt->takesValue) {
            if (i + 1 >= argc) return Bad(error, String("option needs a value: ") + a);
            value = argv[++i];
        }
        if (!ApplyOption(opt->id, value, o, error)) return 0;
    }
    *next = i;
    if (o.help) return 1;
    int checks = o.check.warning.given || o.check.critical.given || o.check.valueIndex > 0;
    if (checks && !o.plugin) return Bad(error, "--warning, --critical and --value need --plugin");
    if (o.raw && o.plugin) return Bad(error, "--raw and --plugin exclude each other");
    if (o.upgradeFile) {
        if (o.plugin) return Bad(error, "--upgrade and --plugin exclude each other");
        if (i < argc) return Bad(error, String("--upgrade takes no command: ") + argv[i]);
        return 1;
    }
    if (i >= argc) return Bad(error, "no command given");
    if (!*argv[i]) return Bad(error, "empty command");
    return 1;
}

// A plugin reports every failure in its status line, UNKNOWN.
int PluginFailure(const String& why) {
    String line;
    int state = PluginUnknown(why, line);
    line.SetZero();
    printf("%s\n", line.Data());
    fflush(stdout);
    return state;
}

int UsageError(const TQueryOptions& o, String error) {
    error.SetZero();
    fprintf(stderr, "zib-query: %s\n", error.Data());
    fputs(USAGE, stderr);
    return o.plugin ? PluginFailure(String("usage: ") + error) : EXIT_USAGE;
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

}  // namespace

int main(int argc, char** argv) {
    TQueryOptions o;
    String error;
    int i = 1;
    // A plugin answers even a usage error in its own convention, wherever --plugin stands.
    for (int k = 1; k < argc && strcmp(argv[k], "--") != 0; k++)
        if (strcmp(argv[k], "--plugin") == 0) o.plugin = 1;
    if (!ParseOptions(argc, argv, o, &i, error)) return UsageError(o, error);
    if (o.help) {
        fputs(USAGE, stdout);
        return EXIT_RESULT_OK;
    }
    const char* command = o.upgradeFile ? "" : argv[i++];
    std::vector<String> params;
    for (; i < argc; i++) params.push_back(String(argv[i]));

    String password;
    if (o.passwordFile) {
        if (!ReadPasswordFile(o.passwordFile, password, error)) {
            error.SetZero();
            fprintf(stderr, "zib-query: %s\n", error.Data());
            return o.plugin ? PluginFailure(error) : EXIT_USAGE;
        }
    } else {
        const char* env = getenv("ZIB_PASSWORD");
        if (env) password = env;
    }
    if (password.Length() == 0)
        return UsageError(o, "no password: set ZIB_PASSWORD or use --password-file");

    Twofish_initialise();
    if (o.upgradeFile) return UploadExecutable(o.host, o.port, password, o.timeoutMs, o.upgradeFile);

    String request = zqBuildRequestText(command, params.data(), (int)params.size());
    String reply;
    int rc = zqQuery(o.host, o.port, password, request, o.timeoutMs, reply, error);
    if (rc != ZQ_OK) {
        // A wrong password looks like a closed connection: the agent never answers it.
        error.SetZero();
        char why[512];
        snprintf(why, sizeof why, "no reply from %s:%d: %s%s", o.host, o.port,
                 error.Length() ? error.Data() : zqResultText(rc),
                 rc == ZQ_CLOSED ? " (wrong password?)" : "");
        fprintf(stderr, "zib-query: %s\n", why);
        return o.plugin ? PluginFailure(why) : EXIT_NO_REPLY;
    }

    if (o.plugin) {
        String line;
        int state = PluginStatus(o.check, reply, line);
        line.SetZero();
        printf("%s\n", line.Data());
        if (fflush(stdout) != 0) return psUnknown;
        return state;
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
