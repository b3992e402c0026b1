// What tests and benchmarks learn about other processes: the one place that reads the
// process file system. Linux always mounts it; NetBSD only on request, so where it is
// missing (or its files read differently) the answers come from POSIX ps(1).
#ifndef ZIB_TESTS_SUPPORT_PROCESS_H
#define ZIB_TESTS_SUPPORT_PROCESS_H

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace support {

namespace process_detail {

inline std::string ProcFile(long pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    std::string out;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and
// parentheses): [0] is the state, [11] and [12] user and system time in clock ticks.
inline std::vector<std::string> StatFields(long pid) {
    std::vector<std::string> f;
    std::string stat = ProcFile(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return f;
    size_t at = close + 1;
    while (at < stat.size()) {
        while (at < stat.size() && stat[at] == ' ') at++;
        size_t end = stat.find_first_of(" \n", at);
        if (end == std::string::npos) end = stat.size();
        if (end > at) f.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    return f;
}

// Set by the tests of this header to take the ps(1) path where /proc exists.
inline bool& UsePsOnly() {
    static bool only = false;
    return only;
}

// The process file system in the form read here: this process's own entry parses.
inline bool HaveProc() {
    static const bool have = StatFields(getpid()).size() > 14;
    return have && !UsePsOnly();
}

// Output lines of a ps command (only numbers of ours go into it). BSD ps cuts lines to 80
// columns when its output is no terminal unless given -ww, which procps accepts as well.
inline std::vector<std::string> PsLines(const std::string& args) {
    std::vector<std::string> lines;
    std::string cmd = "ps " + args + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, p)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            lines.push_back(l);
        }
        pclose(p);
    }
    return lines;
}

// ps(1) "time" column: [dd-][hh:]mm:ss, seconds whole or with hundredths (NetBSD's
// m:ss.hh). -1 for any other text; resolution receives the unit of the last field.
inline double PsTimeSeconds(const std::string& text, double* resolution) {
    std::string rest = text;
    double days = 0;
    size_t dash = rest.find('-');
    if (dash != std::string::npos) {
        days = atof(rest.substr(0, dash).c_str());
        rest = rest.substr(dash + 1);
    }
    if (rest.empty() || rest.find_first_not_of("0123456789:.") != std::string::npos) return -1;
    double total = 0;
    size_t at = 0;
    for (;;) {
        size_t colon = rest.find(':', at);
        std::string field =
            rest.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (colon == std::string::npos) {
            if (resolution) *resolution = field.find('.') != std::string::npos ? 0.01 : 1;
            return days * 86400 + total * 60 + atof(field.c_str());
        }
        total = total * 60 + atof(field.c_str());
        at = colon + 1;
    }
}

}  // namespace process_detail

// The state letter of a process as ps(1) shows it ('R', 'S', 'Z', ...), or '\0' when there
// is no such process.
inline char ProcessState(pid_t pid) {
    using namespace process_detail;
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return '\0';
    if (HaveProc()) {
        std::vector<std::string> f = StatFields(pid);
        return f.empty() || f[0].empty() ? '\0' : f[0][0];
    }
    std::vector<std::string> l = PsLines("-o stat= -p " + std::to_string(pid));
    for (const std::string& s : l) {
        size_t at = s.find_first_not_of(' ');
        if (at != std::string::npos) return s[at];
    }
    return '\0';
}

// A process that has ended but is not reaped yet (a zombie) counts as gone.
inline bool ProcessAlive(pid_t pid) {
    char s = ProcessState(pid);
    return s != '\0' && s != 'Z';
}

// Processes other than this one whose command line holds text.
inline std::vector<pid_t> ProcessesWithArgument(const std::string& text) {
    using namespace process_detail;
    std::vector<pid_t> out;
    if (HaveProc()) {
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                long pid = atol(e->d_name);
                if (pid <= 0 || pid == getpid()) continue;
                std::string cmd = ProcFile(pid, "cmdline");
                for (char& c : cmd)
                    if (c == '\0') c = ' ';
                if (cmd.find(text) != std::string::npos) out.push_back((pid_t)pid);
            }
            closedir(d);
        }
        return out;
    }
    for (const std::string& l : PsLines("-ww -A -o pid= -o args=")) {
        long pid = atol(l.c_str());
        if (pid > 0 && pid != getpid() && l.find(text) != std::string::npos)
            out.push_back((pid_t)pid);
    }
    return out;
}

// CPU seconds (user + system) a running process has used; with children, also that of its
// live children and of the children it has waited for (ps: the live ones only). -1 when
// unknown. resolution, when given, receives the figure's unit in seconds (clock ticks from
// the process file system, whole seconds or hundredths from ps). user, when given, receives
// the user part of the same total (-1 where ps tells only the sum).
inline double ProcessCpuSeconds(pid_t pid, bool withChildren = false, double* resolution = nullptr,
                                double* user = nullptr) {
    using namespace process_detail;
    if (pid <= 0) return -1;
    if (HaveProc()) {
        const long hz = sysconf(_SC_CLK_TCK);
        if (hz <= 0) return -1;
        // Fields [11] and [12] are user and system time, [13] and [14] those of the children
        // a process has waited for.
        double userTicks = 0;
        auto cpu = [hz, &userTicks](long p, long* parent, bool reaped) {
            std::vector<std::string> f = StatFields(p);
            if (f.size() <= 14) return -1.0;
            if (parent) *parent = atol(f[1].c_str());
            double u = strtod(f[11].c_str(), nullptr);
            double ticks = u + strtod(f[12].c_str(), nullptr);
            if (reaped) {
                u += strtod(f[13].c_str(), nullptr);
                ticks += strtod(f[13].c_str(), nullptr) + strtod(f[14].c_str(), nullptr);
            }
            userTicks += u;
            return ticks / (double)hz;
        };
        double total = cpu(pid, nullptr, withChildren);
        if (total < 0) return -1;
        double userTotal = userTicks;
        if (withChildren) {
            if (DIR* d = opendir("/proc")) {
                while (dirent* e = readdir(d)) {
                    long child = atol(e->d_name);
                    long parent = 0;
                    if (child <= 0) continue;
                    userTicks = 0;
                    double c = cpu(child, &parent, true);
                    if (c >= 0 && parent == pid) {
                        total += c;
                        userTotal += userTicks;
                    }
                }
                closedir(d);
            }
        }
        if (resolution) *resolution = 1.0 / (double)hz;
        if (user) *user = userTotal / (double)hz;
        return total;
    }
    if (user) *user = -1;
    double total = -1;
    for (const std::string& l : PsLines("-A -o pid= -o ppid= -o time=")) {
        long p = 0, parent = 0;
        char time[64] = "";
        if (sscanf(l.c_str(), "%ld %ld %63s", &p, &parent, time) != 3) continue;
        double unit = 1;
        double t = PsTimeSeconds(time, &unit);
        if (t < 0) continue;
        if (resolution) *resolution = unit;
        if (p == pid) total = total < 0 ? t : total + t;
        else if (withChildren && parent == pid) total = total < 0 ? t : total + t;
    }
    return total;
}

// Children of pid that have ended and wait to be reaped (zombies), as ps(1) lists them.
inline int ZombieChildren(pid_t pid) {
    int zombies = 0;
    for (const std::string& l : process_detail::PsLines("-A -o ppid= -o stat=")) {
        long parent = 0;
        char stat[16] = "";
        if (sscanf(l.c_str(), "%ld %15s", &parent, stat) == 2 && parent == pid && stat[0] == 'Z')
            ++zombies;
    }
    return zombies;
}

// Children of pid, the ended ones not yet reaped included, as ps(1) lists them.
inline int ChildProcesses(pid_t pid) {
    int children = 0;
    for (const std::string& l : process_detail::PsLines("-A -o ppid=")) {
        if (atol(l.c_str()) == (long)pid) ++children;
    }
    return children;
}

// Descriptors a process has open, or -1 where the system does not say.
inline int OpenDescriptors(pid_t pid) {
    if (!process_detail::HaveProc()) return -1;
    std::string fds = "/proc/" + std::to_string((long)pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) return -1;
    int open = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') open++;
    closedir(d);
    return open;
}

// Peak resident memory of a process in KiB, or -1 where the system does not say.
inline long PeakResidentKiB(pid_t pid) {
    if (!process_detail::HaveProc()) return -1;
    std::string status = process_detail::ProcFile(pid, "status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Threads of a process, or -1 where the system does not say (ps: its "nlwp" column).
inline long ThreadCount(pid_t pid) {
    using namespace process_detail;
    if (HaveProc()) {
        std::string status = ProcFile(pid, "status");
        size_t at = status.find("Threads:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 8);
    }
    std::vector<std::string> l = PsLines("-o nlwp= -p " + std::to_string((long)pid));
    return l.empty() || l[0].find_first_of("0123456789") == std::string::npos ? -1
                                                                              : atol(l[0].c_str());
}

// Resident memory of a process now, in KiB, or -1 where the system does not say.
inline long ResidentKiB(pid_t pid) {
    using namespace process_detail;
    if (HaveProc()) {
        std::string status = ProcFile(pid, "status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
    }
    std::vector<std::string> l = PsLines("-o rss= -p " + std::to_string((long)pid));
    return l.empty() || l[0].find_first_of("0123456789") == std::string::npos ? -1
                                                                              : atol(l[0].c_str());
}

}  // namespace support

#endif
