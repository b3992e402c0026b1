/*
 * Answers a request by running a helper program and capturing its standard output. RunLocal takes
 * the path from LocalHelperPath, forks, and reads the pipe until the output ends; the exit status,
 * fetched last, decides whether the text counts as a reply or as an error. The pipe ends are owned
 * by TFd objects and the process by a TChild.
 */
#include "tools/local.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/client.h"
#include "util/fd.h"
#include "util/platform.h"

namespace {

// Waits for the child when it goes out of scope, so that no path leaves it a zombie.
class TChild {
public:
    explicit TChild(pid_t pid) : pid_(pid) {}
    ~TChild() {
        if (pid_ > 0) Wait();
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    // The exit status, or -1 when it did not exit normally.
    int Wait() {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        // A process can be waited for only once; -1 keeps the destructor from trying again.
        pid_ = -1;
        if (r < 0 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_;
};

}  // namespace

String LocalHelperPath(const char* argv0) {
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
    // A name without a slash tells nothing of the client's directory, so the installed helper is
    // used. "./zib-query" gives "./zib-local".
    if (slash) {
        String beside = String(argv0).Copy(1, (int)(slash - argv0) + 1) + "zib-local";
        beside.SetZero();
        if (access(beside.Data(), X_OK) == 0) return beside;
    }
    return String(ZIB_LOCAL_HELPER);
}

int RunLocal(const char* argv0, const char* settingsFile, const char* command,
             const std::vector<String>& params, String& reply, String& error) {
    String helper = LocalHelperPath(argv0);
    helper.SetZero();
    std::vector<String> args;
    args.push_back(helper);
    args.push_back(String(settingsFile));
    args.push_back(String(command));
    for (const String& p : params) args.push_back(p);
    // The pointers lead into the strings of args, which must not change before execv. Both vectors
    // are built before the fork because allocating memory is not async-signal-safe.
    std::vector<char*> argv;
    for (String& a : args) argv.push_back(a.SetZero().Data());
    argv.push_back(nullptr);

    int fds[2];
    if (PlatformPipe(fds) != 0) {
        error = String("cannot make a pipe: ") + strerror(errno);
        return 0;
    }
    TFd readEnd(fds[0]);
    TFd writeEnd(fds[1]);
    pid_t pid = fork();
    if (pid < 0) {
        error = String("cannot start ") + helper + ": " + strerror(errno);
        return 0;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(writeEnd.Get(), 1) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    TChild child(pid);
    // The parent's copy of the write end must go, or read would never report the end of the
    // output.
    writeEnd.Reset();
    reply = "";
    char buf[4096];
    for (;;) {
        ssize_t n = read(readEnd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (reply.Length() + n > ZQ_MAX_REPLY) {
            error = "the local reply is too long";
            return 0;
        }
        reply.AddData(buf, (int)n);
    }
    readEnd.Reset();
    int status = child.Wait();
    // 127 is what the child exits with above when dup2 or execv fails.
    if (status == 127) {
        error = String("cannot run ") + helper;
        return 0;
    }
    if (status != 0) {
        error = String("the local test did not run (") + helper + " failed)";
        return 0;
    }
    return 1;
}
