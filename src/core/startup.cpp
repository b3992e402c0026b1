// Start-up: banner, command line, settings, self-checks, detaching, then the serving stage.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "core/lifecycle.h"
#include "core/listener.h"
#include "core/startup.h"
#include "core/zib.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"
#include "util/platform.h"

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
    printf(" Version:      %s for %s\n", AgentStatus.AgentVersion, AgentStatus.AgentPlatform);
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
void LogEnvelopeTrace(const TIPAddr& peer, const char* line) {
    showmessage("%s", peer, mtDebug, 1, line);
}
int EnvelopeTraceWanted() { return ZIBSettings.Current().verboseDebug; }

// A detached image that replaced an earlier one has no console: why it cannot start goes to
// standard error, which a service manager may still collect (see DaemonReady).
void StartRefusedAfterRestart(const TCommandLine& cmd, const String& reason) {
    if (!RestartedImage() || cmd.interactive) return;
    String text = reason.ReplaceAll("\n", " ", 0);
    text.RemoveRepeats(' ');
    text.Trim();
    text.SetZero();
    fprintf(stderr, "zib: start refused: %s\n", text.Data());
    fflush(stderr);
}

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
    } else if (strcmp(argv[i], "-t") == 0) {
        out.check = 1;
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

namespace {

// The usage text; with full, also the forms that do not start the agent.
void PrintUsage(int full) {
    puts(" Usage: zib [-d|-i] [-v|-vd] [-p <port>] <cfg_file>");
    if (full) {
        puts("        zib -t [-p <port>] <cfg_file>");
        puts("        zib -h | --help | -V | --version");
    }
    puts("  -d        - daemon mode (default)");
    puts("  -i        - interactive mode");
    puts("  -v        - verbose mode");
    puts("  -vd       - verbose debugging mode");
    puts("  -p <port> - overrides TCP port number specified in cfg_file");
    if (full) {
        puts("  -t        - checks cfg_file: prints the settings it gives, then exits");
        puts("              (0 when they would start the agent; the password is not shown)");
        puts("  -h        - prints this text");
        puts("  -V        - prints the version");
    }
    puts("  cfg_file  - obligatory parameter, path to configuration file\n");
    puts(" Examples:");
    puts("  zib -i -v -p 1055 /etc/zib/zib.cfg");
    puts("  zib -d ~/zib/zib.cfg\n");
}

// The settings a check of the file found, as the file names them. A secret is never shown,
// only whether it is set.
void PrintSettings(const TZIBSettings& s) {
    printf("Settings of '%s':\n", s.configFile);
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& row = SettingTable[i];
        if (row.key == nullptr) continue;
        if (row.text == &TZIBSettings::password) {
            printf("  %s = %s\n", row.key,
                   s.password.Length() > 0 ? "(set, not shown)" : "(not set)");
        } else if (row.text) {
            String value = s.*row.text;
            if (row.kind == skList) {
                value = value.ReplaceAll("\r\n", " ", 0);
                value.Trim();
            }
            printf("  %s = %s\n", row.key, value.SetZero().Data());
        } else {
            printf("  %s = %d\n", row.key, s.*row.number);
        }
    }
}

}  // namespace

void showhelp(const char* msg) {
    printf("%s\n\n", msg);
    PrintUsage(0);
    exit(exitUsage);
}

void reloadcfg(int) {
    // Loading takes locks and allocates: the listening loop does it at its next tick.
    ZIBFlags.reloadRequested = 1;
}

namespace {
// Write end of the pipe to the waiting parent, in a detached child until it is ready.
int readyFd = -1;
}  // namespace

int daemon_init() {
    fflush(nullptr);  // the child must not write the parent's buffered output again
    int fds[2];
    if (PlatformPipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid > 0) {
        // A service manager takes our exit as "started" and reads the pid file then, so we
        // wait for the child to be listening with its pid file written.
        close(fds[1]);
        char byte = 0;
        ssize_t got;
        do {
            got = read(fds[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1) {
            puts("Daemon started");
            exit(exitOk);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        fflush(nullptr);
        if (WIFEXITED(status)) exit(WEXITSTATUS(status));
        exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    close(fds[0]);
    readyFd = fds[1];
    setsid();
    // The console stays until DaemonReady: a start-up failure is still shown there.
    return freopen("/dev/null", "r", stdin) ? 0 : -1;
}

namespace {
// Whether standard error is the log stream a service manager gave the process (systemd names
// it in JOURNAL_STREAM as "device:inode"): what the daemon says there later (a refused
// reload) reaches the journal. Any other stream (a terminal, a pipe someone reads to its end)
// is let go.
int StderrIsServiceLog() {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat st;
    if (named == nullptr || fstat(STDERR_FILENO, &st) != 0) return 0;
    char own[64];
    snprintf(own, sizeof own, "%llu:%llu", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino);
    return strcmp(named, own) == 0;
}
}  // namespace

void DaemonReady() {
    if (readyFd < 0) return;
    fflush(nullptr);
    if (!freopen("/dev/null", "w", stdout) ||
        (!StderrIsServiceLog() && !freopen("/dev/null", "w", stderr))) {
        // Nothing more is printed anyway; the parent must still be let go.
    }
    const char byte = 1;
    while (write(readyFd, &byte, 1) < 0 && errno == EINTR) {}
    close(readyFd);
    readyFd = -1;
}

int ZibMain(int argc, char** argv, char** envp) {
    // Before any thread exists, so every thread inherits the mask (see BlockControlSignals).
    TakeRestartState();
    BlockControlSignals();
    // Progress lines must reach a pipe or a log in order, even when the process is replaced.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Asked for by themselves, as other agents answer them: nothing else is done.
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        PrintBanner();
        PrintUsage(1);
        return exitOk;
    }
    if (argc == 2 && (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0)) {
        printf("zib %s for %s\n", AgentStatus.AgentVersion, AgentStatus.AgentPlatform);
        return exitOk;
    }

    PrintBanner();
    printf("Command line checking .. ");
    TCommandLine cmd;
    const char* message = nullptr;
    if (!ParseCommandLine(argc, argv, cmd, &message)) showhelp(message);

    SetCommandLinePort(cmd.port);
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
        StartRefusedAfterRestart(cmd, error);
        return exitUsage;
    }
    if (error.Length() == 0) puts("Ok");
    else printf("Warning: %s\n", error.SetZero().Data());
    if (cmd.check) {
        PrintSettings(*ZIBSettings.Get());
        return exitOk;
    }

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
    SetEnvelopeTrace(LogEnvelopeTrace, EnvelopeTraceWanted);
    if (!SocketTest()) {
        StartRefusedAfterRestart(cmd, "no listening socket");
        return exitListen;
    }

    // A restarted image is detached already, in the process the service manager follows.
    if (!cmd.interactive && !RestartedImage() && daemon_init() != 0) {
        fprintf(stderr, "Error initializing daemon: %s\n", strerror(errno));
        return exitDaemon;
    }
    error = "";
    if (!MakeTempFolder(error)) {
        printf("Error\n%s\n\n", error.SetZero().Data());
        fflush(stdout);
        return exitUsage;
    }
    InstallControlSignals(!cmd.interactive);
    return ServingStage(argv, envp);
}
