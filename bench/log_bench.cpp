// The event log under many writers: lines per second of showmessage to three log files
// (success, failure and verbose logs) from 1 to 128 threads at once, beside the same bytes
// appended by plain write(2) calls to three files opened once with O_APPEND (the cost of
// the system calls alone, no formatting, no shared state). A log whose lock covered its
// allocations and system calls falls far behind that peer as threads are added.
//
// Usage: bench_log [lines-per-thread]   (default 20000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config/globals.h"
#include "support/tempdir.h"

namespace {

void Configure(const std::string& dir) {
    String msg;
    const std::string cfg = dir + "/zib.cfg";
    ZIBSettings.Change(
        [&](TZIBSettings& s) {
            s = TZIBSettings();
            snprintf(s.configFile, sizeof s.configFile, "%s", cfg.c_str());
            s.verbose = 1;
            s.logSuccess = 1;
            s.logFails = 1;
            s.okLogFile = "ok.log";
            s.badLogFile = "bad.log";
            s.verboseLogFile = "verbose.log";
        },
        0, msg);
}

template <class Body>
double LinesPerSecond(int threads, int lines, Body body) {
    const int64_t start = bench::NowMicros();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back([&, t] { body(t, lines); });
    for (auto& p : pool) p.join();
    const int64_t us = bench::NowMicros() - start;
    return us > 0 ? double(threads) * lines * 1e6 / double(us) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 20000;
    if (argc > 1 && !bench::ParseInt(argv[1], 1, 10000000, lines)) {
        fprintf(stderr, "usage: bench_log [lines-per-thread]\n");
        return 2;
    }
    printf("%-8s %16s %16s %8s\n", "threads", "showmessage l/s", "write(2) l/s", "ratio");
    for (int threads : {1, 8, 32, 128}) {
        support::TempDir logDir, peerDir;
        Configure(logDir.Path());
        const double log = LinesPerSecond(threads, lines, [](int t, int n) {
            in_addr peer;
            peer.s_addr = htonl(0x7f000001);
            for (int i = 0; i < n; i++)
                showmessage("Unknown command \"%s\" %d %d\n", peer, i % 2 ? mtOk : mtBad, 1,
                            "NO-SUCH-COMMAND", t, i);
        });
        int fds[3];
        const char* names[3] = {"ok.log", "bad.log", "verbose.log"};
        for (int i = 0; i < 3; i++)
            fds[i] = open(peerDir.File(names[i]).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        // Each line goes to the verbose log and to one of the other two, as above.
        const double peer = LinesPerSecond(threads, lines, [&fds](int t, int n) {
            char line[128];
            for (int i = 0; i < n; i++) {
                const int len = snprintf(line, sizeof line,
                                         "[12/21/2026 10:00:00]\t 127.0.0.1\t Unknown command "
                                         "\"NO-SUCH-COMMAND\" %d %d\n",
                                         t, i);
                if (write(fds[i % 2 ? 0 : 1], line, size_t(len)) < 0 ||
                    write(fds[2], line, size_t(len)) < 0)
                    return;
            }
        });
        for (int fd : fds) close(fd);
        printf("%-8d %16.0f %16.0f %8.2f\n", threads, log, peer, peer > 0 ? log / peer : 0);
    }
    return 0;
}
