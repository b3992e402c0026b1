// File test speed: the agent's folder size, file count, checksum and listing, each beside
// the system tool that reads the same things (du -sb, find | wc -l, zlib's crc32, ls -laU),
// taking turns on the same warm tree. The agent runs as in production from a private
// settings file on a loopback port and is stopped by its pid.
//
//   bench_files --zib PATH [--dir DIR] [--rounds R] [--files N] [--folders N]
//               [--crc-mib N] [--list N]
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "handlers/cmd_processor.h"
#include "handlers/disktests.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"

using bench::FreeTcpPort;
using bench::NowMicros;

namespace {

// Copies up to the first zero byte, which is enough for the paths and request texts used here.
String S(const std::string& s) { return String(s.c_str()); }

// Goes both into the agent's settings and into each query, so the two sides agree.
const char* const kPassword = "bench-files-secret";

// Runs /bin/sh -c cmd; its standard output is returned, its time in microseconds stored.
std::string Shell(const std::string& cmd, int64_t& us) {
    int p[2];
    if (pipe(p) != 0) return "";
    // The clock starts before the fork and stops after waitpid, so the figure includes starting
    // the shell and the tools it runs.
    int64_t start = NowMicros();
    pid_t pid = fork();
    if (pid == 0) {
        // Once standard output refers to the pipe, both original descriptors are closed, so the
        // command inherits no spare end of it.
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The parent has to give up its copy of the write end, otherwise the read loop would never see
    // the end of the output.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    // Waiting comes after the output has been drained: a child blocked on a full pipe could never
    // exit. The status isn't used; callers that need a check look at the returned text.
    int st = 0;
    waitpid(pid, &st, 0);
    us = NowMicros() - start;
    return out;
}

// Sorts its own copy and takes the upper middle value for an even count, so 10, 20, 30, 40 gives
// 30. No values give 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The agent under test and the port it listens on. Start must have succeeded before Ask is used,
// since it picks the port that Ask connects to.
struct TAgent {
    support::AgentProcess process;
    int port = -1;
    int Start(const std::string& zib, const std::string& dir) {
        port = FreeTcpPort();
        support::AgentSettings settings;
        settings.Set("host", "127.0.0.1")
            .Set("port", std::to_string(port))
            .Set("password", kPassword)
            .Set("tmpdir", dir)
            .Set("zibpath", zib)
            .Set("logsuccess", "1")
            .Set("logfails", "1")
            .Set("oklogfile", dir + "/ok.log")
            .Set("badlogfile", dir + "/bad.log")
            .Set("foldersize", "1")
            .Set("countfiles", "1")
            .Set("filecrc", "1")
            .Set("fileexists", "1");
        const std::string cfg = dir + "/bench.cfg";
        // The order matters: the settings must be on disk before the process reads them, and the
        // process must run before it can answer. The first failing step ends the chain and makes
        // the result 0.
        return settings.Write(cfg) && process.Start(zib, cfg, dir + "/agent.out") &&
               process.WaitAnswering(port, kPassword);
    }
    // The reply text of one request and its time in microseconds.
    std::string Ask(const char* command, std::initializer_list<String> params, int64_t& us) {
        String reply, err;
        int64_t start = NowMicros();
        // Building the request, the session and the reply all fall inside the measured time.
        int r = zqQuery("127.0.0.1", port, kPassword, zqBuildRequestText(command, params), 600000,
                        reply, err);
        us = NowMicros() - start;
        // A failure comes back as ordinary text. Its first line isn't "200" and it has no second
        // line, so the checks on size, count and checksum at the end of main report it as WRONG.
        if (r != ZQ_OK) return "query failed: " + std::string(zqResultText(r));
        return std::string(reply.Data() ? reply.Data() : "", (size_t)reply.Length());
    }
};

std::string Line(const std::string& text, int n) {
    size_t start = 0;
    for (int i = 1; i < n; i++) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) return "";
        start = lf + 1;
    }
    return text.substr(start, text.find('\n', start) - start);
}

// Sets both access and modification time. It has to follow ftruncate, which would otherwise move
// the modification time back to the present.
void SetTimes(int fd, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    futimens(fd, ts);
}

// One measured command. Each round adds one time in microseconds to agent and one to peer; check
// is filled after the last round with the verdict on the replies.
struct TRun {
    const char* name;
    std::vector<double> agent, peer;
    std::string check;
};

// Prints medians in milliseconds. The ratio is agent over peer, so 2.00x means the agent took
// twice as long; it is shown as 0 when the peer has no measured time.
void Report(const TRun& r, const char* peerName) {
    double a = Median(r.agent) / 1000.0, p = Median(r.peer) / 1000.0;
    printf("%-14s agent %9.1f ms   %-22s %9.1f ms   ratio %.2fx   %s\n", r.name, a, peerName, p,
           p > 0 ? a / p : 0.0, r.check.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Twofish_initialise();
    std::string zib, dir = "/tmp";
    int rounds = 5, files = 200000, folders = 2000, crcMib = 1024, listN = 100000;
    // Options are read in pairs of name and value. ParseInt stores a number only when it is valid
    // and in range, so otherwise the default stays in force.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--zib") zib = v;
        else if (k == "--dir") dir = v;
        else if (k == "--rounds") bench::ParseInt(v, 1, 100, rounds);
        else if (k == "--files") bench::ParseInt(v, 1, 10000000, files);
        else if (k == "--folders") bench::ParseInt(v, 1, 100000, folders);
        else if (k == "--crc-mib") bench::ParseInt(v, 1, 16384, crcMib);
        else if (k == "--list") bench::ParseInt(v, 1, 10000000, listN);
    }
    if (zib.empty()) {
        fprintf(stderr,
                "usage: bench_files --zib PATH [--dir DIR] [--rounds R] [--files N] [--folders N] "
                "[--crc-mib N] [--list N]\n");
        return 2;
    }
    // The absolute path is used both to start the agent and in its settings, so neither depends on
    // the current folder. realpath allocates the result, which is why it is freed after copying.
    char* full = realpath(zib.c_str(), nullptr);
    if (!full) {
        fprintf(stderr, "no agent at %s\n", zib.c_str());
        return 2;
    }
    zib = full;
    free(full);
    std::string work = dir + "/zib-files-bench.XXXXXX";
    std::vector<char> tmpl(work.begin(), work.end());
    tmpl.push_back('\0');
    if (!mkdtemp(tmpl.data())) return 1;
    work = tmpl.data();

    // The tree: folders in groups of 100, the files spread evenly, sizes 0..4999 bytes
    // (sparse), half of them two hours old and half five minutes old.
    const std::string tree = work + "/tree";
    mkdir(tree.c_str(), 0755);
    const time_t now = time(nullptr);
    long long sum = 0;
    int old = 0;
    int64_t t = NowMicros();
    for (int d = 0; d < folders; d++) {
        char path[512];
        // Folder 250, for example, becomes g002/d00250. mkdir is called for the group with every
        // folder and simply fails once the group exists, so its result is ignored.
        snprintf(path, sizeof path, "%s/g%03d", tree.c_str(), d / 100);
        mkdir(path, 0755);
        snprintf(path, sizeof path, "%s/g%03d/d%05d", tree.c_str(), d / 100, d);
        mkdir(path, 0755);
        int dfd = open(path, O_RDONLY | O_DIRECTORY);
        // Each folder ends where the next begins, so no file is left out or made twice. Ten files
        // in three folders give 0 to 2, 3 to 5 and 6 to 9. The products are formed in long long
        // because 10000000 files times 100000 folders exceeds an int.
        const int first = (int)((long long)files * d / folders),
                  last = (int)((long long)files * (d + 1) / folders);
        for (int i = first; i < last; i++) {
            char name[32];
            snprintf(name, sizeof name, "f%07d.dat", i);
            int fd = openat(dfd, name, O_CREAT | O_WRONLY, 0644);
            // Sizes follow from the file number alone: 0, 2919 and 838 bytes for the first three.
            // The same options therefore always give the same total.
            const long long size = (i * 7919LL) % 5000;
            if (ftruncate(fd, (off_t)size) != 0) return 1;
            // Even numbers are 120 minutes old and odd ones 5, on either side of the 60 minute
            // limit used below. Ages count from the moment now was read, so the odd files stay
            // below the limit for another 55 minutes.
            SetTimes(fd, i % 2 == 0 ? now - 7200 : now - 300);
            close(fd);
            sum += size;
            // Counts the even-numbered files, the number that both the agent and find must report.
            old += i % 2 == 0;
        }
        close(dfd);
    }
    printf("tree: %d files in %d folders, %lld bytes, built in %.1f s\n", files, folders, sum,
           (NowMicros() - t) / 1e6);

    // A file of random bytes for the checksum, and a flat folder for the listing.
    const std::string big = work + "/big.bin";
    {
        int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        std::vector<unsigned char> block(1 << 20);
        // A fixed start makes the bytes the same in every run. x carries on from one block to the
        // next, so the blocks aren't plain repeats, and the top eight bits are taken because the
        // low bits of such a generator repeat after short periods.
        uint32_t x = 12345;
        for (int m = 0; m < crcMib; m++) {
            for (unsigned char& c : block)
                c = (unsigned char)((x = x * 1103515245u + 12345u) >> 24);
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) return 1;
        }
        close(fd);
    }
    const std::string flat = work + "/flat";
    mkdir(flat.c_str(), 0755);
    for (int i = 0; i < listN; i++) {
        char path[600];
        snprintf(path, sizeof path, "%s/entry-%06d.txt", flat.c_str(), i);
        // The entries stay empty, as the listing needs only their names and attributes.
        close(open(path, O_CREAT | O_WRONLY, 0644));
    }

    TAgent agent;
    int64_t us = 0;
    // On failure the work folder is left in place so that the agent's output can still be read.
    if (!agent.Start(zib, work)) {
        fprintf(stderr, "the agent did not start; its output is in %s/agent.out\n", work.c_str());
        return 1;
    }
    printf("agent pid %d on 127.0.0.1:%d; %d rounds, medians\n\n", (int)agent.process.Pid(),
           agent.port, rounds);

    // Warm the caches once through each reader.
    Shell("du -sb '" + tree + "' >/dev/null; cat '" + big + "' >/dev/null; ls -laU '" + flat +
              "' >/dev/null",
          us);

    // The figures of the four commands, filled round by round. The reply variables declared below
    // keep only the last round's text, so the checks after the loop judge that round.
    TRun size{"FolderSize", {}, {}, ""}, count{"CountFiles", {}, {}, ""},
        crc{"FileCRC", {}, {}, ""}, list{"GetFilesList", {}, {}, ""};
    std::vector<double> cat;
    std::string sizeReply, countReply, crcReply, listReply, duOut, findOut;
    uLong zcrc = 0;
    // Each pair takes turns, the agent first in even rounds and the peer first in odd ones,
    // so neither always meets the caches the other left.
    auto pair = [](int round, const std::function<void()>& agentRun,
                   const std::function<void()>& peerRun) {
        if (round % 2 == 0) {
            agentRun();
            peerRun();
        } else {
            peerRun();
            agentRun();
        }
    };
    for (int r = 0; r < rounds; r++) {
        pair(
            r,
            [&] {
                // us is shared by all the runs and overwritten by each call, so it must be stored
                // before the next one.
                sizeReply = agent.Ask("TEST-FolderSize", {S(tree), "1"}, us);
                size.agent.push_back((double)us);
            },
            [&] {
                duOut = Shell("du -sb '" + tree + "'", us);
                size.peer.push_back((double)us);
            });
        pair(
            r,
            [&] {
                countReply = agent.Ask("TEST-CountFiles", {S(tree), "*", "1", "1", "60"}, us);
                count.agent.push_back((double)us);
            },
            [&] {
                // -mmin +60 takes files more than 60 minutes old, the same limit as the 60 in the
                // agent's request, so both should count only the two hour old half.
                findOut = Shell("find '" + tree + "' -type f -mmin +60 | wc -l", us);
                count.peer.push_back((double)us);
            });
        pair(
            r,
            [&] {
                crcReply = agent.Ask("TEST-FileCRC", {S(big)}, us);
                crc.agent.push_back((double)us);
            },
            [&] {
                // zlib over the same bytes, read in the agent's block size.
                int64_t start = NowMicros();
                int fd = open(big.c_str(), O_RDONLY);
                std::vector<unsigned char> buf(128 * 1024);
                // Called with a null buffer, crc32 returns the proper starting value, to which
                // each block is then added.
                zcrc = crc32(0L, Z_NULL, 0);
                ssize_t n;
                while ((n = read(fd, buf.data(), buf.size())) > 0)
                    zcrc = crc32(zcrc, buf.data(), (uInt)n);
                close(fd);
                crc.peer.push_back((double)(NowMicros() - start));
            });
        // Measured after both checksum runs and outside their alternation; it shows how fast the
        // file can be read and passed on without any checksum.
        Shell("cat '" + big + "' >/dev/null", us);
        cat.push_back((double)us);
        pair(
            r,
            [&] {
                listReply = agent.Ask("GetFilesList",
                                      {S(flat), "*", "1", "1", "1", "1", "1", "1", "1"}, us);
                list.agent.push_back((double)us);
            },
            [&] {
                // -l makes ls look up the attributes of each entry and -U leaves out the sorting.
                // The output goes to /dev/null, so no time is spent passing it through the pipe.
                Shell("ls -laU '" + flat + "' >/dev/null", us);
                list.peer.push_back((double)us);
            });
    }

    char expect[64];
    // The total is padded with blanks to six places, so 2919 is expected as "  2919", while longer
    // numbers appear as they are. The comparison includes those blanks.
    snprintf(expect, sizeof expect, "%6.0f", (double)sum);
    // Only the sum of the file sizes decides. The figure from du is printed for information, as it
    // also counts the folders themselves and is therefore larger.
    size.check = Line(sizeReply, 1) == "200" && Line(sizeReply, 2) == expect
                     ? "size " + std::to_string(sum) +
                           " = sum of the files (du: " + duOut.substr(0, duOut.find('\t')) + ")"
                     : "WRONG: " + sizeReply.substr(0, 80);
    // Both counts must equal the number noted while building the tree; agreeing with each other
    // isn't enough. atoi stops at the line end that wc prints.
    count.check = Line(countReply, 2) == std::to_string(old) && atoi(findOut.c_str()) == old
                      ? "count " + std::to_string(old) + " by both"
                      : "WRONG: " + Line(countReply, 2) + " vs find " + findOut;
    // zlib inverts the checksum register before returning it, while the agent's reply holds the
    // register as it stands, so the inversion is undone here. For empty input zlib gives 0 and the
    // expected value would be 4294967295.
    const uint32_t want = ~(uint32_t)zcrc;
    crc.check =
        Line(crcReply, 2) == std::to_string(want) ? "register = ~zlib crc32" : "WRONG: " + crcReply;
    Report(size, "du -sb");
    Report(count, "find -mmin | wc -l");
    Report(crc, "zlib crc32");
    // cat's median is turned into milliseconds and then into a rate: 1024 MiB in 512 ms is 2000
    // MiB/s. The other two rates come straight from microseconds.
    const double catMs = Median(cat) / 1000.0;
    printf(
        "%-14s read limit: cat FILE >/dev/null %.1f ms (%.0f MiB/s); agent %.0f MiB/s, zlib %.0f MiB/s\n",
        "", catMs, crcMib / (catMs / 1000), crcMib / (Median(crc.agent) / 1e6),
        crcMib / (Median(crc.peer) / 1e6));
    list.check =
        "reply " + std::to_string(listReply.size()) + " bytes, " + Line(listReply, 3) + " entries";
    Report(list, "ls -laU");

    // Where the listing's time goes, measured in this process on the same folder: the
    // handler without columns (the directory search), with every column, and the rest.
    {
        // Passes the handler the same folder, mask and flags as the query, one per line, but calls
        // it directly. The clock covers the call alone, not the building of the request.
        auto handler = [&](const char* flags) {
            PXRequest req;
            req.text = S(flat + "\n*\n" + flags);
            ZIBReply reply;
            int64_t start = NowMicros();
            ProcessInfo_GetFileList(req, reply);
            return (NowMicros() - start) / 1000.0;
        };
        std::vector<double> bare, full;
        for (int r = 0; r < rounds; r++) {
            // The two calls differ only in the last three flags, so the gap between their medians
            // is the cost of those columns.
            bare.push_back(handler("1\n1\n1\n1\n0\n0\n0\n"));
            full.push_back(handler("1\n1\n1\n1\n1\n1\n1\n"));
        }
        // The remainder is a difference between medians of separate runs, so it is an estimate
        // rather than a measured time.
        const double total = Median(list.agent) / 1000.0, b = Median(bare), f = Median(full);
        printf(
            "%-14s in-process: directory search (no columns) %.1f ms, with every column %.1f ms; "
            "sealing, transfer and the client's opening %.1f ms\n",
            "", b, f, total - f);
    }

    Shell("rm -rf '" + work + "'", us);
    return 0;
}
