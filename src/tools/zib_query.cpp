// zib-query: sends one request to an agent and prints the reply.
//
//   zib-query [-H host] [-p port] [-t timeout_ms] [--password-file FILE] [--raw]
//             COMMAND [PARAM ...]
//   zib-query [-H host] [-p port] [-t timeout_ms] [--password-file FILE] --upgrade FILE
//
// The password comes from the first line of --password-file, else from the environment
// variable ZIB_PASSWORD; never from the command line, where other users could read it.
// Exit status: 0 result "200", 1 any other result, 2 usage error, 3 no reply.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/client.h"
#include "protocol/twofish.h"
#include "tools/upload.h"
#include "util/qdstring.h"

namespace {

const int EXIT_RESULT_OK = 0;
const int EXIT_RESULT_OTHER = 1;
const int EXIT_USAGE = 2;
const int EXIT_NO_REPLY = 3;

const char* const USAGE =
    "usage: zib-query [-H host] [-p port] [-t timeout_ms] [--password-file FILE] [--raw]\n"
    "                 COMMAND [PARAM ...]\n"
    "       zib-query [options] --upgrade FILE\n"
    "  -H host               agent host name or address (default 127.0.0.1)\n"
    "  -p port               agent TCP port (default 1055)\n"
    "  -t timeout_ms         time-out of each network wait (default 5000)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable ZIB_PASSWORD)\n"
    "  --raw                 print the decrypted reply bytes unchanged\n"
    "  --upgrade FILE        send FILE as the agent's new executable (\"UpgradeCode\")\n";

int UsageError(const char* what, const char* arg) {
    if (arg)
        fprintf(stderr, "zib-query: %s: %s\n", what, arg);
    else
        fprintf(stderr, "zib-query: %s\n", what);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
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

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    int port = 1055;
    int timeoutMs = 5000;
    const char* passwordFile = nullptr;
    const char* upgradeFile = nullptr;
    int raw = 0;

    int i = 1;
    for (; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') break;  // the command
        if (strcmp(a, "--raw") == 0) {
            raw = 1;
            continue;
        }
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(USAGE, stdout);
            return EXIT_RESULT_OK;
        }
        int takesValue = strcmp(a, "-H") == 0 || strcmp(a, "-p") == 0 || strcmp(a, "-t") == 0 ||
                         strcmp(a, "--password-file") == 0 || strcmp(a, "--upgrade") == 0;
        if (!takesValue) return UsageError("unknown option", a);
        if (i + 1 >= argc) return UsageError("option needs a value", a);
        const char* v = argv[++i];
        if (strcmp(a, "-H") == 0) {
            if (!*v) return UsageError("empty host", nullptr);
            host = v;
        } else if (strcmp(a, "-p") == 0) {
            if (!ParseNumber(v, 1, 65535, port)) return UsageError("invalid port", v);
        } else if (strcmp(a, "-t") == 0) {
            if (!ParseNumber(v, 1, INT_MAX, timeoutMs)) return UsageError("invalid time-out", v);
        } else if (strcmp(a, "--upgrade") == 0) {
            if (!*v) return UsageError("empty file name", nullptr);
            upgradeFile = v;
        } else {
            passwordFile = v;
        }
    }
    if (upgradeFile && i < argc) return UsageError("--upgrade takes no command", argv[i]);
    if (!upgradeFile && i >= argc) return UsageError("no command given", nullptr);
    const char* command = upgradeFile ? "" : argv[i++];
    if (!upgradeFile && !*command) return UsageError("empty command", nullptr);
    std::vector<String> params;
    for (; i < argc; i++) params.push_back(String(argv[i]));

    String password;
    String error;
    if (passwordFile) {
        if (!ReadPasswordFile(passwordFile, password, error)) {
            fprintf(stderr, "zib-query: %s\n", error.SetZero().Data());
            return EXIT_USAGE;
        }
    } else {
        const char* env = getenv("ZIB_PASSWORD");
        if (env) password = env;
    }
    if (password.Length() == 0)
        return UsageError("no password: set ZIB_PASSWORD or use --password-file", nullptr);

    Twofish_initialise();
    if (upgradeFile) return UploadExecutable(host, port, password, timeoutMs, upgradeFile);

    String request = zqBuildRequestText(command, params.data(), (int)params.size());
    String reply;
    int rc = zqQuery(host, port, password, request, timeoutMs, reply, error);
    if (rc != ZQ_OK) {
        // A wrong password looks like a closed connection: the agent never answers it.
        error.SetZero();
        fprintf(stderr, "zib-query: no reply from %s:%d: %s%s\n", host, port,
                error.Length() ? error.Data() : zqResultText(rc),
                rc == ZQ_CLOSED ? " (wrong password?)" : "");
        return EXIT_NO_REPLY;
    }

    if (raw) {
        if (reply.Length() > 0) fwrite(reply.Data(), 1, (size_t)reply.Length(), stdout);
    } else {
        // Lines end in LF; the lone CR after the last LF is the end marker, not a line.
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
    if (fflush(stdout) != 0) {
        fprintf(stderr, "zib-query: cannot write the reply: %s\n", strerror(errno));
        return EXIT_RESULT_OTHER;
    }

    int ok = reply.Length() >= 3 && memcmp(reply.Data(), "200", 3) == 0 &&
             (reply.Length() == 3 || reply[4] == '\n' || reply[4] == '\r');
    return ok ? EXIT_RESULT_OK : EXIT_RESULT_OTHER;
}
