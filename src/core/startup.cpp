// Start-up: banner, command line, settings, self-checks, detaching, then the serving stage.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/globals.h"
#include "core/zib.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

static_assert(std::atomic<int>::is_always_lock_free,
              "the control flags are set from signal handlers and must be lock-free");

TZIBFlags::TZIBFlags()
    : upgradeBusy(0),
      terminateRequested(0),
      restartRequested(0),
      scriptRequested(0),
      reloadRequested(0),
      faultSignalled(0),
      upgradeScript(""),
      startTime(time(nullptr)) {}

TZIBFlags ZIBFlags;
pthread_mutex_t thread_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t upgrade_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char* const MSG_BAD_PARAMETER = "Error\nInvalid or missed command line parameter";
const char* const MSG_BAD_PORT = "Error\nInvalid port number";

const char* const RULE = "-------------------------------------------------------------";

void PrintBanner() {
    puts(RULE);
    puts(" Application:  ZIB (Sentrovel for Pexlor)");
    printf(" Version:      %s for %s\n", "1.29", "NetBSD");
    puts(" Copyright (c) Sentrovel. All rights reserved.");
    puts(" Web:          https://sentrovel.example/");
    puts(" Support:      support@sentrovel.example");
    puts(RULE);
}

// The port as atoi reads it (leading blanks, sign, digits; the rest ignored), but without
// atoi's undefined overflow: anything beyond the int range reads as out of range.
long ReadPort(const char* s) {
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE) return -1;
    return v;
}

// The envelope's traces are debug events of the connection they belong to.
void LogEnvelopeTrace(in_addr peer, const char* line) { showmessage("%s", peer, mtDebug, 1, line); }

}  // namespace

int ParseCommandLine(int argc, char** argv, TCommandLine& out, const char** message) {
    out = TCommandLine();
    int i = 1;
    auto remains = [&]() {
        if (i < argc) return true;
        *message = MSG_BAD_PARAMETER;
        return false;
    };

    if (!remains()) return 0;
    if (strcmp(argv[i], "-i") == 0) {
        out.interactive = 1;
        i++;
    } else if (strcmp(argv[i], "-d") == 0) {
        i++;
    }
    if (!remains()) return 0;
    if (strcmp(argv[i], "-v") == 0) {
        out.verbose = 1;
        i++;
    }
    if (!remains()) return 0;
    if (strcmp(argv[i], "-vd") == 0) {
        out.verbose = 1;
        out.verboseDebug = 1;
        i++;
    }
    if (!remains()) return 0;
    if (strcmp(argv[i], "-p") == 0) {
        i++;
        if (!remains()) return 0;
        long port = ReadPort(argv[i]);
        if (port < 1 || port > 65535) {
            *message = MSG_BAD_PORT;
            return 0;
        }
        out.port = (int)port;
        i++;
    }
    if (!remains()) return 0;
    out.configFile = argv[i];
    return 1;
}

void showhelp(const char* msg) {
    printf("%s\n\n", msg);
    puts(" Usage: zib [-d|-i] [-v|-vd] [-p <port>] <cfg_file>");
    puts("  -d        - daemon mode (default)");
    puts("  -i        - interactive mode");
    puts("  -v        - verbose mode");
    puts("  -vd       - verbose debugging mode");
    puts("  -p <port> - overrides TCP port number specified in cfg_file");
    puts("  cfg_file  - obligatory parameter, path to configuration file\n");
    puts(" Examples:");
    puts("  zib -i -v -p 1055 /etc/zib/zib.cfg");
    puts("  zib -d ~/zib/zib.cfg\n");
    exit(exitUsage);
}

void reloadcfg(int) {
    // Loading takes locks and allocates: the listening loop does it at its next tick.
    ZIBFlags.reloadRequested = 1;
}

int daemon_init() {
    fflush(nullptr);  // the child must not write the parent's buffered output again
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        puts("Daemon started");
        exit(exitOk);
    }
    setsid();
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr))
        return -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = reloadcfg;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    return 0;
}

int ZibMain(int argc, char** argv, char** envp) {
    // Progress lines must reach a pipe or a log in order, even when the process is replaced.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    PrintBanner();
    printf("Command line checking .. ");
    TCommandLine cmd;
    const char* message = nullptr;
    if (!ParseCommandLine(argc, argv, cmd, &message)) showhelp(message);

    String error;
    ZIBSettings.Change(
        [&](TZIBSettings& s) {
            s.interactive = cmd.interactive;
            s.verbose = cmd.verbose;
            s.verboseDebug = cmd.verboseDebug;
            if (cmd.port) s.port = cmd.port;
            strncpy(s.configFile, cmd.configFile, CONFIG_PATH_SIZE - 1);
            s.configFile[CONFIG_PATH_SIZE - 1] = '\0';
        },
        0, error);
    printf("Ok\nSettings checking .. ");

    error = "";
    if (!ZIBSettings.LoadOptions(error)) {
        printf("Error\n%s\nPlease check '%s' file\n\n", error.SetZero().Data(),
               ZIBSettings.Get()->configFile);
        return exitUsage;
    }
    if (error.Length() == 0)
        puts("Ok");
    else
        printf("Warning: %s\n", error.SetZero().Data());

    puts("CPU testing .. Ok");
    if (cmd.verboseDebug) {
        printf("stat.size: %d\n", (int)sizeof(((struct stat*)nullptr)->st_size));
        printf("srec.size: %d\n", (int)sizeof(TSearchRec::Size));
        puts("int64 = double");
    }

    if (!CheckEncryption()) {
        fflush(stdout);
        return exitCrypto;
    }
    SetEnvelopeTrace(LogEnvelopeTrace);
    if (!SocketTest()) return exitListen;

    if (!cmd.interactive && daemon_init() != 0) {
        fprintf(stderr, "Error initializing daemon: %s\n", strerror(errno));
        return exitDaemon;
    }
    return ServingStage(argv, envp);
}
