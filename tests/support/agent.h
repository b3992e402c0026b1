// The agent as a child process, for the end-to-end tests and the benchmarks: its settings
// file written from key=value pairs, the process started on it with its console in files,
// waited for until it answers, and stopped by its pid.
#ifndef ZIB_TESTS_SUPPORT_AGENT_H
#define ZIB_TESTS_SUPPORT_AGENT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/client.h"
#include "protocol/twofish.h"
#include "support/files.h"
#include "support/wait.h"
#include "util/qdstring.h"

// POSIX leaves the declaration to the program.
extern char** environ;

namespace support {

// The lines of a settings file, "key=value" in the order the keys were first set.
class AgentSettings {
public:
    AgentSettings& Set(const std::string& key, const std::string& value) {
        for (auto& kv : items_)
            if (kv.first == key) {
                kv.second = value;
                return *this;
            }
        items_.emplace_back(key, value);
        return *this;
    }
    AgentSettings& Erase(const std::string& key) {
        for (size_t i = 0; i < items_.size(); i++)
            if (items_[i].first == key) {
                items_.erase(items_.begin() + static_cast<long>(i));
                break;
            }
        return *this;
    }
    // The value of key, "" when it is not set.
    std::string Get(const std::string& key) const {
        for (const auto& kv : items_)
            if (kv.first == key) return kv.second;
        return "";
    }
    int Port() const { return std::atoi(Get("port").c_str()); }
    // A comment line, then one line per key. false when the file could not be written.
    bool Write(const std::string& path) const {
        std::string text = "# test agent\n";
        for (const auto& kv : items_) text += kv.first + "=" + kv.second + "\n";
        return WriteFile(path, text);
    }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

#ifdef ZIB_TEST_EMULATOR
// Whether path is a program for the processor of a build that runs under an emulator here
// (ZIB_TEST_EMULATOR, from CMAKE_CROSSCOMPILING_EMULATOR): an ELF file that differs from this
// machine's /bin/sh in class, byte order or machine. A copy of the build's programs (one
// installed, say) is started through the emulator; scripts and this machine's programs as
// they are.
inline bool ForeignProgram(const std::string& path) {
    auto head = [](const char* name, unsigned char(&b)[20]) {
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool whole = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        close(fd);
        return whole && std::memcmp(b, "\177ELF", 4) == 0;
    };
    unsigned char here[20], there[20];
    if (!head("/bin/sh", here) || !head(path.c_str(), there)) return false;
    return here[4] != there[4] || here[5] != there[5] || std::memcmp(here + 18, there + 18, 2) != 0;
}
#endif

// Starts argv[0] (a path) with standard input from /dev/null, standard output into outPath
// and standard error into errPath (each created or truncated; errPath "": the same file as
// standard output), env added to the environment. The pid, or -1. Everything the child
// needs is made before the fork: the child of a parent with threads may only make
// async-signal-safe calls until it runs the program.
inline pid_t SpawnProcess(const std::vector<std::string>& argv, const std::string& outPath,
                          const std::string& errPath,
                          const std::map<std::string, std::string>& env = {}) {
    if (argv.empty()) return -1;
    std::vector<std::string> run = argv;
#ifdef ZIB_TEST_EMULATOR
    // (qemu's -0: the program is told its own path as argv[0], as when started directly.)
    if (ForeignProgram(argv[0])) run.insert(run.begin(), {ZIB_TEST_EMULATOR, "-0", argv[0]});
#endif
    std::vector<char*> args;
    for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; e++) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
        if (env.count(name) == 0) vars.push_back(*e);
    }
    for (const auto& kv : env) vars.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    const char* const out = outPath.c_str();
    const char* const err = errPath.empty() ? nullptr : errPath.c_str();

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = err ? open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600) : o;
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// Waits up to timeoutMs for the child pid to end: 1 with its wait status in status (or when
// it is no child of ours), 0 while it runs.
inline int WaitChild(pid_t pid, int timeoutMs, int& status) {
    return WaitUntil(
               [&] {
                   const pid_t r = waitpid(pid, &status, WNOHANG);
                   return r == pid || (r < 0 && errno == ECHILD);
               },
               timeoutMs)
               ? 1
               : 0;
}

// One agent process (or a peer server beside it), started by Start and stopped, at the
// latest, when the object goes (SIGTERM, then SIGKILL after two seconds).
class AgentProcess {
public:
    AgentProcess() = default;
    ~AgentProcess() { Stop(2000); }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts `binary <options...> <config>` with its console as SpawnProcess puts it.
    // 1 when the process was made.
    int Start(const std::string& binary, const std::string& config, const std::string& outPath,
              const std::string& errPath = "", const std::vector<std::string>& options = {"-i"},
              const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {binary};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(config);
        return StartProgram(argv, outPath, errPath, env);
    }
    // Starts any server program the same way (a peer of the benchmarks).
    int StartProgram(const std::vector<std::string>& argv, const std::string& outPath,
                     const std::string& errPath = "",
                     const std::map<std::string, std::string>& env = {}) {
        Stop(0);
        pid_ = SpawnProcess(argv, outPath, errPath, env);
        status_ = 0;
        ended_ = pid_ <= 0;
        return pid_ > 0;
    }

    // Asks "GetInfo" of 127.0.0.1:port until the agent answers it: 1 then, 0 when timeoutMs
    // pass or the process ends first.
    int WaitAnswering(int port, const String& password, int timeoutMs = 10000) {
        Twofish_initialise();  // the client seals its requests
        return WaitUntil(
                   [&] {
                       if (!Running()) return true;
                       String reply, error;
                       return zqQuery("127.0.0.1", port, password, zqBuildRequestText("GetInfo"),
                                      1000, reply, error) == ZQ_OK;
                   },
                   timeoutMs) &&
                       Running()
                   ? 1
                   : 0;
    }

    // 1 while the process runs; once it has ended, its status is kept (ExitStatus).
    int Running() {
        if (ended_) return 0;
        ended_ = WaitChild(pid_, 0, status_) != 0;
        return !ended_;
    }

    // Waits up to timeoutMs for the process to end: 1 when it has (its wait status in
    // status), 0 while it runs or when none was started.
    int WaitExit(int timeoutMs, int& status) {
        if (pid_ <= 0) return 0;
        if (!ended_ && !WaitChild(pid_, timeoutMs, status_)) return 0;
        ended_ = true;
        status = status_;
        return 1;
    }

    // Ends the process: SIGTERM and up to graceMs for it to end, then SIGKILL (at once when
    // graceMs is 0). 1 when it ended by itself within the time or was not running, 0 when it
    // had to be killed.
    int Stop(int graceMs) {
        if (ended_) return 1;
        int ended = 0;
        if (graceMs > 0) {
            kill(pid_, SIGTERM);
            ended = WaitChild(pid_, graceMs, status_);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
        }
        ended_ = true;
        return ended;
    }

    // The process started last, also once it has ended; -1 before a start.
    pid_t Pid() const { return pid_; }
    // The wait status of the process once it has ended.
    int ExitStatus() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = true;  // no process, or it has been reaped
};

}  // namespace support

#endif
