// External program benchmark: "TEST-ExternalPrg" of /bin/true as a whole round trip with the
// zib-query client, beside Debian's NRPE server running the same command for its check_nrpe
// client. Every request is one client process, as a monitoring server runs them.
//
//   bench_external --zib PATH --query PATH --sample CFG --nrpe PATH --check-nrpe PATH
//                  --nrpe-sample CFG [--requests 200] [--clients 16] [--per-client 20]
//                  [--rounds 4]
//
// Both servers run as children of the benchmark, each from a private copy of its sample
// settings in a temporary folder (127.0.0.1, a free port; the agent with a random password and
// no verbose console, NRPE with one command "zib_true" and nothing included from the system),
// and are stopped by their pids at the end.
//
// 1. Sequential: one request at a time, the two taking turns in rounds; every reply checked.
//    Figures: median, mean and 99th percentile of the round trip in milliseconds; beside them
//    "GetInfo" through the same client, the agent's floor without a command.
// 2. Concurrent: `clients` threads at once, each `per-client` requests in a row; the two
//    taking turns in rounds. Figures: wall time of all requests, requests per second.
// The ratios zib / NRPE of the mean (sequential) and of the wall time (concurrent) are the
// figures of the goal (at most 1.0 each).
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

extern char** environ;

using bench::FreeTcpPort;
using bench::NowMicros;

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

int Fail(const std::string& msg) {
    fprintf(stderr, "bench_external: %s\n", msg.c_str());
    return 1;
}

std::string ReadAll(const std::string& path) { return support::ReadFile(path); }

// The lines of a sample settings file with the keys of `set` replaced (or appended) and the
// lines whose key starts with one of `drop` left out.
std::string Rewrite(const std::string& sample,
                    const std::vector<std::pair<std::string, std::string>>& set,
                    const std::vector<std::string>& drop) {
    std::istringstream in(sample);
    std::string line, out;
    std::vector<bool> done(set.size(), false);
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            bool dropped = false;
            for (const std::string& d : drop)
                if (key.compare(0, d.size(), d) == 0) dropped = true;
            if (dropped) continue;
            for (size_t i = 0; i < set.size(); ++i)
                if (key == set[i].first) {
                    line = key + "=" + set[i].second;
                    done[i] = true;
                }
        }
        out += line + "\n";
    }
    for (size_t i = 0; i < set.size(); ++i)
        if (!done[i]) out += set[i].first + "=" + set[i].second + "\n";
    return out;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// Runs argv to its end with standard output captured (standard error dropped when quiet);
// returns the exit status, or -1.
int RunClient(const std::vector<std::string>& argv, std::string& out, bool quiet = false) {
    int p[2];
    if (pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out.clear();
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) out.append(buf, (size_t)n);
    }
    close(p[0]);
    if (rc != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One peer: how to ask it and how its good answer looks.
struct Peer {
    const char* name;
    std::vector<std::string> argv;
    bool (*ok)(int status, const std::string& out);
};

bool InfoOk(int status, const std::string& out) {
    return status == 0 && out.compare(0, 4, "200\n") == 0;
}
bool ZibOk(int status, const std::string& out) {
    return status == 0 && out.compare(0, 6, "200\n0\n") == 0;
}
// /bin/true prints nothing, which NRPE reports as UNKNOWN with this text once the command
// has run; a command that could not be run gives another text.
bool NrpeOk(int status, const std::string& out) {
    return status == 3 && out.rfind("NRPE: Unable to read output", 0) == 0;
}

struct Stats {
    double median = 0, mean = 0, p99 = 0;
};

Stats Summarise(std::vector<int64_t> us) {
    Stats s;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (int64_t v : us) sum += (double)v;
    s.mean = sum / (double)us.size() / 1000.0;
    s.median = (double)us[us.size() / 2] / 1000.0;
    size_t k = (size_t)((double)us.size() * 0.99);
    if (k >= us.size()) k = us.size() - 1;
    s.p99 = (double)us[k] / 1000.0;
    return s;
}

bool WaitAnswering(const Peer& probe, int tries) {
    std::string out;
    for (int i = 0; i < tries; ++i) {
        if (probe.ok(RunClient(probe.argv, out, true), out)) return true;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string zib, query, sample, nrpe, checkNrpe, nrpeSample;
    int requests = 200, clients = 16, perClient = 20, rounds = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--zib") zib = v;
        else if (k == "--query") query = v;
        else if (k == "--sample") sample = v;
        else if (k == "--nrpe") nrpe = v;
        else if (k == "--check-nrpe") checkNrpe = v;
        else if (k == "--nrpe-sample") nrpeSample = v;
        else if (k == "--requests" && bench::ParseInt(v, 1, 1000000, requests)) continue;
        else if (k == "--clients" && bench::ParseInt(v, 1, 256, clients)) continue;
        else if (k == "--per-client" && bench::ParseInt(v, 1, 100000, perClient)) continue;
        else if (k == "--rounds" && bench::ParseInt(v, 1, 100, rounds)) continue;
        else return Fail("bad option " + k);
    }
    if (zib.empty() || query.empty() || sample.empty() || nrpe.empty() || checkNrpe.empty() ||
        nrpeSample.empty())
        return Fail(
            "usage: bench_external --zib PATH --query PATH --sample CFG --nrpe PATH "
            "--check-nrpe PATH --nrpe-sample CFG [--requests N] [--clients C] "
            "[--per-client M] [--rounds R]");

    char tmpl[] = "/tmp/zib-bench-external-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("cannot make a temporary folder");
    const std::string tmp = tmpl;
    // Removed on every way out, after the servers (declared later) have stopped.
    struct TmpRemover {
        std::string path;
        ~TmpRemover() { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    } remover{tmp};

    // The agent: the sample with a free port, a random password, its files in tmp.
    const int zport = FreeTcpPort(), nport = FreeTcpPort();
    std::string password;
    {
        unsigned char raw[12];
        int fd = open("/dev/urandom", O_RDONLY);
        if (fd < 0 || read(fd, raw, sizeof raw) != (ssize_t)sizeof raw)
            return Fail("no random bytes");
        close(fd);
        for (unsigned char b : raw) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", b);
            password += hex;
        }
    }
    const std::string pwFile = tmp + "/password", zcfg = tmp + "/zib.cfg", ncfg = tmp + "/nrpe.cfg";
    if (!WriteFile(pwFile, password + "\n", 0600)) return Fail("cannot write the password file");
    std::string zibText = Rewrite(ReadAll(sample),
                                  {{"zibpath", zib},
                                   {"host", "127.0.0.1"},
                                   {"port", std::to_string(zport)},
                                   {"password", password},
                                   {"tmpdir", tmp},
                                   {"external", "1"}},
                                  {});
    if (!WriteFile(zcfg, zibText, 0600)) return Fail("cannot write the agent's settings");

    // NRPE: the packaged sample bound to 127.0.0.1 and a free port, with one command and
    // nothing included from the system; run as the benchmark's own user.
    std::vector<std::pair<std::string, std::string>> nrpeSet = {
        {"server_address", "127.0.0.1"},
        {"server_port", std::to_string(nport)},
        {"allowed_hosts", "127.0.0.1"},
        {"pid_file", tmp + "/nrpe.pid"},
        {"command[zib_true]", "/bin/true"}};
    // NRPE refuses to run as root: as root it takes the sample's user (nagios), otherwise it
    // stays the benchmark's own user.
    if (getuid() != 0) {
        struct passwd* pw = getpwuid(getuid());
        struct group* gr = getgrgid(getgid());
        if (pw) nrpeSet.push_back({"nrpe_user", pw->pw_name});
        if (gr) nrpeSet.push_back({"nrpe_group", gr->gr_name});
    }
    std::string nrpeText = Rewrite(ReadAll(nrpeSample), nrpeSet, {"include", "command[check_"});
    if (!WriteFile(ncfg, nrpeText, 0600)) return Fail("cannot write the NRPE settings");

    support::AgentProcess zibServer;
    support::AgentProcess nrpeServer;
    if (!zibServer.Start(zib, zcfg, "/dev/null", tmp + "/zib.err")) return Fail("cannot start zib");
    if (!nrpeServer.StartProgram({nrpe, "-c", ncfg, "-f"}, "/dev/null", tmp + "/nrpe.err"))
        return Fail("cannot start nrpe");

    const Peer zibPeer = {"zib",
                          {query, "-p", std::to_string(zport), "--password-file", pwFile,
                           "TEST-ExternalPrg", "/bin/true", "", "", "5000"},
                          ZibOk};
    const Peer nrpePeer = {
        "NRPE",
        {checkNrpe, "-H", "127.0.0.1", "-p", std::to_string(nport), "-c", "zib_true"},
        NrpeOk};
    if (!zibServer.WaitAnswering(zport, password.c_str()) || !WaitAnswering(zibPeer, 50))
        return Fail("zib does not answer: " + ReadAll(tmp + "/zib.err"));
    if (!WaitAnswering(nrpePeer, 50))
        return Fail("NRPE does not answer: " + ReadAll(tmp + "/nrpe.err"));

    // The floor of the agent's figure: the same client and session without a command.
    const Peer infoPeer = {
        "GetInfo",
        {query, "-p", std::to_string(zport), "--password-file", pwFile, "GetInfo"},
        InfoOk};
    const Peer* peers[3] = {&zibPeer, &nrpePeer, &infoPeer};
    printf("bench_external: /bin/true through each server, one client process per request\n");
    printf("sequential: %d requests per server in %d alternating rounds\n", requests, rounds);

    // Sequential round trips, taking turns.
    std::vector<int64_t> seq[3];
    for (int r = 0; r < rounds; ++r) {
        for (int p = 0; p < 3; ++p) {
            int n = requests / rounds + (r < requests % rounds ? 1 : 0);
            for (int i = 0; i < n; ++i) {
                std::string out;
                int64_t t0 = NowMicros();
                int status = RunClient(peers[p]->argv, out);
                int64_t t1 = NowMicros();
                if (!peers[p]->ok(status, out))
                    return Fail(std::string(peers[p]->name) + " request failed: status " +
                                std::to_string(status) + ", output: " + out);
                seq[p].push_back(t1 - t0);
            }
        }
    }
    Stats st[3] = {Summarise(seq[0]), Summarise(seq[1]), Summarise(seq[2])};
    for (int p = 0; p < 3; ++p)
        printf("%-8s median %7.2f ms  mean %7.2f ms  p99 %7.2f ms\n", peers[p]->name, st[p].median,
               st[p].mean, st[p].p99);
    printf("ratio zib/NRPE: median %.3f, mean %.3f\n", st[0].median / st[1].median,
           st[0].mean / st[1].mean);

    // Concurrent clients, taking turns.
    printf("concurrent: %d clients x %d requests per round, %d alternating rounds\n", clients,
           perClient, rounds);
    int64_t wall[2] = {0, 0};
    for (int r = 0; r < rounds; ++r) {
        for (int p = 0; p < 2; ++p) {
            std::atomic<int> failed{0};
            std::vector<std::thread> threads;
            int64_t t0 = NowMicros();
            for (int c = 0; c < clients; ++c)
                threads.emplace_back([&, p] {
                    std::string out;
                    for (int i = 0; i < perClient; ++i)
                        if (!peers[p]->ok(RunClient(peers[p]->argv, out), out)) failed++;
                });
            for (auto& t : threads) t.join();
            wall[p] += NowMicros() - t0;
            if (failed)
                return Fail(std::string(peers[p]->name) + ": " + std::to_string(failed.load()) +
                            " concurrent requests failed");
        }
    }
    const double total = (double)clients * perClient * rounds;
    for (int p = 0; p < 2; ++p)
        printf("%-8s wall %8.1f ms for %.0f requests  %8.1f requests/s\n", peers[p]->name,
               wall[p] / 1000.0, total, total / (wall[p] / 1e6));
    printf("ratio zib/NRPE: wall time %.3f\n", (double)wall[0] / (double)wall[1]);

    zibServer.Stop(2000);
    nrpeServer.Stop(2000);
    return 0;
}
