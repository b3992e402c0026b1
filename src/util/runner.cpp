#include "util/runner.h"

#include "util/fd.h"
#include "util/lock.h"
#include "util/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The error text of a command ended by a signal.
const char* const RUNNER_ABNORMAL_END = "abnormal termination";

// ---------------------------------------------------------------------------------------
// Texts and descriptors

String ErrorText(int err) {
    char buf[256];
    return String(PlatformErrorText(err, buf, sizeof buf));
}

// Moves a descriptor of ours above 3, so that the child's dup2 onto 0-3 never overwrites it.
int MoveAbove3(int fd) { return PlatformMoveFdAbove(fd, 3); }

int OpenCloseOnExec(const char* path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    return MoveAbove3(fd);
}

// ---------------------------------------------------------------------------------------
// What the child is given, all made before the fork

// Stages at which the child can fail; a forked child writes the stage and errno to the pipe.
// stFork: no child could be made at all.
enum { stChdir = 1, stExec = 2, stFork = 3 };

struct TChildReport {
    int stage;
    int err;
};

struct TChildPlan {
    const char* const* argv = nullptr;
    std::vector<std::string> candidates;  // paths to try, in PATH order
    std::vector<const char*> shellArgv;   // "sh", <candidate>, argv[1..]: for ENOEXEC
    char* const* envp = nullptr;
    const char* workDir = nullptr;
    int fd[4] = {-1, -1, -1, -1};  // sources for 0-3 (-1 at 3: closed)
    int reportFd = -1;             // write end of the report pipe
    int fdLimit = 0;               // descriptors below this may be open
    int maxSignal = 0;
    bool spawn = false;  // started by PlatformSpawnChild, not forked
};

// The candidates execvp would try for name.
void PlanCandidates(const char* name, std::vector<std::string>& out) {
    if (std::strchr(name, '/') != nullptr) {
        out.emplace_back(name);
        return;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    const char* p = path;
    for (;;) {
        const char* end = std::strchr(p, ':');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string c(p, len);  // an empty element is the working directory
        if (len > 0 && c[len - 1] != '/') c += '/';
        c += name;
        if (c.size() < PATH_MAX) out.push_back(c);
        if (end == nullptr) break;
        p = end + 1;
    }
}

// The descriptors the child closes: those below the open-files limit, at most the first
// 65536. The agent opens its own descriptors close-on-exec; this closing is the second line,
// and a limit raised into the millions would otherwise cost milliseconds per command.
int DescriptorLimit() {
    const long kMost = 65536;
    struct rlimit rl;
    long limit = -1;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(kMost))
        limit = static_cast<long>(rl.rlim_cur);
    else limit = kMost;
    return static_cast<int>(limit);
}

// Whether an exec error may be one of the candidate's path rather than the program's, so that
// the PATH search goes on to the next candidate (permission denied is told only when no
// candidate could be run).
bool PassOver(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG ||
           err == ESTALE || err == ENODEV || err == ETIMEDOUT || err == EACCES;
}

// ---------------------------------------------------------------------------------------
// The child: async-signal-safe calls only

// Where the child keeps the write end of the report pipe.
const int kReportFd = 4;

[[noreturn]] void ChildFail(int stage, int err) {
    TChildReport r = {stage, err};
    ssize_t w;
    do {
        w = write(kReportFd, &r, sizeof r);
    } while (w < 0 && errno == EINTR);
    _exit(255);
}

// Closes every descriptor from `from` up to limit. poll marks the numbers that are not open,
// so a large limit costs one call per batch instead of one per number.
void CloseFrom(int from, int limit) {
    const int kBatch = 128;
    struct pollfd pfd[kBatch];
    for (int base = from; base < limit; base += kBatch) {
        int n = limit - base < kBatch ? limit - base : kBatch;
        for (int i = 0; i < n; ++i) {
            pfd[i].fd = base + i;
            pfd[i].events = 0;
            pfd[i].revents = 0;
        }
        int polled = poll(pfd, static_cast<nfds_t>(n), 0);
        for (int i = 0; i < n; ++i)
            if (polled < 0 || !(pfd[i].revents & POLLNVAL)) close(base + i);
    }
}

[[noreturn]] void ChildMain(const TChildPlan& plan, std::vector<const char*>& shellArgv) {
    // The agent's handlers and ignored signals must not reach the command; signals stay
    // blocked (as the parent blocked them for the fork) until the dispositions are reset.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig <= plan.maxSignal; ++sig) sigaction(sig, &dfl, nullptr);

    setsid();

    // Copies above kReportFd first, since a source may itself be one of 0-4; then the streams
    // onto 0-3 and the report pipe onto kReportFd (close-on-exec again: dup2 clears it).
    int report = fcntl(plan.reportFd, F_DUPFD, kReportFd + 1);
    int src[4];
    for (int i = 0; i < 4; ++i)
        src[i] = plan.fd[i] >= 0 ? fcntl(plan.fd[i], F_DUPFD, kReportFd + 1) : -1;
    for (int i = 0; i < 4; ++i) {
        if (src[i] >= 0) {
            while (dup2(src[i], i) < 0 && errno == EINTR) {}
        } else if (i == 3) {
            close(3);
        }
    }
    if (report >= 0) {
        while (dup2(report, kReportFd) < 0 && errno == EINTR) {}
        fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    } else {
        close(kReportFd);
    }
    CloseFrom(kReportFd + 1, plan.fdLimit);

    if (plan.workDir != nullptr && chdir(plan.workDir) != 0) ChildFail(stChdir, errno);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // The PATH search of execvp: a candidate that is missing or not searchable is passed
    // over; permission denied is reported only when no candidate could be run.
    int lastErr = ENOENT;
    int sawAccess = 0;
    char* const* argv = const_cast<char* const*>(plan.argv);
    for (const std::string& c : plan.candidates) {
        const char* path = c.c_str();
        int err;
        // A script file that a thread of the agent has just written may still be open for
        // writing in another child that has not reached its own exec yet.
        for (int tries = 0;; ++tries) {
            execve(path, argv, plan.envp);
            err = errno;
            if (err != ETXTBSY || tries >= 50) break;
            struct timespec ts = {0, 2 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (err == ENOEXEC) {
            shellArgv[1] = path;
            execve("/bin/sh", const_cast<char* const*>(shellArgv.data()), plan.envp);
            err = errno;
        }
        lastErr = err;
        if (err == EACCES) sawAccess = 1;
        if (PassOver(err)) continue;
        break;
    }
    ChildFail(stExec, sawAccess && (lastErr == ENOENT || lastErr == ENOTDIR) ? EACCES : lastErr);
}

// ---------------------------------------------------------------------------------------
// Starting without a fork: the steps of ChildMain that need the child are file actions and
// attributes of PlatformSpawnChild; the PATH search and the shell for a file that is no
// executable image happen here, one start per candidate, with the same errors.

// Why chdir(dir) would fail, or 0. Looking up "." inside dir takes what entering it takes: a
// folder that exists, with search permission on it and on the way to it.
int WorkDirError(const char* dir) {
    if (dir[0] == '\0') return ENOENT;
    std::string dot(dir);
    dot += "/.";
    struct stat st;
    return stat(dot.c_str(), &st) == 0 ? 0 : errno;
}

// Starts the plan's command; the pid, or -1 with the stage and errno of the failure.
pid_t SpawnCommand(TChildPlan& plan, int& stage, int& err) {
    stage = stChdir;
    if (plan.workDir != nullptr && (err = WorkDirError(plan.workDir)) != 0) return -1;

    TPlatformChild child;
    child.envp = plan.envp;
    child.workDir = plan.workDir;
    for (int i = 0; i < 4; ++i) child.fd[i] = plan.fd[i];

    int lastErr = ENOENT;
    int sawAccess = 0;
    for (const std::string& c : plan.candidates) {
        const char* path = c.c_str();
        // A candidate that is not there costs no child. Only where the name means the same
        // here as after the child's chdir.
        struct stat st;
        if ((path[0] == '/' || plan.workDir == nullptr) && stat(path, &st) != 0 &&
            (errno == ENOENT || errno == ENOTDIR)) {
            lastErr = errno;
            continue;
        }
        pid_t pid = -1;
        int rc;
        child.path = path;
        child.argv = const_cast<char* const*>(plan.argv);
        // A script file that a thread of the agent has just written may still be open for
        // writing in another child that has not reached its own exec yet.
        for (int tries = 0;; ++tries) {
            rc = PlatformSpawnChild(child, pid);
            if (rc != ETXTBSY || tries >= 50) break;
            struct timespec ts = {0, 2 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (rc == ENOEXEC) {
            plan.shellArgv[1] = path;
            child.path = "/bin/sh";
            child.argv = const_cast<char* const*>(plan.shellArgv.data());
            rc = PlatformSpawnChild(child, pid);
        }
        if (rc == 0) return pid;
        if (rc == EAGAIN) {
            stage = stFork;
            err = rc;
            return -1;
        }
        // The folder may have gone since it was looked at; then every candidate fails in it.
        if (plan.workDir != nullptr && PassOver(rc) && (err = WorkDirError(plan.workDir)) != 0)
            return -1;
        lastErr = rc;
        if (rc == EACCES) sawAccess = 1;
        if (PassOver(rc)) continue;
        break;
    }
    stage = stExec;
    err = sawAccess && (lastErr == ENOENT || lastErr == ENOTDIR) ? EACCES : lastErr;
    return -1;
}

// ---------------------------------------------------------------------------------------
// Children of this process: those a call is waiting for or a watcher will reap (live), and
// those nobody here waits for (orphans: left by an earlier image of this process, or left
// running when no watcher could be made), which RunnerReapOrphans reaps.

const int kTracked = 8192;

struct TChildTable {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pid_t live[kTracked];
    int liveCount = 0;
    pid_t orphans[kTracked];
    int orphanCount = 0;
};

TChildTable& Children() {
    static TChildTable table;
    return table;
}

void DropFrom(pid_t* list, int& count, pid_t pid) {
    for (int i = 0; i < count; ++i) {
        if (list[i] == pid) {
            list[i] = list[--count];
            return;
        }
    }
}

void TrackChild(pid_t pid) {
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    // A pid freed by an orphan's end and taken by our own new child is ours to wait for now.
    DropFrom(t.orphans, t.orphanCount, pid);
    if (t.liveCount < kTracked) t.live[t.liveCount++] = pid;
}

void UntrackChild(pid_t pid) {
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    DropFrom(t.live, t.liveCount, pid);
}

void OrphanChild(pid_t pid) {
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    DropFrom(t.live, t.liveCount, pid);
    if (t.orphanCount < kTracked) t.orphans[t.orphanCount++] = pid;
}

// ---------------------------------------------------------------------------------------
// Waiting

void AddMs(struct timespec& ts, long ms) {
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
}

bool Before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Blocks until pid has ended and reaps it; status as waitpid gives it. 0 when the child was
// reaped elsewhere.
int Reap(pid_t pid, int& status) {
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) {
            UntrackChild(pid);
            return 1;
        }
        if (errno != EINTR) {
            UntrackChild(pid);
            return 0;
        }
    }
}

// Looks without blocking whether pid has ended, without reaping it (so its pid cannot be
// taken by another process while a kill may still be sent to it).
int Ended(pid_t pid) {
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return 1;  // not our child any more: nothing to wait for
    }
}

// A thread that waits for one child, so the caller can wait for the child's end with a
// deadline. The child is not reaped by the watcher unless the caller has left it (abandoned):
// until the caller reaps it, its pid stays reserved and a kill hits no other process.
struct TChildWatch {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    pid_t pid;
    int ended;
    int abandoned;
    pthread_t thread;
};

void* WatchChild(void* arg) {
    TChildWatch* w = static_cast<TChildWatch*>(arg);
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(w->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {}
    int abandoned;
    {
        TMutexLock lock(w->lock);
        w->ended = 1;
        abandoned = w->abandoned;
        pthread_cond_signal(&w->cond);
    }
    if (abandoned) {
        int status;
        Reap(w->pid, status);
        pthread_cond_destroy(&w->cond);
        pthread_mutex_destroy(&w->lock);
        delete w;
    }
    return nullptr;
}

TChildWatch* StartWatch(pid_t pid) {
    TChildWatch* w = new (std::nothrow) TChildWatch;
    if (w == nullptr) return nullptr;
    w->pid = pid;
    w->ended = 0;
    w->abandoned = 0;
    pthread_mutex_init(&w->lock, nullptr);
    PlatformCondInitMonotonic(&w->cond);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PlatformThreadStackSize(128 * 1024));
    int rc = pthread_create(&w->thread, &attr, WatchChild, w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_cond_destroy(&w->cond);
        pthread_mutex_destroy(&w->lock);
        delete w;
        return nullptr;
    }
    return w;
}

void FinishWatch(TChildWatch* w) {
    pthread_join(w->thread, nullptr);
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->lock);
    delete w;
}

// The kill for the time limit goes to the child's process group (the child leads a session
// of its own), so that what a script started dies with it; a child that left its group is
// still killed itself.
int KillChild(pid_t pid) {
    if (kill(-pid, SIGKILL) == 0) return 1;
    return kill(pid, SIGKILL) == 0;
}

enum TWaitResult { wrEnded, wrLeftRunning, wrCannotKill };

// Waits for pid as timeout says (see RunCommand). wrEnded: the child has ended and may be
// reaped; wrLeftRunning: a timeout -1 child still runs and will be reaped by others.
TWaitResult WaitForChild(pid_t pid, int timeout) {
    if (timeout == 0) return wrEnded;
    if (timeout < 0 && timeout != -1) {
        if (Ended(pid)) return wrEnded;
        return KillChild(pid) ? wrEnded : wrCannotKill;
    }

    struct timespec deadline;
    PlatformMonotonicNow(deadline);
    AddMs(deadline, timeout == -1 ? 1000 : timeout);

    TChildWatch* w = StartWatch(pid);
    if (w == nullptr) {
        // No thread to be had: look at short intervals instead.
        for (;;) {
            if (Ended(pid)) return wrEnded;
            struct timespec now;
            PlatformMonotonicNow(now);
            if (!Before(now, deadline)) break;
            struct timespec ts = {0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (timeout == -1) {
            OrphanChild(pid);  // no watcher could be made: the listening loop reaps it
            return wrLeftRunning;
        }
        return KillChild(pid) ? wrEnded : wrCannotKill;
    }

    TWaitResult result = wrEnded;
    bool abandon = false;
    pthread_t watcher;
    {
        TMutexLock lock(w->lock);
        while (!w->ended) {
            int rc = pthread_cond_timedwait(&w->cond, &lock.Mutex(), &deadline);
            if (rc == ETIMEDOUT && !w->ended) break;
        }
        if (!w->ended) {
            if (timeout != -1 && KillChild(pid)) {
                while (!w->ended) pthread_cond_wait(&w->cond, &lock.Mutex());
            } else {
                // Left running: the watcher reaps it when it ends and frees itself.
                result = timeout == -1 ? wrLeftRunning : wrCannotKill;
                watcher = w->thread;
                w->abandoned = 1;
                abandon = true;
            }
        }
    }
    if (abandon) {
        // The watcher may have freed w as soon as the lock was given up.
        pthread_detach(watcher);
        return result;
    }
    FinishWatch(w);
    return result;
}

// The error text and outcome of a child that failed before its command started.
int StartFailed(int stage, int err, bool complete, int timeout, String& error,
                TRunOutcome& outcome) {
    outcome = complete && stage == stChdir ? roWorkDirFailed : roExecFailed;
    if (!complete) {
        error = "exec error";
    } else if (stage == stChdir) {
        error = String("working directory error: ") + ErrorText(err);
    } else if (timeout == -1) {
        error = "exec error";
    } else {
        error = String("exec error: ") + ErrorText(err);
    }
    return 0;
}

// Forks the child of plan; the pid, or -1. reportEnd gets the read end of the pipe through
// which the child tells why it could not start the command.
pid_t ForkCommand(TChildPlan& plan, TFd& reportEnd) {
    int pipeFds[2];
    if (PlatformPipe(pipeFds) != 0) return -1;
    TFd readEnd(MoveAbove3(pipeFds[0]));
    TFd writeEnd(MoveAbove3(pipeFds[1]));
    if (readEnd.Get() < 0 || writeEnd.Get() < 0) return -1;
    // Read only once the child has ended, and never blocking: where the pipe cannot be made
    // close-on-exec at once, a copy of the write end that another thread's fork caught
    // meanwhile must not hold us up.
    fcntl(readEnd.Get(), F_SETFL, fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);
    plan.reportFd = writeEnd.Get();

    // Blocked across the fork: no handler of the agent may run in the child.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) ChildMain(plan, plan.shellArgv);
    if (pid > 0) TrackChild(pid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0) reportEnd.Reset(readEnd.Release());
    return pid;
}

int StartAndWait(TChildPlan& plan, int timeout, int& exitCode, String& error,
                 TRunOutcome& outcome) {
    outcome = roNotStarted;
    TFd readEnd;
    pid_t pid;
    if (plan.spawn) {
        int stage = 0, err = 0;
        pid = SpawnCommand(plan, stage, err);
        if (pid < 0 && stage != stFork) {
            if (timeout == -1) exitCode = 0;
            return StartFailed(stage, err, true, timeout, error, outcome);
        }
        if (pid > 0) TrackChild(pid);
    } else {
        pid = ForkCommand(plan, readEnd);
    }
    if (pid < 0) {
        error = "fork error";
        return 0;
    }

    if (timeout == -1) exitCode = 0;
    TWaitResult waited = WaitForChild(pid, timeout);
    if (waited == wrLeftRunning) {
        outcome = roLeftRunning;
        return 1;
    }
    if (waited == wrCannotKill) {
        outcome = roCannotKill;
        error = "cannot terminate process";
        return 0;
    }

    int status = 0;
    if (!Reap(pid, status)) {
        outcome = roAbnormalEnd;
        error = RUNNER_ABNORMAL_END;
        return 0;
    }
    // A report means the forked child failed before the command started (it then ends with
    // 255); without one, an exit status of 255 is the command's own.
    if (readEnd.Get() >= 0) {
        TChildReport report;
        ssize_t got;
        do {
            got = read(readEnd.Get(), &report, sizeof report);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            bool complete = got == static_cast<ssize_t>(sizeof report);
            return StartFailed(report.stage, report.err, complete, timeout, error, outcome);
        }
    }
    if (!WIFEXITED(status)) {
        outcome = roAbnormalEnd;
        error = RUNNER_ABNORMAL_END;
        return 0;
    }
    exitCode = WEXITSTATUS(status);
    outcome = roExited;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Splitting

TCommandArgs::TCommandArgs() : count_(0), firstTooLong_(0) {
    area_[0] = '\0';
    argv_[0] = nullptr;
}

int TCommandArgs::Split(const char* line) {
    count_ = 0;
    firstTooLong_ = 0;
    argv_[0] = nullptr;
    if (line == nullptr) return 0;
    size_t used = 0;
    const char* p = line;
    while (count_ < RUNNER_MAX_ARGS) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char* start;
        size_t len;
        if (*p == '\'' || *p == '"') {
            char quote = *p++;
            start = p;
            const char* close = std::strchr(p, quote);
            if (close != nullptr) {
                len = static_cast<size_t>(close - p);
                p = close + 1;
                if (*p != '\0') ++p;  // the byte after the closing quote
            } else {
                len = std::strlen(p);
                p += len;
            }
        } else {
            // The first byte belongs to the argument even when it is a tab.
            start = p++;
            while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
            len = static_cast<size_t>(p - start);
            if (*p != '\0') ++p;
        }
        if (len + 1 > sizeof(area_) - used) {
            if (count_ == 0) firstTooLong_ = 1;
            break;
        }
        std::memcpy(area_ + used, start, len);
        area_[used + len] = '\0';
        argv_[count_++] = area_ + used;
        used += len + 1;
    }
    argv_[count_] = nullptr;
    return count_;
}

// ---------------------------------------------------------------------------------------
// Running

int RunCommand(const char* const* argv, const char* workDir, const TChildStreams& streams,
               int timeout, int& exitCode, String& error, TRunOutcome* outcome) {
    TRunOutcome ignored;
    TRunOutcome& told = outcome != nullptr ? *outcome : ignored;
    told = roExecFailed;
    error = "";
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        error = timeout == -1 ? String("exec error") : String("exec error: ") + ErrorText(ENOENT);
        return 0;
    }

    TChildPlan plan;
    plan.argv = argv;
    PlanCandidates(argv[0], plan.candidates);
    plan.shellArgv.push_back("sh");
    plan.shellArgv.push_back(nullptr);
    for (int i = 1; argv[i] != nullptr; ++i) plan.shellArgv.push_back(argv[i]);
    plan.shellArgv.push_back(nullptr);
    plan.envp = environ;
    plan.workDir = workDir;
    plan.fdLimit = DescriptorLimit();
    plan.maxSignal = PlatformHighestSignal();
    // A working folder whose "/." would not fit in a path is left to the forked child's chdir.
    plan.spawn = PlatformCanSpawnChild() &&
                 (workDir == nullptr || std::strlen(workDir) + 3 <= static_cast<size_t>(PATH_MAX));

    TFd devNull[3];
    for (int i = 0; i < 3; ++i) {
        if (streams.fd[i] >= 0) {
            plan.fd[i] = streams.fd[i];
            continue;
        }
        devNull[i].Reset(OpenCloseOnExec("/dev/null", i == 0 ? O_RDONLY : O_WRONLY));
        if (devNull[i].Get() < 0) {
            told = roNotStarted;
            error = String("cannot open /dev/null: ") + ErrorText(errno);
            return 0;
        }
        plan.fd[i] = devNull[i].Get();
    }
    plan.fd[3] = streams.fd[3];
    return StartAndWait(plan, timeout, exitCode, error, told);
}

int RunCommandLine(const char* commandLine, const char* workDir, const TChildStreams& streams,
                   int timeout, int& exitCode, String& error, TRunOutcome* outcome) {
    TCommandArgs args(commandLine);
    if (args.FirstTooLong()) {
        if (outcome != nullptr) *outcome = roExecFailed;
        error =
            timeout == -1 ? String("exec error") : String("exec error: ") + ErrorText(ENAMETOOLONG);
        return 0;
    }
    return RunCommand(args.Argv(), workDir, streams, timeout, exitCode, error, outcome);
}

int SystemEx2(const char* commandLine, const char* workDir, const char* inPath, const char* outPath,
              const char* errPath, int timeout, int& exitCode, String& error,
              TRunOutcome* outcome) {
    error = "";
    TFd in, out, err;
    TChildStreams streams;
    struct Want {
        const char* path;
        TFd* fd;
        int flags;
        int slot;
    } wants[3] = {{inPath, &in, O_RDONLY, 0},
                  {outPath, &out, O_WRONLY | O_CREAT | O_TRUNC, 1},
                  {errPath, &err, O_WRONLY | O_CREAT | O_TRUNC, 2}};
    for (Want& w : wants) {
        if (w.path == nullptr) continue;
        if (w.slot == 2 && outPath != nullptr && std::strcmp(outPath, errPath) == 0) {
            streams.fd[2] = streams.fd[1];
            continue;
        }
        w.fd->Reset(OpenCloseOnExec(w.path, w.flags));
        if (w.fd->Get() < 0) {
            if (outcome != nullptr) *outcome = roNotStarted;
            error = String("cannot open ") + w.path + ": " + ErrorText(errno);
            return 0;
        }
        streams.fd[w.slot] = w.fd->Get();
    }
    return RunCommandLine(commandLine, workDir, streams, timeout, exitCode, error, outcome);
}

int SystemEx(const char* commandLine, const char* workDir, int timeout, int& exitCode,
             String& error, TRunOutcome* outcome) {
    return SystemEx2(commandLine, workDir, nullptr, nullptr, nullptr, timeout, exitCode, error,
                     outcome);
}

// ---------------------------------------------------------------------------------------
// Children across images

int RunnerChildren(pid_t* out, int max) {
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    int n = 0;
    for (int i = 0; i < t.liveCount && n < max; ++i) out[n++] = t.live[i];
    for (int i = 0; i < t.orphanCount && n < max; ++i) out[n++] = t.orphans[i];
    return n;
}

void RunnerAdoptChild(pid_t pid) {
    if (pid <= 0) return;
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    for (int i = 0; i < t.orphanCount; ++i)
        if (t.orphans[i] == pid) return;
    if (t.orphanCount < kTracked) t.orphans[t.orphanCount++] = pid;
}

int RunnerReapOrphans() {
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    int reaped = 0;
    for (int i = 0; i < t.orphanCount;) {
        int status;
        pid_t got = waitpid(t.orphans[i], &status, WNOHANG);
        if (got == 0 || (got < 0 && errno == EINTR)) {
            ++i;
            continue;
        }
        // Reaped, or no child of ours (any more): either way nothing left to wait for.
        if (got > 0) ++reaped;
        t.orphans[i] = t.orphans[--t.orphanCount];
    }
    return reaped;
}

int RunnerOrphanCount() {
    TChildTable& t = Children();
    TMutexLock lock(t.lock);
    return t.orphanCount;
}
