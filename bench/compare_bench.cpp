// File comparison and content search through a running agent, beside the system's own tools
// on the same cached files, taking turns:
//   mode "3" (string absent)      vs  grep -F -q       and  grep -F -q -i
//   mode "1" (contents, equal)    vs  cmp
//   mode "2" (1 MiB content absent) vs mode "3" on the same file
// Every reply is checked ("200" and the expected answer) and so is every peer's exit status;
// a wrong one makes the program exit with status 1.
//
//   bench_compare --zib PATH [--size-mib 1024] [--rounds 5] [--dir DIR]
//
// The files (log-like lines from a fixed seed) are written to a fresh folder under DIR
// (default $TMPDIR or /tmp) and removed at the end. Peers run with LC_ALL=C, their fastest
// form, which matches the agent's ASCII-only case folding.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"

namespace {

const char* const HOST = "127.0.0.1";
// Absent from the generated text in any case: no word of the list holds it.
const char* const ABSENT = "overflowed";

// Returns 1 so that main can write `return Fail(...)`. Leaving through return rather than exit
// also runs the destructors of main's locals, which is how the test folder is removed after a
// failure.
int Fail(const std::string& msg) {
    fprintf(stderr, "bench_compare: %s\n", msg.c_str());
    return 1;
}

// xorshift64*: a fixed stream of words for the test files.
struct TRng {
    uint64_t s;
    // The state must never be zero: shifts and xors turn zero into zero again and the stream would
    // stand still. A seed of 0 therefore becomes 1.
    explicit TRng(uint64_t seed) : s(seed ? seed : 1) {}
    uint32_t Next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The product wraps modulo 2^64, which is well defined for unsigned values, and its upper
        // 32 bits are returned. The state itself stays unmultiplied.
        return (uint32_t)((s * 2685821657736338717ULL) >> 32);
    }
};

// Words are written with spaces or digits between them, so ABSENT could only appear inside a
// single entry. An entry holding it, in any case, would turn the expected answer "0" and grep's
// expected status 1 into failures. Changing the list or its order also changes the files made from
// a given seed.
const char* const kWords[] = {
    "connection", "accepted", "from",       "client",    "session", "closed",  "request",
    "processed",  "error",    "warning",    "info",      "debug",   "disk",    "space",
    "low",        "on",       "volume",     "user",      "login",   "failed",  "password",
    "for",        "invalid",  "port",       "timeout",   "after",   "retry",   "service",
    "started",    "stopped",  "restarting", "kernel",    "memory",  "usage",   "cpu",
    "load",       "average",  "backup",     "completed", "in",      "seconds", "file",
    "not",        "found",    "permission", "denied",    "queue",   "length",  "message",
    "sent",       "received", "bytes",      "Database",  "Query",   "OK",      "ERROR",
    "the",        "a",        "to",         "of",        "and",     "is",      "was",
    "by",
};
const int kWordCount = (int)(sizeof kWords / sizeof kWords[0]);

// Appends log lines to f until it holds `bytes` bytes.
int WriteLog(const std::string& path, int64_t bytes, uint64_t seed) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    TRng rng(seed);
    std::string buf;
    int64_t written = 0;
    char head[96];
    while (written < bytes) {
        buf.clear();
        // Each pass gathers whole lines until the buffer reaches 1 MiB, so it normally ends a
        // little over that size.
        while (buf.size() < (1u << 20)) {
            // One draw supplies date, time and host: r = 0 gives "2026-12-01 00:00:00 host0". The
            // day stays within 1 to 28, valid in every month, and the number in brackets comes
            // from a second draw and lies in 1000 to 9999.
            uint32_t r = rng.Next();
            snprintf(head, sizeof head, "2026-12-%02u %02u:%02u:%02u host%u app[%u]: ", 1 + r % 28,
                     (r >> 5) % 24, (r >> 10) % 60, (r >> 16) % 60, (r >> 22) % 8,
                     1000 + rng.Next() % 9000);
            buf += head;
            // Between 4 and 13 words per line. About one word in eight gets a number below 100000
            // attached without a space.
            int n = 4 + (int)(rng.Next() % 10);
            for (int i = 0; i < n; i++) {
                if (i) buf += ' ';
                buf += kWords[rng.Next() % kWordCount];
                if (rng.Next() % 8 == 0) buf += std::to_string(rng.Next() % 100000);
            }
            buf += '\n';
        }
        // The last buffer is cut so the file has exactly the requested size, even in the middle of
        // a line. With 1 MiB requested, the first buffer already holds enough and the loop ends
        // after one pass.
        size_t take = (size_t)std::min<int64_t>((int64_t)buf.size(), bytes - written);
        if (fwrite(buf.data(), 1, take, f) != take) {
            fclose(f);
            return 0;
        }
        written += (int64_t)take;
    }
    // stdio may hold the last bytes until the file is closed, so a full disk can show up only
    // here. The result of fclose therefore counts as part of the writing.
    return fclose(f) == 0;
}

int CopyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) return 0;
    FILE* out = fopen(to.c_str(), "wb");
    if (!out) {
        fclose(in);
        return 0;
    }
    std::vector<char> buf(1 << 20);
    size_t n;
    int ok = 1;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0)
        if (fwrite(buf.data(), 1, n, out) != n) ok = 0;
    fclose(in);
    // fclose stands first in the condition so that the output is closed even when an earlier write
    // has failed.
    return fclose(out) == 0 && ok;
}

// Reads a file through once so that every run finds it in the page cache.
void Warm(const std::string& path) {
    // A file that cannot be opened is passed over without an error, since warming affects only the
    // timings.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {}
    close(fd);
}

// Starts a peer with its standard streams on /dev/null and LC_ALL=C. The pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv) {
    // The parent returns here with the child's pid, or with -1 when fork failed. Everything below
    // runs in the child alone.
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    // Set after the fork, so the benchmark's own environment keeps its locale.
    setenv("LC_ALL", "C", 1);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until execvp replaces
    // the process. execvp looks a plain name such as "grep" up in PATH.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit leaves the stdio buffers inherited from the parent
    // unflushed, so its output isn't printed twice; status 127 matches neither expected peer
    // status (0 or 1) and stops the run.
    _exit(127);
}

// Runs a peer to its end; its exit status, or -1.
int RunPeer(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    if (pid < 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {}
    // A peer ended by a signal has no exit status and gives -1, which no case expects.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One comparison and its measurements. Either peer is filled and theirs gets one time per round,
// or peer is empty and versus names another case whose agent times serve as the yardstick. Times
// are in seconds.
struct TCase {
    const char* name;
    std::vector<String> params;     // the agent's request
    const char* answer;             // the expected value line
    std::vector<std::string> peer;  // empty: compared with the case named by versus
    const char* peerName;
    // The status that means the right answer: 1 from grep for no match, 0 from cmp for equal
    // files.
    int peerStatus;
    const char* versus;
    double goal;  // largest acceptable ratio
    std::vector<double> ours, theirs;
};

// Takes a copy because sorting would disturb the caller's order. With an even count the upper of
// the two middle values is returned: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string zib, base;
    int sizeMib = 1024, rounds = 5;
    // v is null when the option is the last argument, and ParseInt refuses null too, so a missing
    // value, a number out of range and an unknown option all end in the usage text. The lower
    // bound of 2 MiB keeps the big file longer than the 1 MiB content.
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--zib") == 0 && v) zib = v, i++;
        else if (strcmp(a, "--dir") == 0 && v) base = v, i++;
        else if (strcmp(a, "--size-mib") == 0 && bench::ParseInt(v, 2, 1 << 20, sizeMib)) i++;
        else if (strcmp(a, "--rounds") == 0 && bench::ParseInt(v, 1, 1000, rounds)) i++;
        else
            return Fail(
                "usage: bench_compare --zib PATH [--size-mib 1024] [--rounds 5] [--dir DIR]");
    }
    if (zib.empty()) return Fail("--zib is required");
    if (base.empty()) base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string templ = base + "/zib-compare.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> tbuf(templ.begin(), templ.end());
    tbuf.push_back('\0');
    if (!mkdtemp(tbuf.data())) return Fail("cannot make a folder under " + base);
    const std::string dir = tbuf.data();
    const std::string big = dir + "/big.log", copy = dir + "/copy.log",
                      content = dir + "/content.log";
    const std::string config = dir + "/zib.cfg";
    // Runs on every return from main below this point. Locals are destroyed in reverse order, so
    // the agent, declared later, goes first. rmdir succeeds only on an empty folder, so a further
    // file made in it must be added to the list.
    struct TCleanup {
        std::string dir, files[4];
        ~TCleanup() {
            for (const std::string& f : files) unlink(f.c_str());
            rmdir(dir.c_str());
        }
    } cleanup{dir, {big, copy, content, config}};

    printf("== writing %d MiB of log lines, a copy, and a 1 MiB content file in %s\n", sizeMib,
           dir.c_str());
    fflush(stdout);
    // The size is widened before the shift because the largest option value, 2^20 MiB, is 2^40
    // bytes. The content file uses another seed: with seed 1 it would be the beginning of the big
    // file and mode 2 could not answer "0".
    if (!WriteLog(big, (int64_t)sizeMib << 20, 1) || !CopyFile(big, copy) ||
        !WriteLog(content, 1 << 20, 2))
        return Fail("cannot write the test files");

    Twofish_initialise();
    String password = zqNewSessionKey();
    int port = bench::FreeTcpPort();
    support::AgentSettings settings;
    settings.Set("zibpath", zib)
        .Set("host", "127.0.0.1")
        .Set("port", std::to_string(port))
        .Set("password", std::string(password.Data(), (size_t)password.Length()))
        .Set("timeout", "60000")
        .Set("tmpdir", dir)
        .Set("pidfile", "")
        .Set("logsuccess", "0")
        .Set("logfails", "0")
        .Set("comparefiles", "1")
        .Set("allowmanage", "0")
        .Set("allowupdates", "0");
    if (port <= 0 || !settings.Write(config)) return Fail("cannot write the settings");

    support::AgentProcess agent;
    if (!agent.Start(zib, config, "/dev/null")) return Fail("cannot start the agent");
    // Waiting here keeps the agent's start-up out of the first measured round.
    if (!agent.WaitAnswering(port, password)) return Fail("the agent does not answer");
    String reply, error;

    String bigS = big.c_str(), copyS = copy.c_str(), contentS = content.c_str();
    // The text in versus must equal the name of another case exactly, as the two are matched by
    // strcmp. The case without a peer comes last so that the memory reading taken before it covers
    // all the others.
    std::vector<TCase> cases = {
        {"mode 3, case-sensitive",
         {"3", bigS, ABSENT, "1", "0"},
         "0",
         {"grep", "-F", "-q", ABSENT, big},
         "grep -F -q",
         1,
         nullptr,
         1.0,
         {},
         {}},
        {"mode 3, case-insensitive",
         {"3", bigS, ABSENT, "0", "0"},
         "0",
         {"grep", "-F", "-q", "-i", ABSENT, big},
         "grep -F -q -i",
         1,
         nullptr,
         1.0,
         {},
         {}},
        {"mode 1, contents of equal files",
         {"1", bigS, copyS, "0", "0", "1"},
         "1",
         {"cmp", big, copy},
         "cmp",
         0,
         nullptr,
         1.0,
         {},
         {}},
        {"mode 2, 1 MiB content",
         {"2", bigS, contentS},
         "0",
         {},
         "",
         0,
         "mode 3, case-sensitive",
         2.0,
         {},
         {}},
    };

    for (const std::string& f : {big, copy, content}) Warm(f);
    printf("== %d rounds, agent and peer taking turns; medians in seconds\n", rounds);
    fflush(stdout);
    long peakBeforeMode2 = -1;
    for (TCase& c : cases) {
        // A peak never falls, so the reading has to be taken before mode 2 starts; any rise up to
        // the end then belongs to that case.
        if (c.peer.empty()) peakBeforeMode2 = support::PeakResidentKiB(agent.Pid());
        for (int r = 0; r < rounds; r++) {
            int64_t t0 = bench::NowMicros();
            int q = zqQuery(
                HOST, port, password,
                zqBuildRequestText("TEST-FileCompare", c.params.data(), (int)c.params.size()),
                120000, reply, error);
            int64_t t1 = bench::NowMicros();
            if (q != ZQ_OK) return Fail(std::string(c.name) + ": " + zqResultText(q));
            std::string text(reply.Data(), (size_t)reply.Length());
            // The first comparison ensures that position 4 exists before the second uses it.
            // Including the line end makes the match exact: "0" accepts "200\n0\n" but not
            // "200\n01\n". Whatever follows that line is ignored.
            if (text.compare(0, 4, "200\n") != 0 ||
                text.compare(4, strlen(c.answer) + 1, std::string(c.answer) + "\n") != 0)
                return Fail(std::string(c.name) + ": unexpected reply " + text);
            c.ours.push_back((double)(t1 - t0) / 1e6);
            if (!c.peer.empty()) {
                // The peer's time includes starting its process and waiting for its end, while the
                // agent is already running and its time covers one whole query.
                t0 = bench::NowMicros();
                int st = RunPeer(c.peer);
                t1 = bench::NowMicros();
                if (st != c.peerStatus)
                    return Fail(std::string(c.name) + ": " + c.peer[0] + " exited with " +
                                std::to_string(st));
                c.theirs.push_back((double)(t1 - t0) / 1e6);
            }
        }
    }
    long peakEnd = support::PeakResidentKiB(agent.Pid());

    int met = 1;
    for (TCase& c : cases) {
        double ours = Median(c.ours);
        double theirs = 0;
        std::string peerName = c.peerName;
        if (!c.peer.empty()) {
            theirs = Median(c.theirs);
        } else {
            // Uses the agent's own median from the named case, so mode 2 is judged by how much
            // longer it takes than mode 3 on the same file.
            for (const TCase& o : cases)
                if (strcmp(o.name, c.versus) == 0) theirs = Median(o.ours);
            peerName = std::string("agent ") + c.versus;
        }
        // Below 1 the agent is faster. For example 0.30 s against 0.20 s gives 1.5, which misses a
        // goal of 1.0 but would meet 2.0.
        double ratio = theirs > 0 ? ours / theirs : 0;
        if (ratio > c.goal) met = 0;
        printf("%-34s agent %7.3f  %-28s %7.3f  ratio %5.2f (goal <= %.1f)\n", c.name, ours,
               peerName.c_str(), theirs, ratio, c.goal);
    }
    printf("agent peak resident memory: %ld KiB before mode 2, %ld KiB at the end\n",
           peakBeforeMode2, peakEnd);
    // A missed goal is only reported here; the exit status remains 0, as status 1 is kept for
    // wrong answers and failed steps.
    printf("goals %s\n", met ? "met" : "missed");
    agent.Stop(2000);
    return 0;
}
