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
#include <string>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>

#include "support/agent.h"
#include "support/files.h"
#include "support/process.h"
#include "util/platform.h"
#include "util/qdstring.h"

namespace bench {

inline int64_t NowMicros() {
    timespec ts;
    PlatformMonotonicNow(ts);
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

// A TCP port on 127.0.0.1 that nothing listens on right now; -1 when none was given.
inline int FreeTcpPort() {
    const int port = support::FreePort(SOCK_STREAM);
    return port > 0 ? port : -1;
}

}  // namespace bench

#endif
