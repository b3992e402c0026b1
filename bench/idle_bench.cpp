// Idle-cost benchmark: starts the agent as a child process, holds many connections open
// without sending anything, and reports how much CPU time the agent used.
//
//   bench_idle --zib PATH --config FILE --port P [--password-file FILE] [--conns 500]
//              [--hold 10] [--log FILE]
//
// The settings file must make the agent listen on 127.0.0.1:P with an idle time-out
// ("timeout") above the hold time and allow management from 127.0.0.1 (the agent is ended
// with "QUIT"). Figures:
//   - whole run: the agent's user + system time from getrusage(RUSAGE_CHILDREN) after it
//     exited; this includes its start-up, the accepts and thread starts, and the "QUIT",
//     which is sent while the idle connections are still open.
//   - hold window: the same from the process figures at both ends of the hold, where the system
//     has it; this is the idle cost alone.
// The goal (under 0.1 s) is judged on the whole-run figure, which bounds the idle cost.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "util/qdstring.h"

namespace {

using bench::NowMicros;
using bench::ParseInt;
using bench::ReadFirstLine;

const char* const HOST = "127.0.0.1";
const double GOAL_SECONDS = 0.1;

void SleepMicros(int64_t us) {
    int64_t until = NowMicros() + us;
    for (;;) {
        int64_t left = until - NowMicros();
        if (left <= 0) return;
        timespec ts;
        ts.tv_sec = (time_t)(left / 1000000);
        ts.tv_nsec = (long)(left % 1000000) * 1000;
        nanosleep(&ts, nullptr);
    }
}

// CPU seconds (user + system) of a running process; -1 where the system does not say.
double ProcCpuSeconds(pid_t pid) { return support::ProcessCpuSeconds(pid); }

double TimevalSeconds(const timeval& tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

// The "ActiveConnections" counter from a "GetInfo" reply; -1 when the query fails.
int ActiveConnections(int port, const String& password, String& error) {
    String reply;
    if (zqQuery(HOST, port, password, zqBuildRequestText("GetInfo"), 3000, reply, error) != ZQ_OK)
        return -1;
    reply.SetZero();
    const char* p = strstr(reply.Data(), "\nActiveConnections=");
    if (!p) {
        error = "no ActiveConnections line in the GetInfo reply";
        return -1;
    }
    return atoi(p + strlen("\nActiveConnections="));
}

// Idle connections held open; all closed by the destructor.
class IdleSet {
public:
    ~IdleSet() { CloseAll(); }
    void CloseAll() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
    // Opens count connections, waiting at most timeoutMs for all of them to complete.
    int Open(int port, int count, int timeoutMs, String& error) {
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, HOST, &a.sin_addr);
        for (int i = 0; i < count; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                error = String("socket: ") + strerror(errno);
                return 0;
            }
            fds.push_back(fd);
            int flags = fcntl(fd, F_GETFL, 0);
            if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
                error = "fcntl failed";
                return 0;
            }
            if (connect(fd, (sockaddr*)&a, sizeof a) < 0 && errno != EINPROGRESS) {
                error = String("connect: ") + strerror(errno);
                return 0;
            }
        }
        int64_t until = NowMicros() + (int64_t)timeoutMs * 1000;
        std::vector<int> pending = fds;
        while (!pending.empty()) {
            std::vector<pollfd> p(pending.size());
            for (size_t i = 0; i < pending.size(); i++) {
                p[i].fd = pending[i];
                p[i].events = POLLOUT;
                p[i].revents = 0;
            }
            int64_t left = (until - NowMicros()) / 1000;
            if (left <= 0) {
                error = "connections did not complete in time";
                return 0;
            }
            if (poll(p.data(), (nfds_t)p.size(), (int)left) < 0 && errno != EINTR) {
                error = "poll failed";
                return 0;
            }
            std::vector<int> still;
            for (size_t i = 0; i < p.size(); i++) {
                if (!p[i].revents) {
                    still.push_back(p[i].fd);
                    continue;
                }
                int soerr = 0;
                socklen_t len = sizeof soerr;
                if (getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr) {
                    error = String("connect: ") + strerror(soerr ? soerr : errno);
                    return 0;
                }
            }
            pending.swap(still);
        }
        return 1;
    }

    // Connections that the agent has closed (readable with end of file or reset).
    int ClosedByPeer() const {
        int closed = 0;
        for (int fd : fds) {
            pollfd p;
            p.fd = fd;
            p.events = POLLIN;
            p.revents = 0;
            if (poll(&p, 1, 0) <= 0) continue;
            char c;
            ssize_t r = recv(fd, &c, 1, 0);
            if (r <= 0 && !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) closed++;
        }
        return closed;
    }

private:
    std::vector<int> fds;
};

// Every idle connection is a descriptor here and in the agent, which inherits the limit.
int RaiseFileLimit(int needed, String& error) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        error = "getrlimit failed";
        return 0;
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (rlim_t)needed) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)needed) {
            error = "the hard open-files limit is below what the connections need";
            return 0;
        }
        rl.rlim_cur = (rlim_t)needed;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
            error = String("setrlimit: ") + strerror(errno);
            return 0;
        }
    }
    return 1;
}

const char* const USAGE =
    "usage: bench_idle --zib PATH --config FILE --port P [--password-file FILE]\n"
    "                  [--conns 500] [--hold 10] [--log FILE]\n";

int Fail(const String& what) {
    String w = what;
    fprintf(stderr, "bench_idle: %s\n", w.SetZero().Data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* zib = nullptr;
    const char* config = nullptr;
    const char* passwordFile = nullptr;
    const char* logPath = nullptr;
    int port = 0, conns = 500, hold = 10;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        int ok = v != nullptr;
        if (!ok) {
        } else if (strcmp(a, "--zib") == 0) zib = v;
        else if (strcmp(a, "--config") == 0) config = v;
        else if (strcmp(a, "--password-file") == 0) passwordFile = v;
        else if (strcmp(a, "--log") == 0) logPath = v;
        else if (strcmp(a, "--port") == 0) ok = ParseInt(v, 1, 65535, port);
        else if (strcmp(a, "--conns") == 0) ok = ParseInt(v, 1, 20000, conns);
        else if (strcmp(a, "--hold") == 0) ok = ParseInt(v, 1, 120, hold);
        else ok = 0;
        if (!ok) {
            fprintf(stderr, "bench_idle: bad argument: %s\n%s", a, USAGE);
            return 2;
        }
        i++;
    }
    if (!zib || !config || !port) {
        fputs(USAGE, stderr);
        return 2;
    }
    String password;
    if (passwordFile) {
        if (!ReadFirstLine(passwordFile, password))
            return Fail(String("cannot read ") + passwordFile);
    } else if (getenv("ZIB_PASSWORD")) {
        password = getenv("ZIB_PASSWORD");
    }
    if (password.Length() == 0) return Fail("no password: use --password-file or ZIB_PASSWORD");

    String error;
    // Room for the idle connections on both sides plus the agent's own files.
    if (!RaiseFileLimit(conns + 256, error)) return Fail(error);
    Twofish_initialise();

    // Stopped by its pid, at the latest when the benchmark ends.
    support::AgentProcess agent;
    if (!agent.Start(zib, config, logPath ? logPath : "/dev/null")) return Fail("fork failed");
    pid_t pid = agent.Pid();
    if (!agent.WaitAnswering(port, password))
        return Fail(agent.Running() ? "the agent does not answer"
                                    : "the agent ended during start-up");

    double cpuStarted = ProcCpuSeconds(pid);
    IdleSet idle;
    if (!idle.Open(port, conns, 10000, error)) return Fail(error);
    // Every session must be running before the window opens (the query is one of them).
    int active = -1;
    int64_t until = NowMicros() + 10 * 1000000LL;
    while ((active = ActiveConnections(port, password, error)) < conns + 1) {
        if (NowMicros() >= until) {
            char msg[96];
            snprintf(msg, sizeof msg, "the agent reports %d sessions, not %d", active, conns + 1);
            return Fail(msg);
        }
        SleepMicros(50000);
    }

    double cpu0 = ProcCpuSeconds(pid);
    int64_t t0 = NowMicros();
    SleepMicros((int64_t)hold * 1000000);
    double cpu1 = ProcCpuSeconds(pid);
    double held = (double)(NowMicros() - t0) / 1e6;
    int closed = idle.ClosedByPeer();
    int activeAfter = ActiveConnections(port, password, error);

    // Ended while the connections are still held: the figure is the cost of holding them,
    // not of tearing 500 sessions down (the load benchmark covers session costs).
    String reply;
    int quit = zqQuery(HOST, port, password, zqBuildRequestText("QUIT"), 3000, reply, error);
    if (quit != ZQ_OK || reply.Length() < 3 || memcmp(reply.Data(), "200", 3) != 0)
        return Fail(String("QUIT was not accepted: ") + error);
    int status = 0;
    if (!agent.WaitExit(5000, status)) return Fail("the agent did not exit within 5 s of QUIT");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("the agent did not exit with status 0");
    idle.CloseAll();

    rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) < 0) return Fail("getrusage failed");
    double user = TimevalSeconds(ru.ru_utime), sys = TimevalSeconds(ru.ru_stime);
    double total = user + sys;

    printf(
        "idle: %d connections held %.1f s; %d closed by the agent during the hold;\n"
        "      agent reported %d sessions before and %d after the hold\n",
        conns, held, closed, active, activeAfter);
    printf("agent CPU, whole run (getrusage): user %.3f s + system %.3f s = %.3f s\n", user, sys,
           total);
    int window = cpu0 >= 0 && cpu1 >= 0 && cpuStarted >= 0;
    if (window) {
        printf(
            "agent %d CPU: start-up %.3f s, accepting the %d sessions "
            "%.3f s,\n      hold window %.3f s, so \"QUIT\" and the exit about %.3f s\n",
            (int)pid, cpuStarted, conns, cpu0 - cpuStarted, cpu1 - cpu0, total - cpu1);
        printf("goal: idle cost (hold window) under %.1f s: %s\n", GOAL_SECONDS,
               cpu1 - cpu0 < GOAL_SECONDS ? "met" : "missed");
    }
    printf("goal: whole run under %.1f s: %s\n", GOAL_SECONDS,
           total < GOAL_SECONDS ? "met" : "missed");
    if (closed) return Fail("the agent closed idle connections: the figure is not valid");
    return 0;
}
