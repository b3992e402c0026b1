// The process's life around the listening loop: the control signals, the private folder of
// temporary files, the restart into a new image in the same process (what the image hands on
// to the next one), and the end of the process.
//
// A service manager follows the agent by its process id, so a restart ("ReloadApp", a late
// fault, a finished upgrade) replaces the image in place: no fork, the pid file left as it is,
// the control signals kept blocked across execve so that one arriving meanwhile waits for the
// new image's handlers instead of killing the process under the default action.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "util/fileutils.h"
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

namespace {

// What the previous image of this process handed on; empty for a fresh start.
struct TRestartState {
    int restarted = 0;
    String upgrade;
    String folder;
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
    for (const char* name : {RESTART_ENV, CHILDREN_ENV, UPGRADE_ENV, TMPFOLDER_ENV}) {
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

}  // namespace

void TakeRestartState() {
    handedOn.restarted = TakeEnv(RESTART_ENV).Length() > 0;
    String children = TakeEnv(CHILDREN_ENV);
    String upgrade = TakeEnv(UPGRADE_ENV);
    String folder = TakeEnv(TMPFOLDER_ENV);
    if (!handedOn.restarted) return;  // set by hand: not from an image of ours
    handedOn.upgrade = upgrade;
    handedOn.folder = folder;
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

void ExecuteImageInPlace(const char* path, char** argv, int script) {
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
    execve(path, argv, env.data());
    if (script) sigaction(SIGHUP, &oldHup, nullptr);
}
