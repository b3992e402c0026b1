// A command for the runner's tests that tells what it was started with: one line each for
// its open descriptors, blocked signals, signals not at their default action, whether it
// leads a session and a process group of its own, its working folder, standard input, and
// the variable ZIB_PROBE_VALUE. Also writes "err" to 2 and, when open, "three" to 3.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

int main() {
    std::string out = "fds";
    struct rlimit rl;
    long limit = 1 << 16;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(1 << 20))
        limit = static_cast<long>(rl.rlim_cur);
    bool three = false;
    for (long fd = 0; fd < limit; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0) continue;
        out += " " + std::to_string(fd);
        if (fd == 3) three = true;
    }

#ifdef SIGRTMAX
    const int kHighest = SIGRTMAX;
#else
    const int kHighest = 64;
#endif
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    out += "\nblocked";
    for (int sig = 1; sig <= kHighest; ++sig)
        if (sigismember(&mask, sig) == 1) out += " " + std::to_string(sig);
    out += "\nnot default";
    for (int sig = 1; sig <= kHighest; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL)
            out += " " + std::to_string(sig);
    }

    pid_t me = getpid();
    out += std::string("\nleader ") + (getsid(0) == me ? "session" : "-") + " " +
           (getpgrp() == me ? "group" : "-");
    char cwd[PATH_MAX];
    out += std::string("\ncwd ") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    char c;
    ssize_t got = read(0, &c, 1);
    out += std::string("\nstdin ") + (got == 0 ? "empty" : got > 0 ? "data" : "error");
    const char* value = getenv("ZIB_PROBE_VALUE");
    out += std::string("\nvalue ") + (value != nullptr ? value : "-") + "\n";

    if (write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 2;
    if (write(2, "err\n", 4) != 4) return 3;
    if (three && write(3, "three\n", 6) != 6) return 4;
    return 0;
}
