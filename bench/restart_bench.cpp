// Restarts under polling: clients ask "GetInfo" (each request with a fresh key) without a pause
// while the agent is restarted by "ReloadApp" and upgraded again and again, and every attempt
// is counted by what it met: an answer, a refused connection, a connection closed without a
// reply, or another failure.
//
//   bench_restart --zib PATH --query PATH [--reloads 100] [--upgrades 20] [--clients 8]
//
// Two runs in turns, on fresh folders and ports. "hand-over": the agent as built, whose
// listening sockets stay open across every restart. "closing" (the peer): the same agent behind
// a wrapper script that hides the variable naming the sockets, as a build from before the
// hand-over would not know it; the listening loop sees that and closes them before each new
// image starts, which is what every restart did before.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "protocol/client.h"
#include "support/agent.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using bench::NowMicros;
using bench::ParseInt;

const char* const PASSWORD = "bench-restart";

struct TCounts {
    std::atomic<long> answered{0}, refused{0}, closed{0}, other{0};
};

// The number of times text occurs in the file at path.
int Occurrences(const std::string& path, const std::string& text) {
    const std::string s = support::ReadFile(path);
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
}

int RunOnce(const char* what, const std::string& zib, const std::string& query, int handOver,
            int reloads, int upgrades, int clients) {
    support::TempDir dir;
    const std::string zibPath = dir.File("zib");
    const std::string agentBytes = support::ReadFile(zib);
    // The peer's "executable": this agent, started without the sockets' variable. The name
    // is split so that the script does not hold it.
    auto wrapper = [&](int n) {
        return std::string(
                   "#!/bin/sh\n# stands for an agent built before the listening "
                   "sockets were handed on, ") +
               std::to_string(n) + "\nunset ZIB_LIS\"\"TEN\nexec '" + zib + "' \"$@\"\n";
    };
    support::WriteFile(zibPath, handOver ? agentBytes : wrapper(0));
    chmod(zibPath.c_str(), 0755);
    const int port = bench::FreeTcpPort();
    support::AgentSettings settings;
    settings.Set("host", "127.0.0.1")
        .Set("port", std::to_string(port))
        .Set("password", PASSWORD)
        .Set("zibpath", zibPath)
        .Set("tmpdir", dir.Path())
        .Set("allowmanage", "1")
        .Set("manageaddr", "127.0.0.1")
        .Set("allowupdates", "1")
        .Set("updateaddr", "127.0.0.1")
        .Set("logfails", "0");
    settings.Write(dir.File("zib.cfg"));
    const std::string out = dir.File("console.out");
    support::AgentProcess agent;
    // Started as the agent itself: the first image is the same in both runs.
    if (!agent.Start(zib, dir.File("zib.cfg"), out, dir.File("console.err"), {"-i"}) ||
        !agent.WaitAnswering(port, PASSWORD)) {
        fprintf(stderr, "%s: the agent did not start\n", what);
        return 0;
    }
    TCounts counts;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < clients; i++)
        pollers.emplace_back([&] {
            const String request = zqBuildRequestText("GetInfo");
            while (!stop) {
                String reply, error;
                const int r = zqQuery("127.0.0.1", port, PASSWORD, request, 20000, reply, error);
                if (r == ZQ_OK) {
                    counts.answered++;
                    continue;
                }
                if (r == ZQ_REFUSED) counts.refused++;
                else if (r == ZQ_CLOSED) counts.closed++;
                else counts.other++;
                // As a monitoring server would, it tries again a moment later.
                PlatformSleepMs(10);
            }
        });
    const int64_t start = NowMicros();
    int images = 1, failedSteps = 0;
    for (int i = 0; i < reloads + upgrades; i++) {
        const long before = counts.answered;
        support::WaitUntil([&] { return counts.answered >= before + 20; }, 20000);
        if (i < reloads) {
            String reply, error;
            zqQuery("127.0.0.1", port, PASSWORD, zqBuildRequestText("ReloadApp"), 20000, reply,
                    error);
        } else {
            const std::string next = dir.File("zib-next");
            support::WriteFile(
                next, handOver ? agentBytes + "\n-- " + std::to_string(i) + "\n" : wrapper(i));
            const std::string command = "ZIB_PASSWORD=" + std::string(PASSWORD) + " '" + query +
                                        "' -p " + std::to_string(port) + " -t 20 --upgrade '" +
                                        next + "' >/dev/null 2>&1";
            if (system(command.c_str()) != 0) failedSteps++;
        }
        images++;
        if (!support::WaitUntil([&] { return Occurrences(out, "Listening...\n") >= images; },
                                30000))
            failedSteps++;
    }
    const long before = counts.answered;
    support::WaitUntil([&] { return counts.answered >= before + 20; }, 20000);
    stop = true;
    for (std::thread& t : pollers) t.join();
    const double seconds = (double)(NowMicros() - start) / 1e6;
    printf(
        "%-10s %3d restarts + %2d upgrades in %6.1f s: %7ld answered, %5ld refused, %5ld "
        "closed unanswered, %3ld other failures%s\n",
        what, reloads, upgrades, seconds, counts.answered.load(), counts.refused.load(),
        counts.closed.load(), counts.other.load(),
        failedSteps ? " (some restarts did not complete)" : "");
    fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* zib = nullptr;
    const char* query = nullptr;
    int reloads = 100, upgrades = 20, clients = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--zib") == 0) zib = argv[i + 1];
        else if (strcmp(argv[i], "--query") == 0) query = argv[i + 1];
        else if (strcmp(argv[i], "--reloads") == 0 && ParseInt(argv[i + 1], 0, 100000, reloads)) {
        } else if (strcmp(argv[i], "--upgrades") == 0 &&
                   ParseInt(argv[i + 1], 0, 10000, upgrades)) {
        } else if (strcmp(argv[i], "--clients") == 0 && ParseInt(argv[i + 1], 1, 256, clients)) {
        } else {
            zib = nullptr;
            break;
        }
    }
    if (!zib || !query) {
        fprintf(stderr,
                "usage: bench_restart --zib PATH --query PATH [--reloads 100] [--upgrades 20] "
                "[--clients 8]\n");
        return 2;
    }
    int ok = 1;
    for (int handOver : {1, 0}) {
        ok &= RunOnce(handOver ? "hand-over" : "closing", zib, query, handOver, reloads, upgrades,
                      clients);
    }
    return ok ? 0 : 1;
}
