// Small helpers shared by the benchmark programs.
#ifndef ZIB_BENCH_UTIL_H
#define ZIB_BENCH_UTIL_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "util/qdstring.h"

namespace bench {

inline int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Strict decimal in [lo, hi]; 0 when s is anything else.
inline int ParseInt(const char* s, long lo, long hi, int& out) {
    if (!s || !*s) return 0;
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return 0;
    out = (int)v;
    return 1;
}

// The first line of a file (a password file), without its line end.
inline int ReadFirstLine(const char* path, String& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    out = "";
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') out.AddChar((char)c);
    fclose(f);
    if (out.Length() > 0 && out[out.Length()] == '\r') out.SetLength(out.Length() - 1);
    return 1;
}

// CPU seconds (user + system) of one process and of its children that have been waited
// for, from a /proc/<pid>/stat file; -1 where the system has no such file. ppid, when given, receives the parent's pid.
inline double ProcStatCpu(const char* path, long* ppid) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name in parentheses may hold blanks: count fields after its last ')'.
    char* p = strrchr(buf, ')');
    if (!p) return -1;
    p++;
    // utime, stime and the times of children already waited for (cutime, cstime): a peer
    // that forks a process per request counts its work there.
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    for (int field = 3; field <= 17; field++) {
        while (*p == ' ') p++;
        if (!*p) return -1;
        char* end = p;
        unsigned long long v = strtoull(p, &end, 10);
        if (field == 4 && ppid) *ppid = (long)v;
        if (field == 14) utime = v;
        if (field == 15) stime = v;
        if (field == 16) cutime = v;
        if (field == 17) cstime = v;
        while (*end && *end != ' ') end++;
        p = end;
    }
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? (double)(utime + stime + cutime + cstime) / (double)ticks : -1;
}

}  // namespace bench

#endif
