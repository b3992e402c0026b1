// The event log: one line per event on the console and in the log files.
#include "config/globals.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/iplib.h"
#include "util/lock.h"

namespace {

const int LINE_SIZE = 512;  // every text of a log line: at most 511 characters and a NUL

#ifdef O_CLOEXEC
const int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
#else
const int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;
#endif

// One log file kept open between lines. Everything here is guarded by showmutex.
//
// A rotation moves or deletes the file under its name; at most once a second the name is
// looked up again and, when it no longer names the open file, the file is opened anew, so
// the next lines go to a fresh file of that name. A file that cannot be written is retried
// at most once a second as well.
struct TLogFile {
    String path;      // the path this slot writes; another path closes and reopens
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    time_t checked = 0;  // when the name was last looked up or an open was last tried
    int failing = 0;     // the last write failed (reported once, until it works again)
};

enum TLogSlot { slotOk, slotBad, slotVerbose, slotOther, slotCount };
TLogFile logFiles[slotCount];

// Console lines that could not be written because the console was not draining.
long consoleLost = 0;

// The path of a log file: a bare name goes beside the settings file.
String LogPath(const String& fileName, const char* configFile) {
    String path;
    if (fileName.Pos('/') == 0) {
        const char* slash = std::strrchr(configFile, '/');
        if (slash != nullptr) path.CopyData(configFile, static_cast<int>(slash - configFile) + 1);
    }
    path += fileName;
    path.SetZero();
    return path;
}

void CloseLog(TLogFile& f) {
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
}

int WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (w == 0) {
            errno = EIO;
            return 0;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 1;
}

// Appends one line (one write, so appends of other processes cannot land inside it).
// 1 when written; 0 with the reason in err.
int AppendTo(TLogFile& f, const String& path, const char* text, time_t now, int& err) {
    err = 0;
    if (f.path != path) {
        CloseLog(f);
        f.path = path;
        f.path.SetZero();
        f.failing = 0;
        f.checked = 0;
    }
    if (f.fd >= 0 && now != f.checked) {
        f.checked = now;
        struct stat st;
        if (stat(f.path.Data(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) CloseLog(f);
    }
    if (f.fd < 0) {
        if (f.failing && now == f.checked) {
            err = EAGAIN;  // still failing; tried again within the second
            return 0;
        }
        f.checked = now;
        f.fd = open(f.path.Data(), kAppendFlags, 0666);
        if (f.fd < 0) {
            err = errno;
            return 0;
        }
        struct stat st;
        if (fstat(f.fd, &st) == 0) {
            f.dev = st.st_dev;
            f.ino = st.st_ino;
        }
    }
    if (!WriteAll(f.fd, text, std::strlen(text))) {
        err = errno;
        CloseLog(f);
        return 0;
    }
    return 1;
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

struct TStamp {
    char clock[16];
    char date[16];
};

TStamp Stamp(time_t now) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    localtime_r(&now, &t);
    TStamp s;
    std::snprintf(s.clock, sizeof s.clock, "%2.2d:%2.2d:%2.2d", t.tm_hour % 100, t.tm_min % 100,
                  t.tm_sec % 100);
    std::snprintf(s.date, sizeof s.date, "%2.2d/%2.2d/%2.2d", (t.tm_mon + 1) % 100,
                  t.tm_mday % 100, (t.tm_year + 1900) % 100000);
    return s;
}

// "[zib][time]\t address\t message" and "[date time]\t address\t message".
void ConsoleLine(char* out, const TStamp& st, const char* address, const char* text) {
    out[0] = '\0';
    const char* parts[] = {"[zib][", st.clock, "]\t ", address, "\t ", text};
    for (const char* part : parts) Append(out, LINE_SIZE, part);
}

void FileLine(char* out, const TStamp& st, const char* address, const char* text) {
    out[0] = '\0';
    const char* parts[] = {"[", st.date, " ", st.clock, "]\t ", address, "\t ", text};
    for (const char* part : parts) Append(out, LINE_SIZE, part);
}

// Writes a console line only when the console can take it at once: a console nobody reads
// loses lines (counted, and the count reported once it drains), never holds up a session.
void ConsoleWrite(const char* line, const TStamp& st) {
    pollfd p;
    p.fd = STDOUT_FILENO;
    p.events = POLLOUT;
    p.revents = 0;
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        consoleLost++;
        return;
    }
    std::fflush(stdout);  // start-up text printed through stdio goes first
    if (consoleLost > 0) {
        char text[LINE_SIZE], notice[LINE_SIZE];
        std::snprintf(text, sizeof text, "%ld console lines lost\n", consoleLost);
        ConsoleLine(notice, st, "zib\t", text);
        if (!WriteAll(STDOUT_FILENO, notice, std::strlen(notice))) return;
        consoleLost = 0;
    }
    if (!WriteAll(STDOUT_FILENO, line, std::strlen(line))) consoleLost++;
}

// The files a line goes to: slot and name, for the slots in use.
struct TTarget {
    TLogSlot slot;
    const String* name;
};

// Appends a line to a log file and reports when the file stops or starts being writable:
// once on the console and in the other log files in use, not for every lost line.
void AppendReported(const TTarget& target, const TTarget* all, int count, const char* line,
                    const TZIBSettings& s, const TStamp& st, time_t now) {
    TLogFile& f = logFiles[target.slot];
    const String path = LogPath(*target.name, s.configFile);
    int err = 0;
    const int ok = AppendTo(f, path, line, now, err);
    const int wasFailing = f.failing;
    if (ok == !wasFailing) return;  // nothing changed
    f.failing = !ok;

    char text[LINE_SIZE];
    if (ok)
        std::snprintf(text, sizeof text, "Log file %s is written again\n", path.Data());
    else
        std::snprintf(text, sizeof text, "Log file %s cannot be written: %s\n", path.Data(),
                      GetErrorStr(err).SetZero().Data());
    char report[LINE_SIZE];
    if (s.interactive) {
        ConsoleLine(report, st, "zib\t", text);
        ConsoleWrite(report, st);
    }
    FileLine(report, st, "zib\t", text);
    for (int i = 0; i < count; i++) {
        if (all[i].slot == target.slot) continue;
        TLogFile& other = logFiles[all[i].slot];
        // Another failing file gets its own report when its turn comes.
        int ignored = 0;
        if (!other.failing)
            AppendTo(other, LogPath(*all[i].name, s.configFile), report, now, ignored);
    }
}

}  // namespace

void showmessage(const char* msg, in_addr addr, MsgType type, int format, ...) {
    {
        // Most events go nowhere; telling so must not cost a share of the settings record.
        const TZIBSettings& now = ZIBSettings.Current();
        if (type == mtDebug && !now.verboseDebug) return;
        if (!now.interactive && !now.verbose && !(type == mtOk && now.logSuccess) &&
            !(type == mtBad && now.logFails))
            return;
    }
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

    const time_t now = time(nullptr);
    const TStamp st = Stamp(now);

    // Both lines are made before the lock, which then covers only the writing: sessions that
    // log at once wait for each other's writes, not for each other's formatting.
    char consoleLine[LINE_SIZE];
    consoleLine[0] = '\0';
    if (s->interactive) ConsoleLine(consoleLine, st, address, text);
    char line[LINE_SIZE];
    FileLine(line, st, address, text);

    // Every log file in use, so that a failing one can be reported in the others.
    TTarget targets[3];
    int count = 0;
    if (s->logSuccess && s->okLogFile.Length() > 0) targets[count++] = {slotOk, &s->okLogFile};
    if (s->logFails && s->badLogFile.Length() > 0) targets[count++] = {slotBad, &s->badLogFile};
    if (s->verbose && s->verboseLogFile.Length() > 0)
        targets[count++] = {slotVerbose, &s->verboseLogFile};

    TMutexLock lock(showmutex);
    if (s->interactive) ConsoleWrite(consoleLine, st);
    for (int i = 0; i < count; i++) {
        const TLogSlot slot = targets[i].slot;
        if ((slot == slotOk && toOkLog) || (slot == slotBad && toBadLog) || slot == slotVerbose)
            AppendReported(targets[i], targets, count, line, *s, st, now);
    }
}

void writelog(const String& fileName, const char* text) {
    if (fileName.Length() == 0 || text == nullptr) return;
    PZIBSettings s = ZIBSettings.Get();
    TMutexLock lock(showmutex);
    int ignored = 0;
    AppendTo(logFiles[slotOther], LogPath(fileName, s->configFile), text, time(nullptr), ignored);
}
