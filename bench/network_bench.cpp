// Network test benchmark: starts the agent as a child process from a private settings file
// in a temporary folder (127.0.0.1, a free port, a random password, no verbose console) and
// measures two things against peers on 127.0.0.1 that it runs itself.
//
//   bench_network --zib PATH [--requests 2000] [--udp-rounds 3] [--log FILE]
//
// 1. Round trip, one request at a time, in alternating rounds of 100 requests:
//      raw       the benchmark's own TCP exchange with its echo server (connect, 4 bytes out,
//                the answer back, close): the floor a probe cannot go below;
//      GetInfo   a status request to the agent: the cost of one session;
//      TEST-TCP  the agent runs the raw exchange with the echo server for the benchmark.
//    Figures: median, mean and 99th percentile in microseconds, and the ratios
//    TEST-TCP / GetInfo and (TEST-TCP - GetInfo) / raw.
// 2. 16 clients at once, each sending "TEST-UDP" to a UDP port that never answers, time-out
//    1000 ms, one attempt, udp-rounds requests per client. Every reply must be the time-out
//    reply. Figures: wall time per round of 16 and requests per second; sessions that waited
//    in series would need 16 s per round, in parallel 1 s.
// The agent is stopped by its pid at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "support/peers.h"

using bench::FreeTcpPort;
using bench::NowMicros;
using support::AgentProcess;

namespace {

const char* const HOST = "127.0.0.1";

// Answers a connection with "re:" and the first chunk it receives (the peer then closes it).
void Echo(int c) {
    pollfd q = {c, POLLIN, 0};
    char buf[512];
    if (poll(&q, 1, 2000) > 0) {
        ssize_t n = recv(c, buf + 3, sizeof buf - 3, 0);
        if (n > 0) {
            memcpy(buf, "re:", 3);
            (void)!send(c, buf, (size_t)n + 3, MSG_NOSIGNAL);
        }
    }
}

// One raw exchange with the echo server; 1 when "re:ping" came back.
int RawExchange(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = 0;
    if (connect(fd, (sockaddr*)&sa, sizeof sa) == 0 && send(fd, "ping", 4, MSG_NOSIGNAL) == 4) {
        pollfd p = {fd, POLLIN, 0};
        char buf[64];
        if (poll(&p, 1, 2000) > 0)
            ok = recv(fd, buf, sizeof buf, 0) == 7 && memcmp(buf, "re:ping", 7) == 0;
    }
    close(fd);
    return ok;
}

struct Stats {
    std::vector<double> us;
    double Median() {
        std::sort(us.begin(), us.end());
        return us.empty() ? 0 : us[us.size() / 2];
    }
    double P99() {
        std::sort(us.begin(), us.end());
        return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    double Mean() {
        double s = 0;
        for (double v : us) s += v;
        return us.empty() ? 0 : s / (double)us.size();
    }
};

String RandomPassword() {
    unsigned char raw[12] = {0};
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        (void)!read(fd, raw, sizeof raw);
        close(fd);
    }
    String out;
    for (unsigned char c : raw) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// The temporary folder and the files the agent and the benchmark left in it.
void RemoveFolder(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

int Fail(const char* what) {
    fprintf(stderr, "bench_network: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* zib = nullptr;
    const char* logArg = nullptr;
    int requests = 2000, udpRounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--zib")) zib = argv[i + 1];
        else if (!strcmp(argv[i], "--log")) logArg = argv[i + 1];
        else if (!strcmp(argv[i], "--requests")) {
            if (!bench::ParseInt(argv[i + 1], 100, 1000000, requests))
                return Fail("bad --requests");
        } else if (!strcmp(argv[i], "--udp-rounds")) {
            if (!bench::ParseInt(argv[i + 1], 1, 100, udpRounds)) return Fail("bad --udp-rounds");
        } else
            return Fail(
                "usage: bench_network --zib PATH [--requests N] [--udp-rounds R] [--log FILE]");
    }
    if (!zib)
        return Fail("usage: bench_network --zib PATH [--requests N] [--udp-rounds R] [--log FILE]");
    // The agent wants the full path to itself in its settings.
    char zibPath[PATH_MAX];
    if (!realpath(zib, zibPath)) return Fail("cannot find the agent binary");
    zib = zibPath;
    Twofish_initialise();

    const char* base = getenv("TMPDIR");
    std::string folderTemplate =
        std::string(base && *base ? base : "/tmp") + "/zib-netbench-XXXXXX";
    std::vector<char> folderBuf(folderTemplate.begin(), folderTemplate.end());
    folderBuf.push_back('\0');
    if (!mkdtemp(folderBuf.data())) return Fail("cannot make a temporary folder");
    const std::string dir(folderBuf.data());
    const int port = FreeTcpPort();
    const String password = RandomPassword();
    const std::string config = dir + "/zib.cfg";
    const std::string log = logArg ? logArg : dir + "/agent.out";
    support::AgentSettings settings;
    settings.Set("host", "127.0.0.1")
        .Set("port", std::to_string(port))
        .Set("password", password.Data() ? std::string(password.Data(), password.Length()) : "")
        .Set("tmpdir", dir)
        .Set("zibpath", zib);
    if (!settings.Write(config)) return Fail("cannot write the settings file");

    peers::TcpPeer echo(Echo, AF_INET, 128);
    int silent = peers::BoundSocket(SOCK_DGRAM);
    if (echo.port() <= 0 || silent < 0) return Fail("cannot start the loopback peers");
    const std::string echoPort = std::to_string(echo.port());
    const std::string silentPort = std::to_string(peers::PortOf(silent));

    AgentProcess agent;
    if (!agent.Start(zib, config, log)) return Fail("cannot start the agent");
    int rc = 0;
    if (!agent.WaitAnswering(port, password)) {
        rc = Fail("the agent did not answer");
    } else {
        const String getInfo = zqBuildRequestText("GetInfo");
        const String testTcp =
            zqBuildRequestText("TEST-TCP", {HOST, echoPort.c_str(), "2000", "ping", "100"});
        Stats raw, info, tcp;
        int bad = 0;
        for (int done = 0; done < requests; done += 100) {
            for (int i = 0; i < 100; i++) {
                int64_t t0 = NowMicros();
                if (!RawExchange(echo.port())) bad++;
                raw.us.push_back((double)(NowMicros() - t0));
            }
            for (int i = 0; i < 100; i++) {
                String reply, error;
                int64_t t0 = NowMicros();
                if (zqQuery(HOST, port, password, getInfo, 5000, reply, error) != ZQ_OK ||
                    reply.Pos("200\n") != 1)
                    bad++;
                info.us.push_back((double)(NowMicros() - t0));
            }
            for (int i = 0; i < 100; i++) {
                String reply, error;
                int64_t t0 = NowMicros();
                if (zqQuery(HOST, port, password, testTcp, 5000, reply, error) != ZQ_OK ||
                    reply.Pos("200\n") != 1 || reply.Pos("\nre:ping\n") == 0)
                    bad++;
                tcp.us.push_back((double)(NowMicros() - t0));
            }
        }
        printf("round trip, %d requests each, one at a time (microseconds)\n", requests);
        printf("  %-9s median %8.1f  mean %8.1f  p99 %8.1f\n", "raw", raw.Median(), raw.Mean(),
               raw.P99());
        printf("  %-9s median %8.1f  mean %8.1f  p99 %8.1f\n", "GetInfo", info.Median(),
               info.Mean(), info.P99());
        printf("  %-9s median %8.1f  mean %8.1f  p99 %8.1f\n", "TEST-TCP", tcp.Median(), tcp.Mean(),
               tcp.P99());
        printf("  TEST-TCP / GetInfo (median) %.2f; (TEST-TCP - GetInfo) / raw (median) %.2f\n",
               tcp.Median() / info.Median(), (tcp.Median() - info.Median()) / raw.Median());
        printf("  failed exchanges: %d\n", bad);
        if (bad) rc = 1;

        const int clients = 16;
        const String testUdp =
            zqBuildRequestText("TEST-UDP", {HOST, silentPort.c_str(), "1000", "1", "probe", "100"});
        std::atomic<int> good{0}, wrong{0};
        int64_t t0 = NowMicros();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&] {
                for (int r = 0; r < udpRounds; r++) {
                    String reply, error;
                    if (zqQuery(HOST, port, password, testUdp, 5000, reply, error) == ZQ_OK &&
                        reply.Pos("301\nTimeout\n0\n") == 1)
                        good++;
                    else wrong++;
                }
            });
        for (std::thread& t : threads) t.join();
        const double secs = (double)(NowMicros() - t0) / 1e6;
        printf("16 clients at once, TEST-UDP to a silent port, time-out 1000 ms, %d rounds\n",
               udpRounds);
        printf("  wall %.3f s, %.3f s per round of 16 (in series: 16 s), %.2f requests/s\n", secs,
               secs / udpRounds, (double)(good + wrong) / secs);
        printf("  time-out replies: %d, other results: %d\n", good.load(), wrong.load());
        if (wrong) rc = 1;
    }
    agent.Stop(2000);
    close(silent);
    RemoveFolder(dir);
    return rc;
}
