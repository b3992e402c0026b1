// Serving benchmark: keeps N connections busy against the agent and against a peer agent
// that speaks the Zabbix passive protocol, and reports requests per second and the 50th and
// 99th percentile latency of each, with the ratios ours/peer.
//
// Every connection carries one request, as both protocols require: connect, send, read the
// whole reply, wait for the agent to close, close, repeat. Our agent is asked "GetInfo";
// the peer is asked its own "agent.ping" item. Latency is measured from the start of the
// connect to the last byte of the reply. Each worker thread owns one connection slot.
//
//   bench_load --zib-port P [--peer-port Q] [--conns 1,16,64] [--duration S] [--warmup S]
//              [--password-file FILE] [--timeout MS] [--verify-every K]
//   bench_load --free-ports N      prints N free TCP ports on 127.0.0.1 and exits
//
// The password comes from --password-file (first line) or the environment variable
// ZIB_PASSWORD. Only loopback addresses are ever contacted.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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

#include "protocol/client.h"
#include "protocol/twofish.h"
#include "util/qdstring.h"

namespace {

const char* const HOST = "127.0.0.1";

int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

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
    int verifyEvery;          // our agent: open one reply in this many (1 = every reply)
};

// Per-worker material: sealed requests (several keys, used in turn) or the peer request.
struct WorkerSetup {
    std::vector<String> packets;
    std::vector<String> keys;
};

struct WorkerResult {
    std::vector<uint32_t> latencies;  // µs, requests completed inside the window
    long long errors = 0;             // failed requests inside or outside the window
    long long verified = 0;           // replies opened and found correct
    const char* firstError = nullptr;
};

// One request on a fresh connection. Fills replyLatency (µs) and leaves the reply bytes in
// reply. Returns 1 when the exchange completed and the agent closed.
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

int CheckReply(const Target& t, const std::vector<char>& reply, const String& key,
               const char*& error) {
    if (t.kind == KIND_PEER) {
        if (reply.size() != 1 || reply[0] != '1') {
            error = "peer reply is not \"1\"";
            return 0;
        }
        return 1;
    }
    String packet;
    packet.AddData(reply.data(), (int)reply.size());
    String text;
    if (!zqOpenReply(packet, key, text)) {
        error = "reply packet does not open";
        return 0;
    }
    if (text.Length() < 4 || memcmp(text.Data(), "200\n", 4) != 0 ||
        text.Pos("\nAgentName=") == 0) {
        error = "reply is not a \"200\" status reply";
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
        int check = t.kind == KIND_PEER || t.verifyEvery <= 1 || done % t.verifyEvery == 0;
        if (ok && check) {
            ok = CheckReply(t, reply, t.kind == KIND_ZIB ? setup.keys[i] : String(), error);
            if (ok) out.verified++;
        }
        if (!ok) {
            out.errors++;
            if (!out.firstError) out.firstError = error;
            // A dead or refusing agent must not turn the run into a busy loop.
            if (++failedInRow >= 100) return;
            usleep(1000);
            continue;
        }
        failedInRow = 0;
        done++;
        if (t1 >= w.start && t1 <= w.end) {
            int64_t us = t1 - t0;
            out.latencies.push_back(us > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)us);
        }
    }
}

struct RunResult {
    long long requests = 0;
    long long errors = 0;
    long long verified = 0;
    double perSecond = 0;
    double p50 = 0;  // ms
    double p99 = 0;  // ms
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

RunResult Run(const Target& t, const std::vector<WorkerSetup>& setups, int conns,
              double warmup, double duration, int timeoutMs) {
    std::vector<WorkerResult> results((size_t)conns);
    int64_t begin = NowMicros() + 20000;  // let every thread exist before the clock starts
    Window w;
    w.start = begin + (int64_t)(warmup * 1e6);
    w.end = w.start + (int64_t)(duration * 1e6);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++) {
        threads.emplace_back([&, i]() {
            while (NowMicros() < begin) usleep(1000);
            Worker(t, setups[(size_t)i], w, timeoutMs, results[(size_t)i]);
        });
    }
    for (auto& th : threads) th.join();

    RunResult r;
    std::vector<uint32_t> all;
    for (auto& wr : results) {
        all.insert(all.end(), wr.latencies.begin(), wr.latencies.end());
        r.errors += wr.errors;
        r.verified += wr.verified;
        if (!r.firstError && wr.firstError) r.firstError = wr.firstError;
    }
    std::sort(all.begin(), all.end());
    r.requests = (long long)all.size();
    r.perSecond = (double)r.requests / duration;
    r.p50 = Percentile(all, 50);
    r.p99 = Percentile(all, 99);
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
            CheckReply(t, reply, t.kind == KIND_ZIB ? setup.keys[0] : String(), error))
            return 1;
        usleep(100000);
    } while (NowMicros() < until);
    return 0;
}

// ---- command line ----

int ParseInt(const char* s, long lo, long hi, int& out) {
    if (!s || !*s) return 0;
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return 0;
    out = (int)v;
    return 1;
}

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

int ReadFirstLine(const char* path, String& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    out = "";
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') out.AddChar((char)c);
    fclose(f);
    if (out.Length() > 0 && out[out.Length()] == '\r') out.SetLength(out.Length() - 1);
    return 1;
}

// Binds count sockets to 127.0.0.1 port 0 at once (so the ports differ) and prints them.
int PrintFreePorts(int count) {
    std::vector<Socket> socks((size_t)count);
    for (auto& s : socks) {
        s.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, HOST, &a.sin_addr);
        socklen_t len = sizeof a;
        if (s.fd < 0 || bind(s.fd, (sockaddr*)&a, sizeof a) < 0 ||
            getsockname(s.fd, (sockaddr*)&a, &len) < 0) {
            fprintf(stderr, "bench_load: cannot find a free port: %s\n", strerror(errno));
            return 1;
        }
        printf("%d\n", (int)ntohs(a.sin_port));
    }
    return 0;
}

const char* const USAGE =
    "usage: bench_load --zib-port P [--peer-port Q] [--conns 1,16,64] [--duration S]\n"
    "                  [--warmup S] [--password-file FILE] [--timeout MS] [--verify-every K]\n"
    "       bench_load --free-ports N\n";

void PrintRow(int conns, const char* who, const RunResult& r) {
    printf("%5d  %-5s %9lld %7lld %10.0f %9.3f %9.3f\n", conns, who, r.requests, r.errors,
           r.perSecond, r.p50, r.p99);
}

}  // namespace

int main(int argc, char** argv) {
    int zibPort = 0, peerPort = 0, timeoutMs = 5000, verifyEvery = 1;
    double duration = 5, warmup = 1;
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
    Target zib{KIND_ZIB, zibPort, password, verifyEvery};
    Target peer{KIND_PEER, peerPort, String(), 1};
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
    printf("\n      %.1f s measured after %.1f s warm-up per run, %u cores, ", duration, warmup,
           cores);
    if (verifyEvery <= 1)
        printf("every reply opened and checked\n");
    else
        printf("every reply framed, one in %d opened and checked\n", verifyEvery);
    printf("conns  who    requests  errors      req/s    p50 ms    p99 ms\n");

    struct Pair {
        int conns;
        RunResult ours, theirs;
    };
    std::vector<Pair> pairs;
    int failed = 0;
    for (int conns : connList) {
        Pair p;
        p.conns = conns;
        p.ours = Run(zib, zibSetups, conns, warmup, duration, timeoutMs);
        PrintRow(conns, "zib", p.ours);
        if (peerPort) {
            p.theirs = Run(peer, peerSetups, conns, warmup, duration, timeoutMs);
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
