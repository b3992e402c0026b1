// Soak benchmark: many concurrent connections and many requests mixing the handlers, on real
// files, against one agent started from a private copy of the sample settings.
//
//   bench_soak --zib PATH --sample zib.cfg --scripts DIR [--conns 1000] [--requests 100000]
//              [--min-seconds 150] [--settle 65] [--every 10] [--set key=value ...]
//              [--weight kind=N ...] [--interactive]
//
// Each of --conns threads keeps one request in flight (connect, send, read the reply, close),
// until --requests are done and --min-seconds have passed (so memory can be watched past the
// first minute). The mix: GetInfo, GetSettings, TEST-FileExists, TEST-FolderSize,
// TEST-CountFiles, TEST-FileCRC, TEST-FileCompare (same files and string search),
// TEST-TextLog, TEST-TextLog2, GetFilesList, TEST-TCP and TEST-UDP to echo peers of this
// program, and sparingly TEST-ExternalPrg of /bin/true, TEST-Process, GetProcessesList and
// TEST-CPU (which run child processes). Every reply's code is checked, and where the answer
// is known from the files (counts, equality, echoes, exit status) the value as well.
// --weight changes a kind's weight in the mix (say TEST-ExternalPrg=0, to run without it).
//
// --set changes a setting of the copy (say maxsessions=1200, to tell the session cap's part in
// the failures from the rest). Reports failed replies per request kind, the agent's descriptors and threads before the load,
// right after it and after --settle seconds (idle session threads are kept a while), and its
// resident memory every --every seconds, with the growth after the first minute. Beside the
// load two probes time one GetInfo every 100 ms each, as a monitoring server would: one from
// the load's own address, one from 127.0.0.2 (another peer to the agent's share of places).
// Only the agent on 127.0.0.1 is contacted. The agent runs as in production: a daemon (-d)
// without verbose logging, logging as the sample says, its pid file in the private folder; it
// is known by that file and stopped by its pid. --interactive runs it in the foreground (-i)
// instead, for debugging: every request then writes its console lines (to a file here).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"

namespace {

using bench::NowMicros;
using bench::ParseInt;

// Files in the agent's private temporary folders under tmpdir (it names them zib.XXXXXX);
// folders receives how many there are.
int AgentTempFiles(const std::string& tmpdir, int& folders) {
    folders = 0;
    int files = 0;
    DIR* top = opendir(tmpdir.c_str());
    if (!top) return 0;
    while (dirent* e = readdir(top)) {
        if (strncmp(e->d_name, "zib.", 4) != 0) continue;
        const std::string path = tmpdir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        folders++;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* f = readdir(d))
                if (strcmp(f->d_name, ".") != 0 && strcmp(f->d_name, "..") != 0) files++;
            closedir(d);
        }
    }
    closedir(top);
    return files;
}

// The agent's open descriptors, threads, children, temporary files and resident KiB (-1
// where the system does not say).
struct AgentFigures {
    long fds = -1, threads = -1, rssKiB = -1;
    int children = 0, tempFiles = 0;
};

AgentFigures ProcFigures(pid_t pid, const std::string& tmpdir) {
    AgentFigures f;
    f.fds = support::OpenDescriptors(pid);
    f.threads = support::ThreadCount(pid);
    f.rssKiB = support::ResidentKiB(pid);
    f.children = support::ChildProcesses(pid);
    int folders = 0;
    f.tempFiles = AgentTempFiles(tmpdir, folders);
    return f;
}

const int kKindsMax = 17;  // the kinds of requests in the mix (below)

struct Options {
    std::string zib, sample, scripts;
    int conns = 1000;
    int requests = 100000;
    int minSeconds = 150;
    int settle = 65;
    int every = 10;
    std::vector<std::string> set;  // key=value lines that replace the sample's
    int weight[kKindsMax];         // of each request kind in the mix
    bool interactive = false;      // -i in the foreground instead of -d
};

int Fail(const char* what) {
    fprintf(stderr, "bench_soak: %s\n", what);
    return 1;
}

void WriteText(const std::string& path, const std::string& text) {
    if (!support::WriteFile(path, text)) {
        perror(path.c_str());
        exit(1);
    }
}

std::string ReadText(const std::string& path) { return support::ReadFile(path); }

int FreePort(int type) {
    const int port = support::FreePort(type);
    if (port == 0) exit(1);
    return port;
}

// ---- echo peers --------------------------------------------------------------------------

std::atomic<bool> stopping{false};

void TcpEcho(int listener);
void UdpEcho(int s);

// The TCP and UDP echo peers, stopped and joined however the run ends.
struct EchoPeers {
    EchoPeers(int tcpListener, int udpSocket)
        : tcp(TcpEcho, tcpListener), udp(UdpEcho, udpSocket) {}
    ~EchoPeers() {
        stopping = true;
        tcp.join();
        udp.join();
    }
    EchoPeers(const EchoPeers&) = delete;
    EchoPeers& operator=(const EchoPeers&) = delete;
    std::thread tcp, udp;
};

// TCP: every connection gets back what it sends, until it closes.
void TcpEcho(int listener) {
    std::vector<pollfd> fds(1);
    fds[0] = {listener, POLLIN, 0};
    char buf[4096];
    while (!stopping) {
        if (poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0 && write(fds[i].fd, buf, (size_t)n) == n) continue;
            close(fds[i].fd);
            fds.erase(fds.begin() + (long)i);
        }
        if (fds[0].revents & POLLIN) {
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
    }
    for (pollfd& p : fds) close(p.fd);
}

void UdpEcho(int s) {
    char buf[2048];
    while (!stopping) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, (sockaddr*)&from, &len);
        if (n > 0) sendto(s, buf, (size_t)n, 0, (sockaddr*)&from, len);
    }
    close(s);
}

int Bound(int type, int port) {
    int s = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (sockaddr*)&a, sizeof a) != 0) exit(1);
    if (type == SOCK_STREAM && listen(s, 1024) != 0) exit(1);
    return s;
}

// ---- the files ---------------------------------------------------------------------------

struct Tree {
    std::string root, data, log, same1, same2;
    int files = 0;
};

Tree MakeTree(const std::string& top) {
    Tree t;
    t.root = top + "/files";
    t.data = t.root + "/data";
    mkdir(t.root.c_str(), 0700);
    mkdir(t.data.c_str(), 0700);
    unsigned seed = 12345;
    for (int d = 0; d < 5; d++) {
        const std::string sub = t.data + "/sub" + std::to_string(d);
        mkdir(sub.c_str(), 0700);
        for (int f = 0; f < 10; f++) {
            std::string body;
            const int size = 1024 * (1 + (f * 7 + d) % 64);
            for (int i = 0; i < size; i++)
                body += (char)('a' + (seed = seed * 1103515245 + 12345) % 26);
            WriteText(sub + "/f" + std::to_string(f) + ".dat", body);
            t.files++;
        }
    }
    std::string log;
    for (int i = 0; i < 2000; i++)
        log += "2026-12-21 line " + std::to_string(i) +
               (i % 97 == 0 ? " disk error on volume\n" : " all quiet\n");
    t.log = t.root + "/app.log";
    WriteText(t.log, log);
    t.same1 = t.root + "/same1.bin";
    t.same2 = t.root + "/same2.bin";
    WriteText(t.same1, log.substr(0, 50000));
    WriteText(t.same2, log.substr(0, 50000));
    return t;
}

// ---- the mix -----------------------------------------------------------------------------

struct Kind {
    const char* name;
    int weight;  // out of the sum of all weights
};

enum {
    kInfo,
    kSettings,
    kExists,
    kFolderSize,
    kCount,
    kCrc,
    kCompareSame,
    kCompareString,
    kTextLog,
    kTextLog2,
    kList,
    kTcp,
    kUdp,
    kExternal,
    kProcess,
    kProcList,
    kCpu,
    kKinds
};
static_assert(kKinds == kKindsMax, "one weight per kind");
const Kind kMix[kKinds] = {
    {"GetInfo", 100},
    {"GetSettings", 30},
    {"TEST-FileExists", 100},
    {"TEST-FolderSize", 80},
    {"TEST-CountFiles", 80},
    {"TEST-FileCRC", 80},
    {"TEST-FileCompare 1", 60},
    {"TEST-FileCompare 3", 60},
    {"TEST-TextLog", 80},
    {"TEST-TextLog2", 60},
    {"GetFilesList", 80},
    {"TEST-TCP", 100},
    {"TEST-UDP", 40},
    {"TEST-ExternalPrg", 4},
    {"TEST-Process", 2},
    {"GetProcessesList", 1},
    {"TEST-CPU", 1},
};

struct Context {
    Options opt;
    Tree tree;
    int port = 0, tcpPort = 0, udpPort = 0;
    String password;
    std::atomic<int> issued{0}, done{0}, finished{0};
    int64_t endNotBefore = 0;
    std::atomic<long> failed[kKinds] = {};
    std::atomic<long> count[kKinds] = {};
    std::mutex m;
    std::vector<std::string> samples;  // the first few failures
};

int PickKind(const int* weight, unsigned r) {
    int total = 0;
    for (int i = 0; i < kKinds; i++) total += weight[i];
    int x = (int)(r % (unsigned)total);
    for (int i = 0; i < kKinds; i++) {
        if (x < weight[i]) return i;
        x -= weight[i];
    }
    return 0;
}

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> lines(1);
    for (char c : s) {
        if (c == '\n') lines.emplace_back();
        else lines.back() += c;
    }
    return lines;
}

String Req(const char* cmd, std::initializer_list<std::string> params) {
    std::vector<String> p;
    for (const std::string& s : params) p.push_back(String(s.c_str()));
    return zqBuildRequestText(cmd, p.data(), (int)p.size());
}

// The request of one kind and the check of its reply lines (line 0 is the code).
bool Ask(Context& c, int kind, unsigned r, std::string& why) {
    const Tree& t = c.tree;
    const std::string sub = t.data + "/sub" + std::to_string(r % 5);
    const std::string file = sub + "/f" + std::to_string(r % 10) + ".dat";
    String req;
    switch (kind) {
        case kInfo: req = Req("GetInfo", {}); break;
        case kSettings: req = Req("GetSettings", {}); break;
        case kExists: req = Req("TEST-FileExists", {file, "", "", "", "", "", "0"}); break;
        case kFolderSize: req = Req("TEST-FolderSize", {t.data, "1"}); break;
        case kCount: req = Req("TEST-CountFiles", {t.data, "*.dat", "1", "0", "0"}); break;
        case kCrc: req = Req("TEST-FileCRC", {file}); break;
        case kCompareSame:
            req = Req("TEST-FileCompare", {"1", t.same1, t.same2, "0", "1", "1"});
            break;
        case kCompareString: req = Req("TEST-FileCompare", {"3", t.log, "volume", "1", "1"}); break;
        case kTextLog:
            req = Req("TEST-TextLog",
                      {t.log, "'disk' and 'error'", "0", "1", "1", "1", "1", "1", "0"});
            break;
        case kTextLog2:
            req = Req("TEST-TextLog2", {t.log, "0", "1", "1", "1", "quiet", "0", "1", "1", "1",
                                        "error", "0", "1", "1"});
            break;
        case kList: req = Req("GetFilesList", {sub, "*", "1", "1", "0", "0", "0", "0", "0"}); break;
        case kTcp:
            req = Req("TEST-TCP", {"127.0.0.1", std::to_string(c.tcpPort), "5000",
                                   "ping-" + std::to_string(r % 1000), "9"});
            break;
        case kUdp:
            req = Req("TEST-UDP", {"127.0.0.1", std::to_string(c.udpPort), "2", "3", "udp", "3"});
            break;
        case kExternal: req = Req("TEST-ExternalPrg", {"/bin/true", "", "", "5000"}); break;
        case kProcess: req = Req("TEST-Process", {"", "sh"}); break;
        case kProcList: req = Req("GetProcessesList", {}); break;
        default: req = Req("TEST-CPU", {}); break;
    }
    String reply, err;
    const int rc = zqQuery("127.0.0.1", c.port, c.password, req, 30000, reply, err);
    if (rc != ZQ_OK) {
        why = std::string(zqResultText(rc)) + ": " + std::string(err.Data(), (size_t)err.Length());
        return false;
    }
    const std::string text(reply.Data(), (size_t)reply.Length());
    const std::vector<std::string> l = Split(text);
    why = text.substr(0, 200);
    if (l[0] != "200" || l.size() < 2) return false;
    switch (kind) {
        case kCount: return l[1] == std::to_string(t.files);
        case kCompareSame:
        case kCompareString: return l[1] == "1";
        case kTextLog:
            return l.size() > 2 && atof(l[1].c_str()) > 0 &&
                   l[2].find("disk error") != std::string::npos;
        case kTcp: return l.size() > 2 && l[2] == "ping-" + std::to_string(r % 1000);
        case kUdp: return l.size() > 2 && l[2] == "udp";
        case kExternal: return l[1] == "0";
        default: return true;
    }
}

void* Worker(void* arg) {
    Context& c = *static_cast<Context*>(arg);
    unsigned r =
        (unsigned)(uintptr_t)&c ^ (unsigned)NowMicros() ^ (unsigned)(uintptr_t)pthread_self();
    for (;;) {
        const int n = c.issued.fetch_add(1);
        if (n >= c.opt.requests && NowMicros() >= c.endNotBefore) break;
        r = r * 1664525u + 1013904223u;
        const int kind = PickKind(c.opt.weight, r >> 8);
        std::string why;
        c.count[kind]++;
        if (!Ask(c, kind, r >> 4, why)) {
            c.failed[kind]++;
            std::lock_guard<std::mutex> l(c.m);
            if (c.samples.size() < 10)
                c.samples.push_back(std::string(kMix[kind].name) + ": " + why);
        }
        c.done++;
    }
    c.finished++;
    return nullptr;
}

void Sleep(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void Figures(const char* when, pid_t pid, const std::string& tmpdir) {
    const AgentFigures f = ProcFigures(pid, tmpdir);
    printf(
        "%-28s descriptors %5ld  threads %5ld  children %3d  temp files %3d  resident %7ld KiB\n",
        when, f.fds, f.threads, f.children, f.tempFiles, f.rssKiB);
    fflush(stdout);
}

// The monitoring server's view: one GetInfo every 100 ms on a connection of its own while the
// load runs, timed from the start of the connect to the last byte of the reply (one not come
// within 5 s counts as lost). Two such probes run: one from the load's own address, which no
// share of places favours, and one from another loopback address, as a monitoring server on a
// host of its own; the agent's filter is off, so it admits both.
struct ProbeTimes {
    int64_t connected = -1;  // the handshake is done (the kernel's, not the agent's, work)
    int64_t firstByte = -1;  // the reply starts: accepted, read, served
    int64_t total = -1;      // the last byte of the reply; -1 for a request not answered
};

struct Probe {
    Probe(const char* n, const char* from, int delayMs, Context* context)
        : name(n), source(from), startDelayMs(delayMs), c(context) {}
    const char* name;
    const char* source;  // the local address to bind, or null for the system's choice
    int startDelayMs;    // so that the probes do not ask in step
    Context* c;
    std::string bindError;  // why the source address could not be bound, if it could not
    std::vector<ProbeTimes> times;
};

// Waits until fd is ready for events or deadline (NowMicros) passes. 1 when ready.
int WaitUntil(int fd, short events, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - NowMicros();
        if (left <= 0) return 0;
        pollfd p = {fd, events, 0};
        const int r = poll(&p, 1, (int)((left + 999) / 1000));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return 0;
    }
}

// Reads exactly n bytes before deadline. 1 on success.
int ReadAll(int fd, char* dst, size_t n, int64_t deadline) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, dst + got, n - got, 0);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitUntil(fd, POLLIN, deadline)) return 0;
    }
    return 1;
}

// One sealed GetInfo from the probe's address, with the time of each step since t0.
// The request is sealed before the connect, as the client library does.
void ProbeOnce(Probe& p, ProbeTimes& out) {
    const Context& c = *p.c;
    String key;
    const String packet = zqSealRequest(c.password, Req("GetInfo", {}), key);
    const int64_t t0 = NowMicros(), deadline = t0 + 5000000;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (p.source) {
        sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, p.source, &local.sin_addr) != 1 ||
            bind(fd, (const sockaddr*)&local, sizeof local) != 0) {
            if (p.bindError.empty()) p.bindError = strerror(errno);
            return;
        }
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
    sockaddr_in agent;
    memset(&agent, 0, sizeof agent);
    agent.sin_family = AF_INET;
    agent.sin_port = htons((uint16_t)c.port);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (const sockaddr*)&agent, sizeof agent) != 0) {
        if (errno != EINPROGRESS || !WaitUntil(fd, POLLOUT, deadline)) return;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return;
    }
    out.connected = NowMicros() - t0;
    for (int sent = 0; sent < packet.Length();) {
        const ssize_t r = send(fd, packet.Data() + sent, (size_t)(packet.Length() - sent), 0);
        if (r > 0) {
            sent += (int)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
            !WaitUntil(fd, POLLOUT, deadline))
            return;
    }
    char head[4];
    if (!ReadAll(fd, head, 1, deadline)) return;
    out.firstByte = NowMicros() - t0;
    if (!ReadAll(fd, head + 1, 3, deadline)) return;
    // The length field: little-endian, the ciphertext that follows.
    const uint32_t m = (uint32_t)(unsigned char)head[0] | (uint32_t)(unsigned char)head[1] << 8 |
                       (uint32_t)(unsigned char)head[2] << 16 |
                       (uint32_t)(unsigned char)head[3] << 24;
    if (m == 0 || m > (uint32_t)ZQ_MAX_REPLY) return;
    String reply;
    reply.SetLength(4 + (int)m);
    memcpy(reply.Data(), head, 4);
    if (!ReadAll(fd, reply.Data() + 4, m, deadline)) return;
    const int64_t last = NowMicros() - t0;
    String text;
    if (zqOpenReply(reply, key, text) && text.Length() >= 4 && memcmp(text.Data(), "200\n", 4) == 0)
        out.total = last;
}

void* RunProbe(void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    PlatformSetThreadName("soak-probe");  // to be told from the load in a thread listing
    Sleep(p.startDelayMs);
    while (p.c->finished.load() < p.c->opt.conns) {
        const int64_t t0 = NowMicros();
        ProbeTimes t;
        ProbeOnce(p, t);
        if (!p.bindError.empty()) break;
        p.times.push_back(t);
        const int64_t spent = NowMicros() - t0;
        if (spent < 100000) Sleep((int)((100000 - spent) / 1000));
    }
    return nullptr;
}

// Nearest-rank figures of the answered requests: median / 99th percentile / worst in ms.
std::string Ranks(std::vector<int64_t> us) {
    if (us.empty()) return "-";
    std::sort(us.begin(), us.end());
    const size_t n = us.size();
    auto rank = [&](double q) { return us[std::min(n - 1, (size_t)(q * (double)n))] / 1000.0; };
    char buf[96];
    snprintf(buf, sizeof buf, "%.1f / %.1f / %.1f", rank(0.5), rank(0.99), us[n - 1] / 1000.0);
    return buf;
}

void ReportProbe(const Probe& p) {
    if (!p.bindError.empty()) {
        printf("probe GetInfo from %s: not run, cannot bind %s: %s\n", p.name, p.source,
               p.bindError.c_str());
        return;
    }
    std::vector<int64_t> connected, first, total;
    for (const ProbeTimes& t : p.times) {
        if (t.total < 0) continue;
        connected.push_back(t.connected);
        first.push_back(t.firstByte);
        total.push_back(t.total);
    }
    printf("probe GetInfo from %s: %zu of %zu answered; median / p99 / worst %s ms\n", p.name,
           total.size(), p.times.size(), Ranks(total).c_str());
    if (!total.empty())
        printf("    steps of the answered (median / p99 / worst ms): connected %s, first byte %s\n",
               Ranks(connected).c_str(), Ranks(first).c_str());
}

// The agent under load. As in production it is started with -d: the process started here
// ends once the daemon listens with its pid file written, and the daemon, no child of ours,
// is known by that file alone and stopped by its pid. With -i the agent itself is our child.
class AgentUnderLoad {
public:
    AgentUnderLoad(bool interactive, std::string pidFile)
        : interactive_(interactive), pidFile_(std::move(pidFile)) {}
    ~AgentUnderLoad() { Stop(2000); }
    AgentUnderLoad(const AgentUnderLoad&) = delete;
    AgentUnderLoad& operator=(const AgentUnderLoad&) = delete;

    // 1 once the agent answers GetInfo on port; why says what went wrong otherwise.
    int Start(const std::string& zib, const std::string& cfg, const std::string& outPath,
              const std::string& errPath, int port, const String& password, std::string& why) {
        if (!launched_.Start(zib, cfg, outPath, errPath, {interactive_ ? "-i" : "-d"})) {
            why = "cannot start " + zib;
            return 0;
        }
        if (interactive_) {
            if (launched_.WaitAnswering(port, password, 5000)) return 1;
            why = "the agent did not answer within 5 s";
            return 0;
        }
        int status = 0;
        if (!launched_.WaitExit(15000, status)) {
            why = "zib -d did not return within 15 s";
            return 0;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why = "zib -d failed, wait status " + std::to_string(status);
            return 0;
        }
        const long pid = atol(ReadText(pidFile_).c_str());
        if (pid <= 0) {
            why = "zib -d wrote no pid into " + pidFile_;
            return 0;
        }
        daemon_ = (pid_t)pid;
        const int answering = support::WaitUntil(
            [&] {
                String reply, error;
                return !support::ProcessAlive(daemon_) ||
                       zqQuery("127.0.0.1", port, password, Req("GetInfo", {}), 1000, reply,
                               error) == ZQ_OK;
            },
            5000);
        if (answering && support::ProcessAlive(daemon_)) return 1;
        why = "the daemon (pid " + std::to_string(pid) + ") did not answer within 5 s";
        return 0;
    }

    // The agent's pid (the daemon's with -d); -1 before a start.
    pid_t Pid() const { return interactive_ ? launched_.Pid() : daemon_; }

    // SIGTERM and up to graceMs for the agent to end, then SIGKILL (at once when graceMs is
    // 0). 1 when it ended by itself within the time or was not running.
    int Stop(int graceMs) {
        const int launchedEnded = launched_.Stop(interactive_ ? graceMs : 0);
        if (interactive_) return launchedEnded;
        // A start given up midway may still have left a daemon with its pid file.
        if (daemon_ <= 0 && !stopped_) daemon_ = (pid_t)atol(ReadText(pidFile_).c_str());
        stopped_ = true;
        if (daemon_ <= 0) return launchedEnded;
        int ended = 0;
        if (graceMs > 0 && kill(daemon_, SIGTERM) == 0)
            ended = support::WaitUntil([&] { return !support::ProcessAlive(daemon_); }, graceMs);
        if (!ended && support::ProcessAlive(daemon_)) {
            kill(daemon_, SIGKILL);
            support::WaitUntil([&] { return !support::ProcessAlive(daemon_); }, 2000);
        } else {
            ended = 1;
        }
        daemon_ = -1;
        return ended;
    }

private:
    bool interactive_;
    std::string pidFile_;
    support::AgentProcess launched_;  // -i: the agent; -d: the process that launches it
    pid_t daemon_ = -1;
    bool stopped_ = false;  // so that a pid file left behind is not acted on twice
};

// --weight NAME=N: the kind of that name (as the report prints it) weighs N in the mix.
bool SetWeight(Options& o, const char* arg) {
    const char* eq = strrchr(arg, '=');
    if (!eq) return false;
    const std::string name(arg, (size_t)(eq - arg));
    for (int k = 0; k < kKinds; k++)
        if (name == kMix[k].name) return ParseInt(eq + 1, 0, 1000000, o.weight[k]) != 0;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int k = 0; k < kKinds; k++) o.weight[k] = kMix[k].weight;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--interactive") {
            o.interactive = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (a == "--zib" && ok) o.zib = v;
        else if (a == "--sample" && ok) o.sample = v;
        else if (a == "--scripts" && ok) o.scripts = v;
        else if (a == "--conns" && ok) ok = ParseInt(v, 1, 20000, o.conns);
        else if (a == "--requests" && ok) ok = ParseInt(v, 1, 100000000, o.requests);
        else if (a == "--min-seconds" && ok) ok = ParseInt(v, 0, 86400, o.minSeconds);
        else if (a == "--settle" && ok) ok = ParseInt(v, 0, 3600, o.settle);
        else if (a == "--every" && ok) ok = ParseInt(v, 1, 3600, o.every);
        else if (a == "--set" && ok && strchr(v, '=') && v[0] != '=') o.set.push_back(v);
        else if (a == "--weight" && ok) ok = SetWeight(o, v);
        else ok = false;
        if (!ok)
            return Fail(
                "usage: bench_soak --zib PATH --sample CFG --scripts DIR [--conns N] [--requests N] "
                "[--min-seconds S] [--settle S] [--every S] [--set key=value] [--weight kind=N] "
                "[--interactive]");
        i++;
    }
    if (o.zib.empty() || o.sample.empty() || o.scripts.empty())
        return Fail("--zib, --sample and --scripts are needed");
    // The settings name them, and a daemon does not run in this folder.
    for (std::string* path : {&o.zib, &o.sample, &o.scripts}) {
        char* full = realpath(path->c_str(), nullptr);
        if (!full) {
            perror(path->c_str());
            return 1;
        }
        *path = full;
        free(full);
    }
    int weights = 0;
    for (int k = 0; k < kKinds; k++) {
        weights += o.weight[k];
        if (o.weight[k] != kMix[k].weight) printf("weight %s=%d\n", kMix[k].name, o.weight[k]);
    }
    if (weights <= 0 || weights > 1000000) return Fail("the weights must sum to 1 .. 1000000");

    // Room for every connection on both ends, the agent's files and its children's.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < (rlim_t)o.conns * 2 + 200)
            fprintf(stderr, "bench_soak: descriptor limit %ld is low for %d connections\n",
                    (long)rl.rlim_cur, o.conns);
    }
    signal(SIGPIPE, SIG_IGN);
    Twofish_initialise();

    char tmpl[] = "/tmp/zib-soak-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("mkdtemp");
    const std::string top = tmpl;

    Context c;
    c.opt = o;
    c.tree = MakeTree(top);
    c.port = FreePort(SOCK_STREAM);
    c.tcpPort = FreePort(SOCK_STREAM);
    c.udpPort = FreePort(SOCK_DGRAM);
    char pw[32];
    snprintf(pw, sizeof pw, "soak-%ld", (long)NowMicros());
    c.password = pw;

    // The sample with the values of this run; everything else as shipped.
    const std::string pidPath = top + "/zib.pid";
    std::string cfg;
    const char* const own[] = {
        "zibpath",        "host",          "port",       "password",       "tmpdir",
        "pidfile",        "oklogfile",     "badlogfile", "verboselogfile", "cpuusagescript",
        "proclistscript", "proccntscript", "external",   "filteractive"};
    for (const std::string& line : Split(ReadText(o.sample))) {
        bool mine = false;
        for (const char* k : own)
            if (line.compare(0, strlen(k) + 1, std::string(k) + "=") == 0) mine = true;
        for (const std::string& kv : o.set)
            if (line.compare(0, kv.find('=') + 1, kv, 0, kv.find('=') + 1) == 0) mine = true;
        if (!mine) cfg += line + "\n";
    }
    bool filterSet = false;
    for (const std::string& kv : o.set) {
        cfg += kv + "\n";
        printf("setting %s\n", kv.c_str());
        filterSet = filterSet || kv.compare(0, 13, "filteractive=") == 0;
    }
    // The probe from another address must be admitted: the filter stays off unless --set turns
    // it on (then its list must name 127.0.0.2 as well).
    if (!filterSet) cfg += "filteractive=0\n";
    cfg += "zibpath=" + o.zib + "\nhost=127.0.0.1\nport=" + std::to_string(c.port) +
           "\npassword=" + pw + "\ntmpdir=" + top + "\npidfile=" + pidPath + "\noklogfile=" + top +
           "/ok.log\nbadlogfile=" + top + "/bad.log\nverboselogfile=" + top +
           "/verbose.log\ncpuusagescript=" + o.scripts +
           "/cpuusage.sh\nproclistscript=" + o.scripts +
           "/proclist.sh\nproccntscript=" + o.scripts + "/proccnt.sh\n" +
           "external=1\n";  // the mix runs a program; the shipped settings keep that off
    const std::string cfgPath = top + "/zib.cfg";
    WriteText(cfgPath, cfg);
    chmod(cfgPath.c_str(), 0600);

    EchoPeers echo(Bound(SOCK_STREAM, c.tcpPort), Bound(SOCK_DGRAM, c.udpPort));

    const std::string outLog = top + "/agent.out", errLog = top + "/agent.err";
    AgentUnderLoad agent(o.interactive, pidPath);
    std::string why;
    if (!agent.Start(o.zib, cfgPath, outLog, errLog, c.port, c.password, why)) {
        agent.Stop(0);
        printf("agent's console:\n%s\n%s\nfolder kept: %s\n", ReadText(outLog).c_str(),
               ReadText(errLog).c_str(), top.c_str());
        return Fail(why.c_str());
    }
    const pid_t pid = agent.Pid();
    printf("bench_soak: %d connections, at least %d requests and %d s, files in %s\n", o.conns,
           o.requests, o.minSeconds, c.tree.root.c_str());
    printf("agent: %s, pid %ld\n", o.interactive ? "zib -i (foreground)" : "zib -d (daemon)",
           (long)pid);
    Figures("before", pid, top);

    const int64_t start = NowMicros();
    c.endNotBefore = start + (int64_t)o.minSeconds * 1000000;
    std::vector<pthread_t> threads((size_t)o.conns);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    int started = 0;
    for (pthread_t& t : threads)
        if (pthread_create(&t, &attr, Worker, &c) == 0) started++;
    if (started < o.conns) fprintf(stderr, "bench_soak: only %d client threads started\n", started);
    c.opt.conns = started;
    Probe probes[] = {{"the load's address", nullptr, 0, &c},
                      {"another address", "127.0.0.2", 50, &c}};
    pthread_t probeThreads[2];
    bool probing[2];
    for (int i = 0; i < 2; i++)
        probing[i] = pthread_create(&probeThreads[i], &attr, RunProbe, &probes[i]) == 0;

    // Memory while the load runs; the maximum after the first minute.
    long rssAtMinute = -1, maxAfter = -1, last = -1;
    int64_t nextSample = start;
    while (c.finished < started) {
        if (NowMicros() >= nextSample) {
            const AgentFigures f = ProcFigures(pid, top);
            const double s = (NowMicros() - start) / 1e6;
            printf(
                "  %6.0f s  %7d replies  descriptors %5ld  threads %5ld  children %3d  temp files %3d  resident %7ld KiB\n",
                s, c.done.load(), f.fds, f.threads, f.children, f.tempFiles, f.rssKiB);
            fflush(stdout);
            if (s >= 60 && rssAtMinute < 0) rssAtMinute = f.rssKiB;
            if (s >= 60 && f.rssKiB > maxAfter) maxAfter = f.rssKiB;
            last = f.rssKiB;
            nextSample += (int64_t)o.every * 1000000;
        }
        Sleep(100);
    }
    for (int i = 0; i < started; i++) pthread_join(threads[(size_t)i], nullptr);
    for (int i = 0; i < 2; i++)
        if (probing[i]) pthread_join(probeThreads[i], nullptr);
    const double secs = (NowMicros() - start) / 1e6;
    Figures("after the load", pid, top);

    long total = 0, failures = 0;
    printf("%-22s %9s %7s\n", "request", "replies", "failed");
    for (int k = 0; k < kKinds; k++) {
        printf("%-22s %9ld %7ld\n", kMix[k].name, c.count[k].load(), c.failed[k].load());
        total += c.count[k];
        failures += c.failed[k];
    }
    printf("%ld requests in %.1f s (%.0f per second), %ld failed\n", total, secs, total / secs,
           failures);
    for (const std::string& s : c.samples) printf("  failed: %s\n", s.c_str());
    for (const Probe& p : probes) ReportProbe(p);
    if (rssAtMinute >= 0)
        printf(
            "resident memory: %ld KiB at 60 s, at most %ld KiB after, %ld KiB at the end (growth after the first minute %ld KiB)\n",
            rssAtMinute, maxAfter, last, maxAfter - rssAtMinute);
    // The samples miss short peaks; the kernel keeps the high-water mark.
    const long peak = support::PeakResidentKiB(pid);
    if (peak >= 0) printf("resident memory at its peak: %ld KiB\n", peak);

    if (o.settle > 0) {
        Sleep(o.settle * 1000);
        char when[64];
        snprintf(when, sizeof when, "after %d s idle", o.settle);
        Figures(when, pid, top);
    }
    String reply, err;
    const bool alive =
        zqQuery("127.0.0.1", c.port, c.password, Req("GetInfo", {}), 5000, reply, err) == ZQ_OK;
    printf("agent still answering: %s\n", alive ? "yes" : "NO");

    // Stopped as a service manager would: SIGTERM to the pid, which must end it and take its
    // pid file and temporary folder with it.
    const bool endedByItself = agent.Stop(10000) != 0;
    int tempFolders = 0;
    AgentTempFiles(top, tempFolders);
    const bool pidFileLeft = access(pidPath.c_str(), F_OK) == 0;
    if (o.interactive)
        printf("agent stopped by SIGTERM: %s; temporary folders left %d\n",
               endedByItself ? "yes" : "NO (killed)", tempFolders);
    else
        printf("agent stopped by SIGTERM: %s; pid file left: %s; temporary folders left %d\n",
               endedByItself ? "yes" : "NO (killed)", pidFileLeft ? "YES" : "no", tempFolders);
    const std::string agentErr = ReadText(errLog), failLog = ReadText(top + "/bad.log");
    if (!agentErr.empty())
        printf("agent's standard error:\n%s\n", agentErr.substr(0, 2000).c_str());
    if (!failLog.empty())
        printf("agent's failure log (%zu bytes), its start:\n%s\n", failLog.size(),
               failLog.substr(0, 2000).c_str());
    if (failures == 0 && alive) {
        // Keep the folder only when something needs looking at.
        nftw(top.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        printf("folder kept: %s\n", top.c_str());
    }
    return failures == 0 && alive ? 0 : 1;
}
