#include "tools/local.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

namespace {

// The folder of the running client with a '/' at its end, links resolved; empty when unknown.
// A name without '/' was found along PATH, as the shell does.
String OwnFolder(const char* argv0) {
    if (!argv0 || !*argv0) return String();
    String found;
    if (strchr(argv0, '/')) {
        found = argv0;
    } else {
        const char* path = getenv("PATH");
        while (path && *path && found.Length() == 0) {
            const char* colon = strchr(path, ':');
            int n = colon ? (int)(colon - path) : (int)strlen(path);
            String candidate = n > 0 ? String(path).Copy(1, n) : String(".");
            candidate += String("/") + argv0;
            candidate.SetZero();
            if (access(candidate.Data(), X_OK) == 0) found = candidate;
            path = colon ? colon + 1 : nullptr;
        }
    }
    if (found.Length() == 0) return String();
    char resolved[PATH_MAX];
    if (!realpath(found.SetZero().Data(), resolved)) return String();
    const char* slash = strrchr(resolved, '/');
    return slash ? String(resolved).Copy(1, (int)(slash - resolved) + 1) : String();
}

}  // namespace

String LocalHelperPath(const char* argv0) {
    String folder = OwnFolder(argv0);
    if (folder.Length() > 0) {
        for (const char* rel : {"zib-local", ZIB_LOCAL_HELPER_FROM_BIN}) {
            String candidate = folder + rel;
            candidate.SetZero();
            if (access(candidate.Data(), X_OK) == 0) return candidate;
        }
    }
    return String(ZIB_LOCAL_HELPER);
}

int RunLocal(const char* argv0, const char* settingsFile, const char* command,
             const std::vector<String>& params, String& reply, String& error, int quiet) {
    String helper = LocalHelperPath(argv0);
    helper.SetZero();
    std::vector<String> args;
    args.push_back(helper);
    args.push_back(String(settingsFile));
    args.push_back(String(command));
    for (const String& p : params) args.push_back(p);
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
    TFd silence(quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
    pid_t pid = fork();
    if (pid < 0) {
        error = String("cannot start ") + helper + ": " + strerror(errno);
        return 0;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(writeEnd.Get(), 1) < 0) _exit(127);
        if (silence.Valid() && dup2(silence.Get(), 2) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    TChild child(pid);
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
