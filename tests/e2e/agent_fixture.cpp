/*
 * Runs programs and agents as child processes for the end-to-end tests and collects how they ended
 * and what they printed. Output goes to files in a temporary folder, so waiting for a text means
 * rereading a file until a deadline. An Agent writes its settings file, starts the process on it,
 * answers queries through the client module and stops the process when destroyed. In an
 * AddressSanitizer build the reports also land in files, which are turned into test failures once
 * the processes have been told to end.
 */
#include "e2e/agent_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/globals.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "support/process.h"

namespace e2e {

namespace {

// Exactly one of code and signal is set: after exit(3) r holds exited 1 and code 3, after SIGKILL
// exited stays 0 and signal is 9.
void FillResult(int status, RunResult& r) {
    if (WIFEXITED(status)) {
        r.exited = 1;
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

}  // namespace

PortHolder::PortHolder(int port) : sock_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // A failed bind or listen ends in the same state as a failed socket call, sock_ at -1, which
    // is what Ok() tests and what keeps the destructor from closing twice.
    if (sock_ >= 0 && (bind(sock_, (sockaddr*)&a, sizeof(a)) != 0 || listen(sock_, 4) != 0)) {
        close(sock_);
        sock_ = -1;
    }
}

PortHolder::~PortHolder() {
    if (sock_ >= 0) close(sock_);
}

RunResult Run(const std::vector<std::string>& argv, int timeoutMs,
              const std::map<std::string, std::string>& env) {
    TempDir dir;
    RunResult r;
    pid_t pid = support::SpawnProcess(argv, dir.File("out"), dir.File("err"), env);
    int status = 0;
    // When no process was started, r keeps its defaults (exited 0, code -1, signal 0), which a
    // test can tell from a real exit.
    if (pid > 0) {
        if (!support::WaitChild(pid, timeoutMs, status)) {
            // The kill must be followed by a blocking waitpid: it reaps the child and gives the
            // status that shows the timeout as signal 9.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        FillResult(status, r);
    }
    r.out = ReadFile(dir.File("out"));
    r.err = ReadFile(dir.File("err"));
    return r;
}

AgentConfig::AgentConfig(const TempDir& dir) {
    Set("zibpath", ZIB_BINARY);
    Set("host", "127.0.0.1");
    Set("port", std::to_string(FreePort()));
    Set("password", kPassword);
    Set("tmpdir", dir.Path());
    Set("logsuccess", "1");
    Set("logfails", "1");
    Set("oklogfile", "ok.log");
    Set("badlogfile", "bad.log");
    Set("verboselogfile", "verbose.log");
}

// Queries use kPassword, not the password in config, so a test that sets another one there gets
// its requests sealed with the wrong password.
Agent::Agent(const TempDir& dir, const AgentConfig& config, const std::vector<std::string>& options,
             const std::string& binary, const std::map<std::string, std::string>& env)
    : port_(config.Port()),
      outPath_(dir.File("console.out")),
      errPath_(dir.File("console.err")),
      configPath_(dir.File("zib.cfg")),
      password_(kPassword) {
    Twofish_initialise();  // Query seals its requests
    config.Write(configPath_);
    std::map<std::string, std::string> environment = env;
#ifdef ZIB_E2E_ASAN
    // Every report of the agent, also of a detached one whose standard error is /dev/null by
    // then, and the leak check it makes as it ends, lands in a file that the end of the test
    // looks at.
    sanitizerLog_ = dir.File("sanitizer");
    const char* inherited = getenv("ASAN_OPTIONS");
    // Options given by the test win over the inherited ones, and log_path is appended to whichever
    // apply: "a=1" becomes "a=1:log_path=...".
    std::string asanOptions = environment.count("ASAN_OPTIONS") ? environment["ASAN_OPTIONS"]
                                                                : (inherited ? inherited : "");
    environment["ASAN_OPTIONS"] =
        asanOptions + (asanOptions.empty() ? "" : ":") + "log_path=" + sanitizerLog_;
#endif
    process_.Start(binary, configPath_, outPath_, errPath_, options, environment);
}

namespace {

// Fails the test with each sanitizer report under prefix, and removes it (reported once).
void ReportSanitizerFiles(const std::string& prefix) {
    // The sanitizer adds "." and the process id to log_path, so "/t/sanitizer" is split into "/t"
    // and "sanitizer", and "sanitizer.42" matches while "sanitizer2" does not.
    const size_t slash = prefix.rfind('/');
    const std::string folder = prefix.substr(0, slash), name = prefix.substr(slash + 1);
    for (const std::string& n : FilesIn(folder))
        if (n.compare(0, name.size() + 1, name + ".") == 0) {
            ADD_FAILURE() << "sanitizer report of an agent:\n" << ReadFile(folder + "/" + n);
            unlink((folder + "/" + n).c_str());
        }
}

}  // namespace

Agent::~Agent() {
#ifdef ZIB_E2E_ASAN
    // Ended by a signal it handles, the agent makes its leak check on the way out; one that
    // does not end in time is a fault of its own, and is killed.
    if (!process_.Stop(10000)) ADD_FAILURE() << "the agent did not end within 10 s of SIGTERM";
#else
    process_.Stop(0);
#endif
    // Comes after the stop, because the leak report is written only as the agent ends.
    if (!sanitizerLog_.empty()) ReportSanitizerFiles(sanitizerLog_);
}

std::string Agent::Output() const { return ReadFile(outPath_); }

std::string Agent::ErrorOutput() const { return ReadFile(errPath_); }

bool Agent::WaitForOutput(const std::string& text, int timeoutMs, int times) const {
    return WaitUntil(
        [&] {
            std::string out = Output();
            int found = 0;
            // Moving on by one character counts overlapping matches too: "aa" is found twice in
            // "aaa".
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                found++;
            return found >= times;
        },
        timeoutMs);
}

int Agent::WaitExit(int timeoutMs, RunResult& result) {
    int status = 0;
    // On a timeout result is left untouched.
    if (!process_.WaitExit(timeoutMs, status)) return 0;
    FillResult(status, result);
    result.out = Output();
    result.err = ReadFile(errPath_);
    return 1;
}

bool Agent::Running() { return process_.Running() != 0; }

int Agent::Query(const String& requestText, String& reply, String* error) const {
    String err;
    int r = zqQuery(queryHost_.c_str(), port_, String(password_.c_str()), requestText, kReplyWaitMs,
                    reply, err);
    if (error) *error = err;
    return r;
}

int Agent::Query(const char* command, std::initializer_list<String> params, String& reply) const {
    return Query(zqBuildRequestText(command, params), reply);
}

std::string PrivateFolderIn(const std::string& tmpdir) {
    for (const std::string& n : FilesIn(tmpdir)) {
        struct stat st;
        std::string path = tmpdir + "/" + n;
        // lstat does not follow links, so a symbolic link to a folder is not taken for the private
        // one.
        if (n.size() > 10 && n.compare(0, 4, "zib.") == 0 && lstat(path.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            return path;
    }
    return "";
}

DaemonGuard::~DaemonGuard() {
#ifdef ZIB_E2E_ASAN
    // As for an agent of ours: a detached one left running makes its leak check as it ends.
    for (pid_t pid : support::ProcessesWithArgument(marker_)) kill(pid, SIGTERM);
    if (!WaitUntil([&] { return support::ProcessesWithArgument(marker_).empty(); }, 10000))
        ADD_FAILURE() << support::ProcessesWithArgument(marker_).size()
                      << " process(es) did not end within 10 s of SIGTERM";
#endif
    // The processes are looked up afresh, so after the SIGTERM round this reaches just those still
    // running; in a plain build it is the only step.
    for (pid_t pid : support::ProcessesWithArgument(marker_)) kill(pid, SIGKILL);
#ifdef ZIB_E2E_ASAN
    // Here marker_ serves as a folder path too, and matches an Agent's reports when it is that
    // agent's temporary folder.
    ReportSanitizerFiles(marker_ + "/sanitizer");
#endif
}

pid_t ReadPid(const std::string& path) {
    pid_t pid = 0;
    // Text without a leading number parses as 0, so a file still empty is read again.
    WaitUntil([&] { return (pid = atoi(ReadFile(path).c_str())) > 0; }, 10000);
    return pid;
}

// A load exports its temporary directory as TMPDIR; this process keeps its own.
int LoadSettingsFile(const std::string& path, TZIBSettings& s, String& msg) {
    const char* tmp = getenv("TMPDIR");
    // Copied because changing the environment may invalidate the pointer from getenv; afterwards
    // tmp only tells whether TMPDIR was set at all.
    const std::string saved = tmp ? tmp : "";
    snprintf(s.configFile, sizeof(s.configFile), "%s", path.c_str());
    const int r = s.LoadOptions_(msg);
    if (tmp) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    return r;
}

}  // namespace e2e
