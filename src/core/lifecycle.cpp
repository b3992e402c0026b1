// The process's life around the listening loop: the control signals, the private folder of
// temporary files, the restart into a new image in the same process (what the image hands on
// to the next one), and the end of the process.
//
// A service manager follows the agent by its process id, so a restart ("ReloadApp", a late
// fault, a finished upgrade) replaces the image in place: no fork, the pid file left as it is,
// the control signals kept blocked across execve so that one arriving meanwhile waits for the
// new image's handlers instead of killing the process under the default action.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/globals.h"
#include "config/log.h"
#include "core/leftovers.h"
#include "core/lifecycle.h"
#include "core/startup.h"
#include "core/upgrade.h"
#include "core/zib.h"
#include "net/iplib.h"
#include "util/fileutils.h"
#include "util/lock.h"
#include "util/runner.h"
#include "util/tempfile.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZIB_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIB_LEAK_CHECK 1
#endif
#endif
#ifdef ZIB_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

const char* const RESTART_ENV = "ZIB_RESTART";
const char* const CHILDREN_ENV = "ZIB_CHILDREN";
const char* const UPGRADE_ENV = "ZIB_UPGRADE";
const char* const TMPFOLDER_ENV = "ZIB_TMPFOLDER";
const char* const LISTEN_ENV = "ZIB_LISTEN";

namespace {

// What the previous image of this process handed on; empty for a fresh start.
struct TRestartState {
    int restarted = 0;
    String upgrade;
    String folder;
    int listenFd[LISTEN_SOCKETS_MAX] = {-1, -1};  // the listening sockets it left open
    int listenCount = 0;
} handedOn;

const int kControlSignals[] = {SIGHUP, SIGTERM, SIGINT};

void ControlSet(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : kControlSignals) sigaddset(&set, sig);
}

void TerminateSignal(int) { ZIBFlags.terminateRequested = TERMINATE_BY_SIGNAL; }

void Handle(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Takes one variable out of the environment; its value, or empty.
String TakeEnv(const char* name) {
    const char* v = std::getenv(name);
    String value(v != nullptr ? v : "");
    unsetenv(name);
    return value;
}

int IsHandedOnName(const char* entry) {
    for (const char* name : {RESTART_ENV, CHILDREN_ENV, UPGRADE_ENV, TMPFOLDER_ENV, LISTEN_ENV}) {
        size_t n = std::strlen(name);
        if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return 1;
    }
    return 0;
}

// The folder an earlier image made, when it is still ours to use: a folder (not a link) of
// this user, owner-only, right under the temporary folder in force.
int FolderStillOurs(const String& folder, const String& tmpDir) {
    if (folder.Length() == 0) return 0;
    String f(folder), parent(tmpDir);
    f.SetZero();
    parent.SetZero();
    String prefix = IncludeTrailingPathDelimiter(parent.Length() ? parent : String(".")) + "zib.";
    prefix.SetZero();
    const size_t n = static_cast<size_t>(prefix.Length());
    if (std::strncmp(f.Data(), prefix.Data(), n) != 0 || std::strchr(f.Data() + n, '/') != nullptr)
        return 0;
    struct stat st;
    if (lstat(f.Data(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

void SetCloseOnExec(int fd, int on) {
    const int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) return;
    fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// The descriptor numbers "3,4" of the listening sockets handed on; bad numbers are dropped.
void TakeListenNumbers(const String& text) {
    String t(text);
    t.SetZero();
    const char* p = t.Data();
    while (p != nullptr && *p != '\0' && handedOn.listenCount < LISTEN_SOCKETS_MAX) {
        char* end = nullptr;
        const long fd = std::strtol(p, &end, 10);
        if (end == p) break;
        // Open descriptors only, and none of the standard streams.
        if (fd > 2 && fd < INT_MAX && fcntl(static_cast<int>(fd), F_GETFD, 0) >= 0) {
            // No child may inherit them from here on.
            SetCloseOnExec(static_cast<int>(fd), 1);
            handedOn.listenFd[handedOn.listenCount++] = static_cast<int>(fd);
        }
        if (*end != ',') break;
        p = end + 1;
    }
}

}  // namespace

void TakeRestartState() {
    handedOn.restarted = TakeEnv(RESTART_ENV).Length() > 0;
    String children = TakeEnv(CHILDREN_ENV);
    String upgrade = TakeEnv(UPGRADE_ENV);
    String folder = TakeEnv(TMPFOLDER_ENV);
    String listen = TakeEnv(LISTEN_ENV);
    if (!handedOn.restarted) return;  // set by hand: not from an image of ours
    handedOn.upgrade = upgrade;
    handedOn.folder = folder;
    TakeListenNumbers(listen);
    children.SetZero();
    const char* p = children.Data();
    while (p != nullptr && *p != '\0') {
        char* end = nullptr;
        long pid = std::strtol(p, &end, 10);
        if (end == p) break;
        if (pid > 0) RunnerAdoptChild(static_cast<pid_t>(pid));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',') break;
    }
}

int RestartedImage() { return handedOn.restarted; }

namespace {
// The port "-p" gave, 0 without: a new image starts from it, not from the port in force.
int commandLinePort = 0;

// The reasons of a failed load on one line: they come as lines of their own.
String OneLine(const String& text) {
    String line = text.ReplaceAll("\r", " ", 0).ReplaceAll("\n", " ", 0);
    line.RemoveRepeats(' ');
    line.Trim();
    line.SetZero();
    return line;
}
}  // namespace

void SetCommandLinePort(int port) { commandLinePort = port; }

int CheckNextImageSettings(String& error, int replacing) {
    error = "";
    PZIBSettings now = ZIBSettings.Get();
    String loadMsg;
    int loaded;
    {
        // As the next image will load it: from a fresh record with what the command line set.
        TMutexLock lock(optmutex);
        TZIBSettings next;
        next.interactive = now->interactive;
        next.verbose = now->verbose;
        next.verboseDebug = now->verboseDebug;
        next.port = commandLinePort;
        std::memcpy(next.configFile, now->configFile, sizeof(next.configFile));
        loaded = next.LoadOptions_(loadMsg);
        // The load exports its temporary folder: the one in force stays.
        if (now->tmpDir.Length() > 0) setenv("TMPDIR", now->tmpDir.Data(), 1);
        if (loaded && !replacing) {
            String path(next.zibPath);
            path.SetZero();
            if (access(path.Data(), X_OK) != 0) {
                loadMsg = String("Cannot start ") + path + ": " + GetErrorStr(errno);
                loaded = 0;
            }
        }
    }
    if (!loaded) error = OneLine(loadMsg);
    return loaded;
}

void SettingsRefused(const char* what, const String& reason) {
    String text = OneLine(reason);
    showmessage("%s refused: %s\n", LOCAL, mtBad, 1, what, text.Data());
    // Also where a service manager collects the daemon's messages (see DaemonReady).
    fprintf(stderr, "zib: %s refused: %s\n", what, text.Data());
    fflush(stderr);
}

int TakeHandedListenSockets(const char* host, int port, TListenSockets& out, unsigned& addrLen) {
    out = TListenSockets();
    if (handedOn.listenCount == 0) return 0;
    const int taken =
        TcpListenAdopt(host, port, handedOn.listenFd, handedOn.listenCount, out, &addrLen);
    if (taken == 0) {
        // Opened for another host or port than the settings name now: the connections
        // waiting on them go with them, and the caller listens anew.
        for (int i = 0; i < handedOn.listenCount; i++) {
            struct stat st;
            if (fstat(handedOn.listenFd[i], &st) == 0 && S_ISSOCK(st.st_mode))
                close(handedOn.listenFd[i]);
        }
    }
    handedOn.listenCount = 0;
    return taken;
}

void BlockControlSignals() {
    sigset_t set;
    ControlSet(set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallControlSignals(int detached) {
    Handle(SIGTERM, TerminateSignal);
    Handle(SIGINT, TerminateSignal);
    if (detached) Handle(SIGHUP, reloadcfg);
}

void DeliverControlSignals() {
    sigset_t set, pending;
    ControlSet(set);
    if (sigpending(&pending) != 0) return;
    int any = 0;
    for (int sig : kControlSignals) any |= sigismember(&pending, sig) == 1;
    if (!any) return;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int MakeTempFolder(String& error) {
    PZIBSettings s = ZIBSettings.Get();
    AgentTempFolder.SetNotice(LogTempFolderNotice);
    int made = 0;
    if (FolderStillOurs(handedOn.folder, s->tmpDir)) {
        // The earlier image's folder, with the files of its requests gone.
        String f(handedOn.folder);
        f.SetZero();
        made = AgentTempFolder.Adopt(f.Data(), s->tmpDir);
    } else if (handedOn.folder.Length() > 0) {
        // Made under another temporary folder than the one in force now: this image makes
        // its own, and the old one goes.
        String f(handedOn.folder);
        f.SetZero();
        struct stat st;
        if (lstat(f.Data(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            RemoveFolderAndFiles(f.Data(), nullptr);
    }
    if (!made && !AgentTempFolder.Make(s->tmpDir, error)) return 0;
    RemoveLeftovers(s->tmpDir, s->zibPath, AgentTempFolder.Path());
    return 1;
}

void LogUpgradeOutcome() {
    if (handedOn.upgrade.Length() == 0) return;
    // One line whatever the shell's error text held.
    String text = handedOn.upgrade.ReplaceAll("\r", " ", 0).ReplaceAll("\n", " ", 0);
    text.SetZero();
    if (text == "installed") {
        showmessage("Upgrade installed\n", LOCAL, mtOk, 0);
    } else {
        String path = ZIBSettings.Get()->zibPath;
        showmessage("Upgrade %s, still running %s\n", LOCAL, mtBad, 1, text.Data(),
                    path.SetZero().Data());
    }
    handedOn.upgrade = "";
}

[[noreturn]] void EndProcess(int code) {
    AgentTempFolder.Remove();
    FlushConsole();
    fflush(nullptr);
#ifdef ZIB_LEAK_CHECK
    // Detached sessions may still run, so no static destructor may run under them and the
    // process ends by _exit: the leak check that exit() would run is made here.
    __lsan_do_leak_check();
#endif
    _exit(code);
}

int ImageTakesListenSockets(const char* path) {
    // An image takes them when it knows the variable that names them: one built before that
    // would find its port taken and end, leaving the host without an agent.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const size_t n = std::strlen(LISTEN_ENV);
    char buf[65536];
    size_t have = 0;  // bytes in buf, the last n - 1 of the previous read first
    int found = 0;
    for (;;) {
        const ssize_t got = read(fd, buf + have, sizeof(buf) - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
        for (size_t i = 0; i + n <= have && !found; i++)
            found = std::memcmp(buf + i, LISTEN_ENV, n) == 0;
        if (found) break;
        const size_t keep = have < n - 1 ? have : n - 1;
        std::memmove(buf, buf + have - keep, keep);
        have = keep;
    }
    close(fd);
    return found;
}

void ExecuteImageInPlace(const char* path, char** argv, int script, const TListenSockets& socks) {
    // Requests cut off by the restart leave their files; an upgrade keeps its own two.
    const char* const upgradeFiles[] = {UPGRADE_FILE, UPGRADE_SCRIPT, nullptr};
    AgentTempFolder.Clear(script ? upgradeFiles : nullptr);

    std::vector<std::string> added;
    added.push_back(std::string(RESTART_ENV) + "=1");
    pid_t pids[4096];
    int n = RunnerChildren(pids, 4096);
    if (n > 0) {
        std::string list = std::string(CHILDREN_ENV) + "=";
        for (int i = 0; i < n; ++i) {
            if (i > 0) list += ',';
            list += std::to_string(static_cast<long>(pids[i]));
        }
        added.push_back(list);
    }
    if (AgentTempFolder.Path().Length() > 0)
        added.push_back(std::string(TMPFOLDER_ENV) + "=" + AgentTempFolder.Path().Data());
    // The listening sockets stay open across execve: connections that come meanwhile wait in
    // their queue for the next image. (Children close every descriptor above their standard
    // streams, so none inherits them while they are open across exec.)
    if (socks.count > 0) {
        std::string list = std::string(LISTEN_ENV) + "=";
        for (int i = 0; i < socks.count; i++) {
            if (i > 0) list += ',';
            list += std::to_string(socks.fd[i]);
        }
        added.push_back(list);
    }
    // The environment as it is now: the array main was given may have been freed by setenv.
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!IsHandedOnName(*e)) env.push_back(*e);
    for (std::string& a : added) env.push_back(&a[0]);
    env.push_back(nullptr);

    // The shell clears the signal mask as it starts, so a reload signal pending then would end
    // it: it is ignored through the script instead (the new image reads the settings file
    // afresh anyway). A termination signal still ends the process there, as it should.
    struct sigaction oldHup;
    if (script) {
        struct sigaction ign;
        std::memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGHUP, &ign, &oldHup);
    }
    FlushConsole();
    fflush(nullptr);
    for (int i = 0; i < socks.count; i++) SetCloseOnExec(socks.fd[i], 0);
    execve(path, argv, env.data());
    for (int i = 0; i < socks.count; i++) SetCloseOnExec(socks.fd[i], 1);
    if (script) sigaction(SIGHUP, &oldHup, nullptr);
}
