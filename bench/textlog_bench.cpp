// Text-log scan benchmark: "TEST-TextLog" scanning all new lines of a large log, beside grep
// counting the same lines in the same bytes, and the quiet-log check beside "GetInfo".
//
//   bench_textlog --zib PATH [--mib 1024] [--rounds 3] [--requests 2000]
//
// The program makes a temporary folder with its own settings file (127.0.0.1, a free port,
// a random password written only there, no verbose console) and a log of --mib MiB of mixed
// lines of about 100 bytes, one in 10 000 holding "error" (half of those also "debug" or
// "trace"), starts the agent from it, reads the log once so that both sides find it in the
// page cache, and then, for each case, takes turns for --rounds rounds:
//   agent  one "TEST-TextLog" request, scan-all, from position 0 with a recorded state that
//          differs from the file, so that every line is new; the reply must hold the last
//          matching line and the file's size as the resume position;
//   peer   grep (LC_ALL=C) over the file: the count it prints must be the generator's.
// Cases: plain "error" case-sensitive vs grep -F -c; case-insensitive vs grep -F -c -i;
// the expression 'error' and not ('debug' or 'trace') vs grep -F error | grep -c -v -F -e
// debug -e trace. Then --requests round trips, one at a time in alternating rounds of 100,
// of "GetInfo" and of "TEST-TextLog" on the unchanged log (the quiet-log shortcut).
// The agent is stopped by its pid at the end and the folder removed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"

using bench::FreeTcpPort;
using bench::NowMicros;
using support::AgentProcess;

namespace {

const char* const HOST = "127.0.0.1";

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
    fprintf(stderr, "bench_textlog: %s\n", what);
    return 1;
}

// What the generator knows about the log it wrote.
struct TLogFacts {
    long long size = 0;
    long long plain = 0, expression = 0;  // lines holding "error"; of those, without debug/trace
    std::string lastPlain, lastExpression;
};

// A small deterministic generator, so that every run measures the same bytes.
struct TRandom {
    unsigned long long s = 0x9E3779B97F4A7C15ULL;
    unsigned Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (unsigned)(s >> 11);
    }
};

int WriteLog(const std::string& path, long long bytes, TLogFacts& facts) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::vector<char> buf(1 << 20);
    setvbuf(f, buf.data(), _IOFBF, buf.size());
    static const char* const kPaths[] = {"/api/v1/items", "/api/v1/users",  "/static/app.js",
                                         "/login",        "/api/v2/orders", "/health"};
    static const char* const kHosts[] = {"web01", "web02", "db01", "cache03"};
    TRandom r;
    char line[512];
    long long n = 0;
    unsigned sec = 0;
    while (facts.size < bytes) {
        n++;
        sec++;
        int head = snprintf(line, sizeof line,
                            "2026-12-21T%02u:%02u:%02u.%06u+00:00 %s app[%u]: ", (sec / 3600) % 24,
                            (sec / 60) % 60, sec % 60, r.Next() % 1000000, kHosts[r.Next() % 4],
                            1000 + r.Next() % 9000);
        int len = head;
        unsigned kind = r.Next() % 10;
        if (n % 10000 == 0) {
            // One line in 10 000 reports a failure; every other one of them carries a trace
            // id or a debug mark that the expression excludes.
            const char* extra =
                (n / 10000) % 2 ? ((n / 20000) % 2 ? " trace_id=7f3a" : " [debug]") : "";
            len +=
                snprintf(line + len, sizeof line - len, "ERROR disk error on /dev/sd%c sector %u%s",
                         'a' + (char)(r.Next() % 4), r.Next() % 100000000, extra);
        } else if (kind < 5) {
            len += snprintf(line + len, sizeof line - len,
                            "INFO GET %s/%u status=200 bytes=%u took=%ums", kPaths[r.Next() % 6],
                            r.Next() % 100000, r.Next() % 65536, r.Next() % 900);
        } else if (kind < 7) {
            len += snprintf(line + len, sizeof line - len,
                            "DEBUG cache lookup key=user:%u hit=%u debug=1", r.Next() % 1000000,
                            r.Next() % 2);
        } else if (kind < 9) {
            len += snprintf(line + len, sizeof line - len,
                            "INFO trace_id=%08x span=%04x user=%u login ok", r.Next(),
                            r.Next() % 65536, r.Next() % 100000);
        } else {
            len += snprintf(line + len, sizeof line - len,
                            "WARN slow query on table orders took %ums", 1000 + r.Next() % 9000);
        }
        std::string text(line, (size_t)len);
        if (text.find("error") != std::string::npos) {
            facts.plain++;
            facts.lastPlain = text;
            if (text.find("debug") == std::string::npos &&
                text.find("trace") == std::string::npos) {
                facts.expression++;
                facts.lastExpression = text;
            }
        }
        line[len++] = '\n';
        if (fwrite(line, 1, (size_t)len, f) != (size_t)len) {
            fclose(f);
            return 0;
        }
        facts.size += len;
    }
    return fclose(f) == 0;
}

// Runs argv with LC_ALL=C and its standard output in out; wall time in microseconds, or -1.
int64_t RunPeer(const std::vector<std::string>& argv, std::string& out) {
    int p[2];
    if (pipe(p) != 0) return -1;
    int64_t t0 = NowMicros();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        setenv("LC_ALL", "C", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    out.clear();
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    int64_t t = NowMicros() - t0;
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? t : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct TCase {
    const char* name;
    const char* text;
    const char* isExpression;
    const char* caseSensitive;
    std::vector<std::string> peer;  // {file} is appended, or replaced in a shell line
    bool shell;
    long long expectedCount;
    std::string expectedLine;
};

}  // namespace

int main(int argc, char** argv) {
    const char* zib = nullptr;
    int mib = 1024, rounds = 3, requests = 2000;
    const char* usage = "usage: bench_textlog --zib PATH [--mib N] [--rounds R] [--requests N]";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--zib")) zib = argv[i + 1];
        else if (!strcmp(argv[i], "--mib")) {
            if (!bench::ParseInt(argv[i + 1], 1, 65536, mib)) return Fail("bad --mib");
        } else if (!strcmp(argv[i], "--rounds")) {
            if (!bench::ParseInt(argv[i + 1], 1, 100, rounds)) return Fail("bad --rounds");
        } else if (!strcmp(argv[i], "--requests")) {
            if (!bench::ParseInt(argv[i + 1], 100, 1000000, requests))
                return Fail("bad --requests");
        } else return Fail(usage);
    }
    if (!zib) return Fail(usage);
    char zibPath[PATH_MAX];
    if (!realpath(zib, zibPath)) return Fail("cannot find the agent binary");
    zib = zibPath;
    Twofish_initialise();

    const char* base = getenv("TMPDIR");
    std::string folderTemplate =
        std::string(base && *base ? base : "/tmp") + "/zib-logbench-XXXXXX";
    std::vector<char> folderBuf(folderTemplate.begin(), folderTemplate.end());
    folderBuf.push_back('\0');
    if (!mkdtemp(folderBuf.data())) return Fail("cannot make a temporary folder");
    const std::string dir(folderBuf.data());
    const int port = FreeTcpPort();
    const String password = RandomPassword();
    const std::string config = dir + "/zib.cfg";
    const std::string log = dir + "/agent.out";
    const std::string logFile = dir + "/app.log";
    support::AgentSettings settings;
    settings.Set("host", "127.0.0.1")
        .Set("port", std::to_string(port))
        .Set("password", std::string(password.Data(), password.Length()))
        .Set("tmpdir", dir)
        .Set("zibpath", zib)
        .Set("textlog", "1");
    if (!settings.Write(config)) return Fail("cannot write the settings file");
    TLogFacts facts;
    printf("writing %d MiB of log lines\n", mib);
    fflush(stdout);
    if (!WriteLog(logFile, (long long)mib << 20, facts)) return Fail("cannot write the log");
    {
        std::string ignored;
        RunPeer({"cat", logFile}, ignored);  // into the page cache
    }
    struct stat st;
    stat(logFile.c_str(), &st);
    const std::string mtime = std::to_string((long long)st.st_mtime);
    const std::string size = std::to_string(facts.size);

    AgentProcess agent;
    if (!agent.Start(zib, config, log)) return Fail("cannot start the agent");
    int rc = 0;
    if (!agent.WaitAnswering(port, password)) {
        rc = Fail("the agent did not answer");
    } else {
        TCase cases[] = {
            {"plain, case-sensitive",
             "error",
             "0",
             "1",
             {"grep", "-F", "-c", "error"},
             false,
             facts.plain,
             facts.lastPlain},
            {"plain, case-insensitive",
             "error",
             "0",
             "0",
             {"grep", "-F", "-c", "-i", "error"},
             false,
             facts.plain,
             facts.lastPlain},
            {"expression",
             "'error' and not ('debug' or 'trace')",
             "1",
             "1",
             {"sh", "-c", "grep -F error \"$1\" | grep -c -v -F -e debug -e trace", "sh"},
             true,
             facts.expression,
             facts.lastExpression},
        };
        printf("log: %lld bytes, %lld lines with \"error\", %lld without debug/trace\n", facts.size,
               facts.plain, facts.expression);
        printf("scan-all over the whole log, %d rounds, median wall seconds\n", rounds);
        for (TCase& c : cases) {
            std::vector<double> ours, peer;
            int bad = 0;
            String request =
                zqBuildRequestText("TEST-TextLog", {logFile.c_str(), c.text, "0", "1", "1",
                                                    c.isExpression, "1", c.caseSensitive, "0"});
            for (int round = 0; round < rounds; round++) {
                String reply, error;
                int64_t t0 = NowMicros();
                int q = zqQuery(HOST, port, password, request, 600000, reply, error);
                ours.push_back((double)(NowMicros() - t0) / 1e6);
                std::string text(reply.Data() ? reply.Data() : "", (size_t)reply.Length());
                std::string want = "200\n";
                if (q != ZQ_OK || text.compare(0, 4, want) != 0 ||
                    text.find("\n" + c.expectedLine + "\n0\n") == std::string::npos ||
                    text.find(std::string("\n") +
                              (std::string(6 > size.size() ? 6 - size.size() : 0, ' ') + size) +
                              "\n") == std::string::npos)
                    bad++;
                std::vector<std::string> argv = c.peer;
                argv.push_back(logFile);
                std::string out;
                int64_t t = RunPeer(argv, out);
                peer.push_back((double)t / 1e6);
                if (t < 0 || atoll(out.c_str()) != c.expectedCount) bad++;
            }
            printf("  %-24s agent %7.3f  %-8s %7.3f  ratio %.2fx%s\n", c.name, Median(ours),
                   c.shell ? "grep|grep" : "grep", Median(peer), Median(ours) / Median(peer),
                   bad ? "  WRONG ANSWERS" : "");
            if (bad) rc = 1;
        }

        // The quiet log: the recorded size and time are the file's, nothing is read.
        String quiet =
            zqBuildRequestText("TEST-TextLog", {logFile.c_str(), "error", size.c_str(),
                                                size.c_str(), mtime.c_str(), "0", "0", "1", "0"});
        String info = zqBuildRequestText("GetInfo");
        std::vector<double> tq, ti;
        int bad = 0;
        for (int done = 0; done < requests; done += 100) {
            for (int i = 0; i < 100; i++) {
                String reply, error;
                int64_t t0 = NowMicros();
                if (zqQuery(HOST, port, password, info, 5000, reply, error) != ZQ_OK ||
                    reply.Pos("200\n") != 1)
                    bad++;
                ti.push_back((double)(NowMicros() - t0));
            }
            for (int i = 0; i < 100; i++) {
                String reply, error;
                int64_t t0 = NowMicros();
                if (zqQuery(HOST, port, password, quiet, 5000, reply, error) != ZQ_OK ||
                    reply.Pos("200\n     0\n\n0\n") != 1)
                    bad++;
                tq.push_back((double)(NowMicros() - t0));
            }
        }
        printf("round trip, %d requests each, one at a time, median microseconds\n", requests);
        printf("  GetInfo %.1f  TEST-TextLog on the unchanged log %.1f  ratio %.2fx%s\n",
               Median(ti), Median(tq), Median(tq) / Median(ti), bad ? "  WRONG ANSWERS" : "");
        if (bad) rc = 1;
    }
    agent.Stop(2000);
    RemoveFolder(dir);
    return rc;
}
