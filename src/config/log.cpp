// The event log: one line per event on the console and in the log files.
#include "config/globals.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "net/iplib.h"

namespace {

const int LINE_SIZE = 512;  // every text of a log line: at most 511 characters and a NUL

#ifdef O_CLOEXEC
const int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
#else
const int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;
#endif

// Appends text to a log file; the caller holds showmutex. configFile decides where a bare
// file name goes.
void AppendLine(const String& fileName, const char* configFile, const char* text) {
    if (fileName.Length() == 0 || text == nullptr) return;
    String path;
    if (fileName.Pos('/') == 0) {
        const char* slash = std::strrchr(configFile, '/');
        if (slash != nullptr) path.CopyData(configFile, static_cast<int>(slash - configFile) + 1);
    }
    path += fileName;
    path.SetZero();
    int fd = open(path.Data(), kAppendFlags, 0666);
    if (fd < 0) return;
    // One write per line: appends of other processes cannot land inside it.
    const char* p = text;
    size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    close(fd);
}

// Appends src to the NUL-terminated text in dst (of size bytes), cut to fit.
void Append(char* dst, size_t size, const char* src) {
    size_t used = std::strlen(dst);
    size_t room = size - 1 - used;
    size_t n = std::strlen(src);
    if (n > room) n = room;
    std::memcpy(dst + used, src, n);
    dst[used + n] = '\0';
}

class TShowLock {
public:
    TShowLock() { pthread_mutex_lock(&showmutex); }
    ~TShowLock() { pthread_mutex_unlock(&showmutex); }
    TShowLock(const TShowLock&) = delete;
    TShowLock& operator=(const TShowLock&) = delete;
};

}  // namespace

void showmessage(const char* msg, in_addr addr, MsgType type, int format, ...) {
    PZIBSettings s = ZIBSettings.Get();
    if (type == mtDebug && !s->verboseDebug) return;
    const bool toOkLog = type == mtOk && s->logSuccess;
    const bool toBadLog = type == mtBad && s->logFails;
    if (!s->interactive && !s->verbose && !toOkLog && !toBadLog) return;  // nowhere to go
    if (msg == nullptr) msg = "";

    char text[LINE_SIZE];
    if (format) {
        va_list ap;
        va_start(ap, format);
        // The format is always one of the program's own literals (checked by the compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::vsnprintf(text, sizeof text, msg, ap);
#pragma GCC diagnostic pop
        va_end(ap);
    } else {
        std::strncpy(text, msg, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }

    char address[24];
    if (addr.s_addr == 0) {
        std::strcpy(address, "zib\t");
    } else {
        inet_ntoa_safe(addr, address, sizeof address);
    }

    time_t now = time(nullptr);
    struct tm t;
    std::memset(&t, 0, sizeof t);
    localtime_r(&now, &t);
    char clock[16];
    char date[16];
    std::snprintf(clock, sizeof clock, "%2.2d:%2.2d:%2.2d", t.tm_hour % 100, t.tm_min % 100,
                  t.tm_sec % 100);
    std::snprintf(date, sizeof date, "%2.2d/%2.2d/%2.2d", (t.tm_mon + 1) % 100, t.tm_mday % 100,
                  (t.tm_year + 1900) % 100000);

    // Both lines are made before the lock, which then covers only the writing: sessions that
    // log at once wait for each other's writes, not for each other's formatting.
    char consoleLine[LINE_SIZE];
    consoleLine[0] = '\0';
    if (s->interactive) {
        // "[zib][time]\t address\t message"
        const char* parts[] = {"[zib][", clock, "]\t ", address, "\t ", text};
        for (const char* part : parts) Append(consoleLine, sizeof consoleLine, part);
    }
    // "[date time]\t address\t message"
    char line[LINE_SIZE];
    line[0] = '\0';
    const char* parts[] = {"[", date, " ", clock, "]\t ", address, "\t ", text};
    for (const char* part : parts) Append(line, sizeof line, part);

    TShowLock lock;
    if (s->interactive) {
        std::fputs(consoleLine, stdout);
        std::fflush(stdout);
    }
    if (toOkLog) AppendLine(s->okLogFile, s->configFile, line);
    if (toBadLog) AppendLine(s->badLogFile, s->configFile, line);
    if (s->verbose) AppendLine(s->verboseLogFile, s->configFile, line);
}

void writelog(const String& fileName, const char* text) {
    PZIBSettings s = ZIBSettings.Get();
    TShowLock lock;
    AppendLine(fileName, s->configFile, text);
}
