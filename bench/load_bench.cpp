// Serving benchmark: keeps N connections busy against the agent and against a peer agent
// that speaks the Zabbix passive protocol, and reports requests per second and the 50th and
// 99th percentile latency of each, with the ratios ours/peer.
//
// Every connection carries one request, as both protocols require: connect, send, read the
// whole reply, wait for the agent to close, close, repeat. Our agent is asked "GetInfo";
// the peer is asked its own "agent.ping" item. Latency is measured from the start of the
// connect to the last byte of the reply. Each worker thread owns one connection slot.
//
//   bench_load --zib-port P [--peer-port Q] [--conns 1,16,64] [--duration S] [--rounds R]
//              [--warmup S] [--password-file FILE] [--timeout MS] [--verify-every K]
//              [--zib-pid PID] [--peer-pid PID]
//
// For each connection count the agents take turns: R rounds (default 2) of our agent and
// then the peer, each round a warm-up (default 0.5 s) and duration/R seconds measured.
//   bench_load --free-ports N      prints N free TCP ports on 127.0.0.1 and exits
//
// The password comes from --password-file (first line) or the environment variable
// ZIB_PASSWORD. Only loopback addresses are ever contacted.
//
// Requests are sealed before the clock runs. The head of every reply of our agent is opened
// and checked ("200", then the status lines); one reply in K (--verify-every, default 16)
// is opened whole, so that the client's cipher work stays small beside the agent's. The
// peer's replies are all checked. "opened" counts the replies opened whole. Given the
// agents' process ids, it also reports each agent's CPU time per request (that process and
// its direct children, from /proc where the system has it).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "util/platform.h"
#include "util/qdstring.h"

namespace {

using bench::NowMicros;
using bench::ParseInt;
using bench::ProcStatCpu;
using bench::ReadFirstLine;

const char* const HOST = "127.0.0.1";

// Milliseconds left until deadline (µs on the monotonic clock), at least 0.
int MsLeft(int64_t deadline) {
    int64_t left = (deadline - NowMicros() + 999) / 1000;
    if (left < 0) return 0;
    if (left > INT_MAX) return INT_MAX;
    return (int)left;
}

// A connected socket, closed when it goes out of scope.
class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd = -1;
};

// Waits until fd is ready for events or deadline passes. 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, int64_t deadline) {
    for (;;) {
        pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int rc = poll(&p, 1, MsLeft(deadline));
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Non-blocking connect to 127.0.0.1:port, finished within the deadline.
int ConnectLoopback(Socket& s, int port, int64_t deadline, const char*& error) {
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (s.fd < 0) {
        error = "socket";
        return 0;
    }
    int flags = fcntl(s.fd, F_GETFL, 0);
    if (flags < 0 || fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error = "fcntl";
        return 0;
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, HOST, &a.sin_addr);
    if (connect(s.fd, (sockaddr*)&a, sizeof a) == 0) return 1;
    if (errno != EINPROGRESS && errno != EINTR) {
        error = errno == ECONNREFUSED ? "connection refused" : "connect";
        return 0;
    }
    if (WaitFor(s.fd, POLLOUT, deadline) != 1) {
        error = "connect timed out";
        return 0;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr != 0) {
        error = soerr == ECONNREFUSED ? "connection refused" : "connect failed";
        return 0;
    }
    return 1;
}

int SendAll(int fd, const char* p, int n, int64_t deadline, const char*& error) {
    while (n > 0) {
        ssize_t w = send(fd, p, (size_t)n, 0);
        if (w > 0) {
            p += w;
            n -= (int)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(fd, POLLOUT, deadline) != 1) {
                error = "send timed out";
                return 0;
            }
            continue;
        }
        error = "send failed";
        return 0;
    }
    return 1;
}

// Reads exactly n bytes. 0 with error set on time-out, failure or early close.
int ReadExact(int fd, char* p, int n, int64_t deadline, const char*& error) {
    while (n > 0) {
        ssize_t r = recv(fd, p, (size_t)n, 0);
        if (r > 0) {
            p += r;
            n -= (int)r;
            continue;
        }
        if (r == 0) {
            error = "closed before the whole reply";
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitFor(fd, POLLIN, deadline) != 1) {
                error = "reply timed out";
                return 0;
            }
            continue;
        }
        error = "recv failed";
        return 0;
    }
    return 1;
}

// After a whole reply the agent must close without sending more.
int WaitPeerClose(int fd, int64_t deadline, const char*& error) {
    char c;
    for (;;) {
        ssize_t r = recv(fd, &c, 1, 0);
        if (r == 0) return 1;
        if (r > 0) {
            error = "bytes after the reply";
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return 1;  // closed; the reply was already complete
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitFor(fd, POLLIN, deadline) != 1) {
                error = "agent did not close after the reply";
                return 0;
            }
            continue;
        }
        error = "recv failed";
        return 0;
    }
}

uint32_t Le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// CPU seconds (user + system) of a process and its direct children, from /proc where the
// system has it (the peer serves from child processes); -1 when unknown or pid is 0.
double ProcessTreeCpu(long pid) {
    if (pid <= 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    double total = ProcStatCpu(path, nullptr);
    if (total < 0) return -1;
    DIR* d = opendir("/proc");
    if (!d) return total;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        snprintf(path, sizeof path, "/proc/%.20s/stat", e->d_name);
        long ppid = 0;
        double c = ProcStatCpu(path, &ppid);
        if (c >= 0 && ppid == pid) total += c;
    }
    closedir(d);
    return total;
}

// ---- the two protocols ----

enum Kind { KIND_ZIB, KIND_PEER };

// Zabbix passive check: "ZBXD", flags 0x01, data length as 8 little-endian bytes, data.
const int PEER_HEADER = 13;
const char* const PEER_KEY = "agent.ping";

String PeerRequest() {
    String r;
    r.AddData("ZBXD\x01", 5);
    uint32_t n = (uint32_t)strlen(PEER_KEY);
    for (int i = 0; i < 8; i++) r.AddChar(i < 4 ? (char)((n >> (8 * i)) & 0xff) : '\0');
    r.AddData(PEER_KEY);
    return r;
}

// What a worker sends and how it checks what comes back.
struct Target {
    Kind kind;
    int port;
    String password;          // our agent only
    int verifyEvery;          // our agent: open one reply in this many whole (1 = all)
    long pid;                 // the agent's process, for its CPU time; 0 when not given
};

// Per-worker material: sealed requests (several keys, used in turn) or the peer request.
struct WorkerSetup {
    std::vector<String> packets;
    std::vector<String> keys;
};

struct WorkerResult {
    std::vector<uint32_t> latencies;  // µs, requests completed inside the window
    long long errors = 0;             // failed requests inside or outside the window
    long long verified = 0;           // replies opened whole and found correct
    long long completed = 0;          // requests answered, warm-up included
    const char* firstError = nullptr;
};

// One request on a fresh connection. Sets replyAt to the time the last reply byte arrived
// and leaves the reply bytes in reply. Returns 1 when the exchange completed and the agent
// closed.
int Exchange(const Target& t, const String& request, std::vector<char>& reply, int timeoutMs,
             int64_t& replyAt, const char*& error) {
    int64_t deadline = NowMicros() + (int64_t)timeoutMs * 1000;
    Socket s;
    if (!ConnectLoopback(s, t.port, deadline, error)) return 0;
    if (!SendAll(s.fd, request.Data(), request.Length(), deadline, error)) return 0;
    if (t.kind == KIND_ZIB) {
        unsigned char len[4];
        if (!ReadExact(s.fd, (char*)len, 4, deadline, error)) return 0;
        uint32_t m = Le32(len);
        if (m == 0 || m > (uint32_t)ZQ_MAX_REPLY) {
            error = "bad reply length";
            return 0;
        }
        reply.resize(4 + (size_t)m);
        memcpy(reply.data(), len, 4);
        if (!ReadExact(s.fd, reply.data() + 4, (int)m, deadline, error)) return 0;
    } else {
        unsigned char h[PEER_HEADER];
        if (!ReadExact(s.fd, (char*)h, PEER_HEADER, deadline, error)) return 0;
        if (memcmp(h, "ZBXD", 4) != 0 || (h[4] & 0x01) == 0 || (h[4] & 0x02) != 0) {
            error = "bad peer reply header";
            return 0;
        }
        uint32_t m = Le32(h + 5);
        if (Le32(h + 9) != 0 || m > 1024 * 1024) {
            error = "bad peer reply length";
            return 0;
        }
        reply.resize((size_t)m);
        if (m > 0 && !ReadExact(s.fd, reply.data(), (int)m, deadline, error)) return 0;
    }
    replyAt = NowMicros();
    return WaitPeerClose(s.fd, deadline, error);
}

// Opens the first n bytes of a reply packet: 8-bit CFB decrypts any prefix of the
// ciphertext on its own, so this costs a key preparation and n block encryptions only.
int OpenHead(const std::vector<char>& reply, const String& key, int n, String& text) {
    int m = (int)reply.size() - 4;
    if (n > m) n = m;
    String head;
    for (int i = 0; i < 4; i++) head.AddChar((char)((n >> (8 * i)) & 0xff));
    head.AddData(reply.data() + 4, n);
    return zqOpenReply(head, key, text);
}

// The peer's reply must be "1". Our reply must open under the request's session key to a
// "200" status reply: its head always, the whole of it when whole is set.
int CheckReply(const Target& t, const std::vector<char>& reply, const String& key, int whole,
               const char*& error) {
    if (t.kind == KIND_PEER) {
        if (reply.size() != 1 || reply[0] != '1') {
            error = "peer reply is not \"1\"";
            return 0;
        }
        return 1;
    }
    static const char HEAD[] = "200\nAgentName=";
    const int headLen = (int)sizeof HEAD - 1;
    String text;
    if (!whole) {
        if (!OpenHead(reply, key, headLen, text) || text.Length() != headLen ||
            memcmp(text.Data(), HEAD, (size_t)headLen) != 0) {
            error = "reply does not open to a \"200\" status reply";
            return 0;
        }
        return 1;
    }
    String packet;
    packet.AddData(reply.data(), (int)reply.size());
    if (!zqOpenReply(packet, key, text)) {
        error = "reply packet does not open";
        return 0;
    }
    int n = text.Length();
    if (n < headLen + 2 || memcmp(text.Data(), HEAD, (size_t)headLen) != 0 ||
        text.Pos("\nOpenedConnections=") == 0 || text[n - 1] != '\n' || text[n] != '\r') {
        error = "reply is not a whole \"200\" status reply";
        return 0;
    }
    return 1;
}

struct Window {
    int64_t start;  // completions from here ...
    int64_t end;    // ... to here count; no request starts after end
};

void Worker(const Target& t, const WorkerSetup& setup, Window w, int timeoutMs,
            WorkerResult& out) {
    std::vector<char> reply;
    size_t next = 0;
    long long done = 0;
    int failedInRow = 0;
    while (NowMicros() < w.end) {
        size_t i = next++ % setup.packets.size();
        const char* error = nullptr;
        int64_t t0 = NowMicros();
        int64_t t1 = 0;
        int ok = Exchange(t, setup.packets[i], reply, timeoutMs, t1, error);
        int whole = t.verifyEvery <= 1 || done % t.verifyEvery == 0;
        if (ok)
            ok = CheckReply(t, reply, t.kind == KIND_ZIB ? setup.keys[i] : String(), whole,
                            error);
        if (!ok) {
            out.errors++;
            if (!out.firstError) out.firstError = error;
            // A dead or refusing agent must not turn the run into a busy loop.
            if (++failedInRow >= 100) return;
            PlatformSleepMs(1);
            continue;
        }
        failedInRow = 0;
        done++;
        out.completed++;
        if (t1 >= w.start && t1 <= w.end) {
            if (whole) out.verified++;
            int64_t us = t1 - t0;
            out.latencies.push_back(us > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)us);
        }
    }
}

// What the runs of one target at one connection count gathered.
struct Tally {
    std::vector<uint32_t> latencies;  // µs
    long long errors = 0;
    long long verified = 0;
    double seconds = 0;  // measured time
    const char* firstError = nullptr;
    double cpu = 0;             // agent CPU seconds over the runs, warm-ups included
    long long completed = 0;    // requests answered over the same time
    int cpuKnown = 1;
};

struct RunResult {
    long long requests = 0;
    long long errors = 0;
    long long verified = 0;
    double perSecond = 0;
    double p50 = 0;  // ms
    double p99 = 0;  // ms
    double cpuPerRequest = -1;  // µs of agent CPU, -1 when unknown
    const char* firstError = nullptr;
};

// Nearest-rank percentile of sorted values, in milliseconds.
double Percentile(const std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    double rank = p / 100.0 * (double)sorted.size();
    size_t idx = (size_t)rank;
    if ((double)idx < rank) idx++;
    if (idx > 0) idx--;
    if (idx >= sorted.size()) idx = sorted.size() - 1;
    return sorted[idx] / 1000.0;
}

// One run: conns workers, warm-up, then duration seconds measured; adds to tally.
void Run(const Target& t, const std::vector<WorkerSetup>& setups, int conns, double warmup,
         double duration, int timeoutMs, Tally& tally) {
    std::vector<WorkerResult> results((size_t)conns);
    int64_t begin = NowMicros() + 20000;  // let every thread exist before the clock starts
    Window w;
    w.start = begin + (int64_t)(warmup * 1e6);
    w.end = w.start + (int64_t)(duration * 1e6);
    double cpuBefore = ProcessTreeCpu(t.pid);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++) {
        threads.emplace_back([&, i]() {
            while (NowMicros() < begin) PlatformSleepMs(1);
            Worker(t, setups[(size_t)i], w, timeoutMs, results[(size_t)i]);
        });
    }
    for (auto& th : threads) th.join();
    double cpuAfter = ProcessTreeCpu(t.pid);
    if (cpuBefore < 0 || cpuAfter < 0) tally.cpuKnown = 0;
    tally.cpu += cpuAfter - cpuBefore;
    for (auto& wr : results) {
        tally.latencies.insert(tally.latencies.end(), wr.latencies.begin(), wr.latencies.end());
        tally.errors += wr.errors;
        tally.verified += wr.verified;
        tally.completed += wr.completed;
        if (!tally.firstError && wr.firstError) tally.firstError = wr.firstError;
    }
    tally.seconds += duration;
}

RunResult Summarise(Tally& tally) {
    RunResult r;
    std::sort(tally.latencies.begin(), tally.latencies.end());
    r.requests = (long long)tally.latencies.size();
    r.errors = tally.errors;
    r.verified = tally.verified;
    r.firstError = tally.firstError;
    r.perSecond = tally.seconds > 0 ? (double)r.requests / tally.seconds : 0;
    r.p50 = Percentile(tally.latencies, 50);
    r.p99 = Percentile(tally.latencies, 99);
    if (tally.cpuKnown && tally.completed > 0) r.cpuPerRequest = tally.cpu * 1e6 / (double)tally.completed;
    return r;
}

// Waits until the target answers one request correctly (the agents may still be starting).
int WaitReady(const Target& t, const WorkerSetup& setup, int seconds, const char*& error) {
    int64_t until = NowMicros() + (int64_t)seconds * 1000000;
    std::vector<char> reply;
    do {
        int64_t at = 0;
        error = nullptr;
        if (Exchange(t, setup.packets[0], reply, 2000, at, error) &&
            CheckReply(t, reply, t.kind == KIND_ZIB ? setup.keys[0] : String(), 1, error))
            return 1;
        PlatformSleepMs(100);
    } while (NowMicros() < until);
    return 0;
}

// ---- command line ----

int ParseSeconds(const char* s, double lo, double hi, double& out) {
    if (!s || !*s) return 0;
    char* end = nullptr;
    double v = strtod(s, &end);
    if (*end != '\0' || !(v >= lo && v <= hi)) return 0;
    out = v;
    return 1;
}

int ParseConnList(const char* s, std::vector<int>& out) {
    out.clear();
    for (;;) {
        errno = 0;
        char* end = nullptr;
        long v = strtol(s, &end, 10);
        if (end == s || errno != 0 || v < 1 || v > 1000) return 0;
        out.push_back((int)v);
        if (*end == '\0') return 1;
        if (*end != ',') return 0;
        s = end + 1;
    }
}

// Prints count different TCP ports that are free on 127.0.0.1. They lie in 10000-32767,
// below the usual ephemeral range and inside the range the peer agent accepts; each is held
// bound until all are found, so they differ.
int PrintFreePorts(int count) {
    const int LOW = 10000, HIGH = 32767;
    const int ATTEMPTS = 2000;
    std::vector<Socket> socks((size_t)ATTEMPTS);
    std::vector<int> ports;
    unsigned seed = (unsigned)getpid() * 2654435761u ^ (unsigned)NowMicros();
    for (int attempt = 0; attempt < ATTEMPTS && (int)ports.size() < count; attempt++) {
        seed = seed * 1103515245u + 12345u;
        int port = LOW + (int)((seed >> 8) % (unsigned)(HIGH - LOW + 1));
        Socket& s = socks[(size_t)attempt];
        s.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (s.fd < 0) break;
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, HOST, &a.sin_addr);
        if (bind(s.fd, (sockaddr*)&a, sizeof a) == 0) ports.push_back(port);
    }
    if ((int)ports.size() < count) {
        fprintf(stderr, "bench_load: cannot find %d free ports\n", count);
        return 1;
    }
    for (int p : ports) printf("%d\n", p);
    return 0;
}

const char* const USAGE =
    "usage: bench_load --zib-port P [--peer-port Q] [--conns 1,16,64] [--duration S]\n"
    "                  [--rounds R] [--warmup S] [--password-file FILE] [--timeout MS]\n"
    "                  [--verify-every K] [--zib-pid PID] [--peer-pid PID]\n"
    "       bench_load --free-ports N\n";

void PrintRow(int conns, const char* who, const RunResult& r) {
    char cpu[32] = "-";
    if (r.cpuPerRequest >= 0) snprintf(cpu, sizeof cpu, "%.0f", r.cpuPerRequest);
    printf("%5d  %-5s %9lld %7lld %10.0f %9.3f %9.3f %9lld %9s\n", conns, who, r.requests,
           r.errors, r.perSecond, r.p50, r.p99, r.verified, cpu);
}

}  // namespace

int main(int argc, char** argv) {
    int zibPort = 0, peerPort = 0, timeoutMs = 5000, verifyEvery = 16, rounds = 2;
    int zibPid = 0, peerPid = 0;
    double duration = 5, warmup = 0.5;
    std::vector<int> connList = {1, 16, 64};
    const char* passwordFile = nullptr;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        int ok = 1;
        if (strcmp(a, "--free-ports") == 0) {
            int n = 0;
            if (!ParseInt(v, 1, 16, n)) ok = 0;
            else return PrintFreePorts(n);
        } else if (strcmp(a, "--zib-port") == 0) ok = ParseInt(v, 1, 65535, zibPort);
        else if (strcmp(a, "--peer-port") == 0) ok = ParseInt(v, 1, 65535, peerPort);
        else if (strcmp(a, "--timeout") == 0) ok = ParseInt(v, 1, 600000, timeoutMs);
        else if (strcmp(a, "--verify-every") == 0) ok = ParseInt(v, 1, 1000000, verifyEvery);
        else if (strcmp(a, "--rounds") == 0) ok = ParseInt(v, 1, 100, rounds);
        else if (strcmp(a, "--zib-pid") == 0) ok = ParseInt(v, 1, INT_MAX, zibPid);
        else if (strcmp(a, "--peer-pid") == 0) ok = ParseInt(v, 1, INT_MAX, peerPid);
        else if (strcmp(a, "--duration") == 0) ok = ParseSeconds(v, 0.1, 120, duration);
        else if (strcmp(a, "--warmup") == 0) ok = ParseSeconds(v, 0, 60, warmup);
        else if (strcmp(a, "--conns") == 0) ok = v && ParseConnList(v, connList);
        else if (strcmp(a, "--password-file") == 0) ok = (passwordFile = v) != nullptr;
        else ok = 0;
        if (!ok) {
            fprintf(stderr, "bench_load: bad argument: %s%s%s\n%s", a, v ? " " : "", v ? v : "",
                    USAGE);
            return 2;
        }
        i++;
    }
    if (zibPort == 0) {
        fputs(USAGE, stderr);
        return 2;
    }
    String password;
    if (passwordFile) {
        if (!ReadFirstLine(passwordFile, password)) {
            fprintf(stderr, "bench_load: cannot read %s\n", passwordFile);
            return 2;
        }
    } else if (getenv("ZIB_PASSWORD")) {
        password = getenv("ZIB_PASSWORD");
    }
    if (password.Length() == 0) {
        fputs("bench_load: no password: use --password-file or ZIB_PASSWORD\n", stderr);
        return 2;
    }

    Twofish_initialise();
    int maxConns = *std::max_element(connList.begin(), connList.end());

    // Requests are sealed before the clock runs so that the client's cipher work does not
    // count against the agent; each worker cycles through a few session keys.
    const int KEYS_PER_WORKER = 4;
    Target zib{KIND_ZIB, zibPort, password, verifyEvery, zibPid};
    Target peer{KIND_PEER, peerPort, String(), 1, peerPid};
    String request = zqBuildRequestText("GetInfo");
    std::vector<WorkerSetup> zibSetups((size_t)maxConns), peerSetups((size_t)maxConns);
    for (auto& s : zibSetups) {
        for (int k = 0; k < KEYS_PER_WORKER; k++) {
            String key;
            s.packets.push_back(zqSealRequest(password, request, key));
            s.keys.push_back(key);
        }
    }
    for (auto& s : peerSetups) s.packets.push_back(PeerRequest());

    const char* error = nullptr;
    if (!WaitReady(zib, zibSetups[0], 10, error)) {
        fprintf(stderr, "bench_load: agent on port %d does not answer GetInfo: %s\n", zibPort,
                error ? error : "?");
        return 1;
    }
    if (peerPort && !WaitReady(peer, peerSetups[0], 10, error)) {
        fprintf(stderr, "bench_load: peer on port %d does not answer agent.ping: %s\n",
                peerPort, error ? error : "?");
        return 1;
    }

    unsigned cores = std::thread::hardware_concurrency();
    printf("load: one request per connection; zib \"GetInfo\" on 127.0.0.1:%d", zibPort);
    if (peerPort) printf(", peer \"agent.ping\" on 127.0.0.1:%d", peerPort);
    printf("\n      %.1f s measured per agent and connection count, in %d round%s of\n"
           "      %.2f s each after a %.1f s warm-up; %u cores; ",
           duration, rounds, rounds == 1 ? "" : "s, taking turns,", duration / rounds, warmup,
           cores);
    if (verifyEvery <= 1)
        printf("every reply opened whole and checked\n");
    else
        printf("the head of every reply opened and checked, one in %d whole\n", verifyEvery);
    printf("conns  who    requests  errors      req/s    p50 ms    p99 ms    opened  cpu us/r\n");

    struct Pair {
        int conns;
        RunResult ours, theirs;
    };
    std::vector<Pair> pairs;
    int failed = 0;
    for (int conns : connList) {
        Pair p;
        p.conns = conns;
        // Alternating rounds, so that both agents see the machine in much the same state.
        Tally ours, theirs;
        for (int r = 0; r < rounds; r++) {
            Run(zib, zibSetups, conns, warmup, duration / rounds, timeoutMs, ours);
            if (peerPort) Run(peer, peerSetups, conns, warmup, duration / rounds, timeoutMs, theirs);
        }
        p.ours = Summarise(ours);
        PrintRow(conns, "zib", p.ours);
        if (peerPort) {
            p.theirs = Summarise(theirs);
            PrintRow(conns, "peer", p.theirs);
        }
        fflush(stdout);
        if (p.ours.errors || p.theirs.errors || p.ours.requests == 0 ||
            (peerPort && p.theirs.requests == 0))
            failed = 1;
        if (p.ours.firstError) fprintf(stderr, "  zib: first error: %s\n", p.ours.firstError);
        if (p.theirs.firstError) fprintf(stderr, "  peer: first error: %s\n", p.theirs.firstError);
        pairs.push_back(p);
    }

    if (peerPort) {
        printf("\nratio zib/peer (goal: throughput >= 1.00, p99 <= 1.00)\n");
        printf("conns  throughput      p99   goal\n");
        for (auto& p : pairs) {
            double tr = p.theirs.perSecond > 0 ? p.ours.perSecond / p.theirs.perSecond : 0;
            double lr = p.theirs.p99 > 0 ? p.ours.p99 / p.theirs.p99 : 0;
            printf("%5d  %9.2fx %7.2fx   %s\n", p.conns, tr, lr,
                   tr >= 1.0 && lr <= 1.0 ? "met" : "missed");
        }
    }
    if (failed) fprintf(stderr, "bench_load: some requests failed; figures are not valid\n");
    return failed ? 1 : 0;
}
