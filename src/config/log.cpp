// The event log: one line per event on the console, in the log files and, when asked, in
// the system log.
//
// Many sessions log at once, so the log lock (showmutex) covers only the bookkeeping of the
// open files: no allocation, no system call. Lines are formatted, paths made and files
// looked up, opened, written and closed with no lock held; a descriptor in use by a writer
// is closed only once its last writer has given it back.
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
#include "net/syslog.h"
#include "util/fd.h"
#include "util/lock.h"
#include "util/platform.h"

namespace {

const int LINE_SIZE = 512;   // every text of a log line: at most 511 characters and a NUL
const int PATH_SIZE = 1024;  // a log file path; a longer one is not written

// A log name is never followed through a symbolic link, and never waits for a reader (a
// pipe planted at the name is refused, not written).
const int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Reasons a log file is refused besides the system's error numbers (which are positive).
const int kIsLink = -1;
const int kNotRegular = -2;
const int kOtherNames = -3;
const int kPathTooLong = -4;

// One open descriptor of a log file.
struct THandle {
    int fd = -1;
    int users = 0;    // writers that took it and have not given it back
    int retired = 0;  // replaced: closed by whoever gives it back last
    dev_t dev = 0;
    ino_t ino = 0;
};

// A few handles per file: a rotation replaces the current one while writers may still hold
// the one before.
const int kHandles = 4;

// One log file kept open between lines. Everything here is guarded by showmutex.
//
// A rotation moves or deletes the file under its name; at most once a second the name is
// looked up again and, when it no longer names the open file, the file is opened anew, so
// the next lines go to a fresh file of that name. A file that cannot be written is retried
// at most once a second as well.
struct TLogFile {
    char path[PATH_SIZE] = "";  // the path this slot writes; another path retires the file
    THandle handle[kHandles];
    int current = -1;    // the handle new lines go to; -1 while none is open
    time_t checked = 0;  // when the name was last looked up or an open was last tried
    int failing = 0;     // the last write failed (reported once, until it works again)
};

enum TLogSlot { slotOk, slotBad, slotVerbose, slotOther, slotCount };
TLogFile logFiles[slotCount];

// The console's own lock: one line at a time, only once poll has said the console can take
// it at once.
pthread_mutex_t consoleMutex = PTHREAD_MUTEX_INITIALIZER;
// Console lines that could not be written because the console was not draining.
long consoleLost = 0;

// Descriptors given up on the way, closed when the object goes: after the lock is left.
class TLaterClose {
public:
    TLaterClose() = default;
    ~TLaterClose() {
        for (int i = 0; i < count_; i++) close(fd_[i]);
    }
    TLaterClose(const TLaterClose&) = delete;
    TLaterClose& operator=(const TLaterClose&) = delete;
    void Add(int fd) {
        if (fd >= 0 && count_ < kHandles + 2) fd_[count_++] = fd;
    }

private:
    int fd_[kHandles + 2] = {};
    int count_ = 0;
};

// ---- Bookkeeping under showmutex: no allocation, no system call ----

// The current handle, taken for one write; -1 when none is open.
int Take(TLogFile& f) {
    if (f.current >= 0) f.handle[f.current].users++;
    return f.current;
}

// Gives a taken handle back; the descriptor to close when it was retired and this was its
// last writer, else -1.
int GiveBack(TLogFile& f, int h) {
    THandle& handle = f.handle[h];
    handle.users--;
    if (!handle.retired || handle.users > 0) return -1;
    const int fd = handle.fd;
    handle = THandle();
    return fd;
}

// No new line goes to the current handle any more; the descriptor to close when no writer
// holds it, else -1 (its last writer closes it).
int Retire(TLogFile& f) {
    if (f.current < 0) return -1;
    THandle& handle = f.handle[f.current];
    f.current = -1;
    handle.retired = 1;
    if (handle.users > 0) return -1;
    const int fd = handle.fd;
    handle = THandle();
    return fd;
}

// Makes fd the current handle. 0 when every handle is still held by writers.
int Install(TLogFile& f, int fd, dev_t dev, ino_t ino) {
    for (int i = 0; i < kHandles; i++) {
        THandle& handle = f.handle[i];
        if (handle.fd >= 0) continue;
        handle = THandle();
        handle.fd = fd;
        handle.dev = dev;
        handle.ino = ino;
        f.current = i;
        return 1;
    }
    return 0;
}

// ---- With no lock held ----

// The path of a log file into out: a bare name goes beside the settings file. 0 when it does
// not fit.
int LogPath(const String& fileName, const char* configFile, char* out, size_t size) {
    size_t dirLength = 0;
    if (fileName.Pos('/') == 0) {
        const char* slash = std::strrchr(configFile, '/');
        if (slash != nullptr) dirLength = static_cast<size_t>(slash - configFile) + 1;
    }
    const size_t nameLength = static_cast<size_t>(fileName.Length());
    out[0] = '\0';
    if (dirLength + nameLength + 1 > size || std::memchr(fileName.Data(), '\0', nameLength))
        return 0;
    std::memcpy(out, configFile, dirLength);
    std::memcpy(out + dirLength, fileName.Data(), nameLength);
    out[dirLength + nameLength] = '\0';
    return 1;
}

// Opens a log file for appending: only a regular file of its own, reached without a
// symbolic link at its name. The descriptor, or -1 with the reason in err.
int OpenLog(const char* path, dev_t& dev, ino_t& ino, int& err) {
    struct stat st;
    int fd = open(path, kAppendFlags, 0666);
    if (fd < 0) {
        err = errno;
        // Systems differ in the error of a refused link; the name itself tells.
        if (lstat(path, &st) == 0) {
            if (S_ISLNK(st.st_mode)) err = kIsLink;
            else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) err = kNotRegular;
        }
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = kNotRegular;
    } else if (st.st_nlink > 1) {
        // Another name of the same file may be anybody's file planted here.
        err = kOtherNames;
    } else {
        dev = st.st_dev;
        ino = st.st_ino;
        return fd;
    }
    close(fd);
    return -1;
}

// Appends one line (one write, so appends of other threads and processes cannot land inside
// it). 1 when written; 0 with the reason in err.
int AppendTo(TLogFile& f, const char* path, const char* text, size_t length, time_t now, int& err) {
    err = 0;
    TLaterClose closing;  // declared first: closes after every lock below is left
    int h = -1;
    int fd = -1;  // the descriptor of handle h, which stays open while h is taken
    int lookUp = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    {
        TMutexLock lock(showmutex);
        if (std::strcmp(f.path, path) != 0) {
            closing.Add(Retire(f));
            std::memcpy(f.path, path, std::strlen(path) + 1);
            f.failing = 0;
            f.checked = 0;
        }
        if (f.current >= 0) {
            if (now != f.checked) {
                f.checked = now;
                lookUp = 1;  // this writer looks the name up; the others write on
            }
            h = Take(f);
            fd = f.handle[h].fd;
            dev = f.handle[h].dev;
            ino = f.handle[h].ino;
        } else {
            if (f.failing && now == f.checked) {
                err = EAGAIN;  // still failing; tried again within the second
                return 0;
            }
            f.checked = now;
        }
    }
    if (h >= 0 && lookUp) {
        struct stat st;
        if (lstat(path, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
            // Moved away, deleted or replaced: the next line opens whatever the name is now.
            TMutexLock lock(showmutex);
            if (f.current == h) closing.Add(Retire(f));
            closing.Add(GiveBack(f, h));
            h = -1;
        }
    }
    if (h < 0) {
        const int opened = OpenLog(path, dev, ino, err);
        if (opened < 0) return 0;
        TMutexLock lock(showmutex);
        const int samePath = std::strcmp(f.path, path) == 0;
        // Another writer may have opened it meanwhile: its handle is used, this one closed.
        if (!samePath || f.current >= 0 || !Install(f, opened, dev, ino)) closing.Add(opened);
        if (samePath) h = Take(f);
        if (h < 0) {
            err = EAGAIN;
            return 0;
        }
        fd = f.handle[h].fd;
    }
    const int ok = WriteAll(fd, text, length);
    if (!ok) err = errno;
    TMutexLock lock(showmutex);
    if (!ok && f.current == h) closing.Add(Retire(f));  // the next line opens it anew
    closing.Add(GiveBack(f, h));
    return ok;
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
    std::snprintf(s.date, sizeof s.date, "%2.2d/%2.2d/%2.2d", (t.tm_mon + 1) % 100, t.tm_mday % 100,
                  (t.tm_year + 1900) % 100000);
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

// ---- Escaping what comes from outside ----

// A byte of a text argument that is shown as %XX: control bytes (a peer's CR or LF would end
// the line and start a forged one), and what could leave the double quotes a text is shown
// in or expand inside them, were the line ever given to a shell.
bool Escaped(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '"' || c == '$' || c == '`' || c == '\\';
}

// Appends at most n bytes of s to out (used of size), escaped; keepEnd keeps a last LF as it
// is (the line end of a message given whole as the text).
void AppendEscaped(char* out, size_t size, size_t& used, const char* s, size_t n, int keepEnd) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n && used + 1 < size; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!Escaped(c) || (keepEnd && c == '\n' && i + 1 == n)) {
            out[used++] = static_cast<char>(c);
        } else {
            if (used + 4 > size) break;  // never half an escape
            out[used++] = '%';
            out[used++] = kHex[c >> 4];
            out[used++] = kHex[c & 15];
        }
    }
    out[used] = '\0';
}

void AppendText(char* out, size_t size, size_t& used, const char* s, size_t n) {
    if (used + n + 1 > size) n = size - 1 - used;
    std::memcpy(out + used, s, n);
    used += n;
    out[used] = '\0';
}

// vsnprintf into out, with every "%s" argument escaped: the format is the program's own,
// its arguments may carry a peer's bytes. Formats of the log take d, i, u, x, X, o, c, p,
// s and %% with the usual flags, width, precision and length modifiers.
void FormatEscaped(char* out, size_t size, const char* format, va_list ap) {
    size_t used = 0;
    out[0] = '\0';
    const char* p = format;
    while (*p != '\0' && used + 1 < size) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
            AppendText(out, size, used, p, n);
            p += n;
            continue;
        }
        // One conversion: copied into spec, with '*' replaced by its argument.
        char spec[48];
        size_t sl = 0;
        spec[sl++] = *p++;
        int precision = -1;
        int leftAlign = 0;
        int width = 0;
        while (*p != '\0' && std::strchr("-+ #0", *p)) {
            if (*p == '-') leftAlign = 1;
            if (sl < 8) spec[sl++] = *p;
            p++;
        }
        if (*p == '*') {
            width = va_arg(ap, int);
            p++;
            sl += static_cast<size_t>(std::snprintf(spec + sl, sizeof spec - sl, "%d", width));
        } else {
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p - '0');
                if (sl < 24) spec[sl++] = *p;
                p++;
            }
        }
        if (*p == '.') {
            p++;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
            if (precision >= 0)
                sl += static_cast<size_t>(
                    std::snprintf(spec + sl, sizeof spec - sl, ".%d", precision));
        }
        int longs = 0;
        char size_mod = 0;
        while (*p != '\0' && std::strchr("hlLzjt", *p)) {
            if (*p == 'l') longs++;
            else size_mod = *p;
            if (sl < 40) spec[sl++] = *p;
            p++;
        }
        const char conv = *p;
        if (conv == '\0') break;
        p++;
        spec[sl++] = conv;
        spec[sl] = '\0';
        char piece[LINE_SIZE];
        piece[0] = '\0';
        // spec is a conversion of the program's own format (checked by the compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        switch (conv) {
            case '%': AppendText(out, size, used, "%", 1); continue;
            case 's': {
                const char* s = va_arg(ap, const char*);
                if (s == nullptr) s = "(null)";
                size_t n = std::strlen(s);
                if (precision >= 0 && static_cast<size_t>(precision) < n)
                    n = static_cast<size_t>(precision);
                // The escaped text is padded to the width as the plain one would be.
                size_t start = 0;
                AppendEscaped(piece, sizeof piece, start, s, n, *p == '\0');
                const size_t pad = width > 0 && static_cast<size_t>(width) > start
                                       ? static_cast<size_t>(width) - start
                                       : 0;
                if (!leftAlign)
                    for (size_t i = 0; i < pad; i++) AppendText(out, size, used, " ", 1);
                AppendText(out, size, used, piece, start);
                if (leftAlign)
                    for (size_t i = 0; i < pad; i++) AppendText(out, size, used, " ", 1);
                continue;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(ap, int));
                AppendEscaped(out, size, used, &c, 1, 0);
                continue;
            }
            case 'p': std::snprintf(piece, sizeof piece, spec, va_arg(ap, void*)); break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                const bool isSigned = conv == 'd' || conv == 'i';
                if (longs >= 2 || size_mod == 'j') {
                    if (isSigned) std::snprintf(piece, sizeof piece, spec, va_arg(ap, long long));
                    else std::snprintf(piece, sizeof piece, spec, va_arg(ap, unsigned long long));
                } else if (longs == 1 || size_mod == 'z' || size_mod == 't') {
                    if (isSigned) std::snprintf(piece, sizeof piece, spec, va_arg(ap, long));
                    else std::snprintf(piece, sizeof piece, spec, va_arg(ap, unsigned long));
                } else {
                    if (isSigned) std::snprintf(piece, sizeof piece, spec, va_arg(ap, int));
                    else std::snprintf(piece, sizeof piece, spec, va_arg(ap, unsigned));
                }
                break;
            }
            default:
                // A conversion the log's formats never use: shown as written, no argument taken.
                std::snprintf(piece, sizeof piece, "%s", spec);
                break;
        }
#pragma GCC diagnostic pop
        AppendText(out, size, used, piece, std::strlen(piece));
    }
}

// ---- Console ----

// Writes a console line only when the console can take it at once: a console nobody reads
// loses lines (counted, and the count reported once it drains), never holds up a session.
void ConsoleWrite(const char* line, const TStamp& st) {
    std::fflush(stdout);  // start-up text printed through stdio goes first
    char notice[LINE_SIZE];
    notice[0] = '\0';
    TMutexLock lock(consoleMutex);
    pollfd p;
    p.fd = STDOUT_FILENO;
    p.events = POLLOUT;
    p.revents = 0;
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        consoleLost++;
        return;
    }
    if (consoleLost > 0) {
        char text[LINE_SIZE];
        std::snprintf(text, sizeof text, "%ld console lines lost\n", consoleLost);
        ConsoleLine(notice, st, "zib\t", text);
        if (!WriteAll(STDOUT_FILENO, notice, std::strlen(notice))) return;
        consoleLost = 0;
    }
    if (!WriteAll(STDOUT_FILENO, line, std::strlen(line))) consoleLost++;
}

// ---- System log ----

int SyslogSeverity(MsgType type) {
    switch (type) {
        case mtBad: return slWarning;
        case mtDebug: return slDebug;
        default: return slInformational;
    }
}

// The message of a line for the system log, which stamps and frames it itself: the text
// without its line end.
void ToSystemLog(const TZIBSettings& s, MsgType type, const char* address, const char* text) {
    char message[LINE_SIZE];
    std::snprintf(message, sizeof message, "%s%s%s", address, address[0] ? " " : "", text);
    size_t n = std::strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\t' || message[n - 1] == ' '))
        message[--n] = '\0';
    SendToLocalSyslog(s.logSocket.Data(), s.logFacilityCode, SyslogSeverity(type), "zib", message);
}

// ---- Log files ----

// The files a line goes to: slot and path, for the slots in use.
struct TTarget {
    TLogSlot slot;
    int pathOk;  // 0: the path is too long to be written
    char path[PATH_SIZE];
};

void ReasonText(int err, char* buf, size_t size) {
    switch (err) {
        case kIsLink: std::snprintf(buf, size, "it is a symbolic link"); break;
        case kNotRegular: std::snprintf(buf, size, "it is not a regular file"); break;
        case kOtherNames: std::snprintf(buf, size, "it has other names (hard links)"); break;
        case kPathTooLong: std::snprintf(buf, size, "the path is too long"); break;
        default: PlatformErrorText(err, buf, size); break;
    }
}

// Appends a line to a log file and reports when the file stops or starts being writable:
// once on the console, in the system log and in the other log files in use, not for every
// lost line.
void AppendReported(const TTarget& target, const TTarget* all, int count, const char* line,
                    const TZIBSettings& s, const TStamp& st, time_t now) {
    TLogFile& f = logFiles[target.slot];
    int err = kPathTooLong;
    const int ok = target.pathOk && AppendTo(f, target.path, line, std::strlen(line), now, err);
    int otherFailing[slotCount] = {};
    {
        TMutexLock lock(showmutex);
        // A retry within the second, or a slot another writer moved on, changes nothing.
        if (ok == !f.failing || (!ok && err == EAGAIN)) return;
        f.failing = !ok;
        for (int i = 0; i < slotCount; i++) otherFailing[i] = logFiles[i].failing;
    }

    char reason[256];
    ReasonText(err, reason, sizeof reason);
    // Cut at the line length like every other line (a long path takes the rest with it).
    char text[LINE_SIZE] = "Log file ";
    Append(text, sizeof text, target.path);
    if (ok) {
        Append(text, sizeof text, " is written again\n");
    } else {
        Append(text, sizeof text, " cannot be written: ");
        Append(text, sizeof text, reason);
        Append(text, sizeof text, "\n");
    }
    char report[LINE_SIZE];
    if (s.interactive) {
        ConsoleLine(report, st, "zib\t", text);
        ConsoleWrite(report, st);
    }
    if (s.logSystem) ToSystemLog(s, ok ? mtInfo : mtBad, "", text);
    FileLine(report, st, "zib\t", text);
    for (int i = 0; i < count; i++) {
        if (all[i].slot == target.slot || !all[i].pathOk) continue;
        // Another failing file gets its own report when its turn comes.
        int ignored = 0;
        if (!otherFailing[all[i].slot])
            AppendTo(logFiles[all[i].slot], all[i].path, report, std::strlen(report), now, ignored);
    }
}

void AddTarget(TTarget* targets, int& count, TLogSlot slot, const String& name,
               const TZIBSettings& s) {
    TTarget& t = targets[count++];
    t.slot = slot;
    t.pathOk = LogPath(name, s.configFile, t.path, sizeof t.path);
}

}  // namespace

namespace {

// An event some sink takes: formatted and written. Kept out of showmessage, so that an event
// that goes nowhere pays neither this frame's line buffers nor its saved registers.
__attribute__((noinline)) void ShowTaken(const char* msg, const TIPAddr& addr, MsgType type,
                                         int format, va_list args) {
    PZIBSettings s = ZIBSettings.Get();
    if (type == mtDebug && !s->verboseDebug) return;
    const bool toOkLog = type == mtOk && s->logSuccess;
    const bool toBadLog = type == mtBad && s->logFails;
    if (!s->interactive && !s->verbose && !toOkLog && !toBadLog) return;  // nowhere to go
    if (msg == nullptr) msg = "";

    char text[LINE_SIZE];
    if (format) {
        FormatEscaped(text, sizeof text, msg, args);
    } else {
        std::strncpy(text, msg, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }

    char address[IPADDR_TEXT_SIZE];
    if (addr.family == 0) {
        std::strcpy(address, "zib\t");
    } else {
        IPAddrText(addr, address, sizeof address);
    }

    const time_t now = time(nullptr);
    const TStamp st = Stamp(now);

    char consoleLine[LINE_SIZE];
    consoleLine[0] = '\0';
    if (s->interactive) ConsoleLine(consoleLine, st, address, text);
    char line[LINE_SIZE];
    FileLine(line, st, address, text);

    // Every log file in use, so that a failing one can be reported in the others.
    TTarget targets[3];
    int count = 0;
    if (s->logSuccess && s->okLogFile.Length() > 0)
        AddTarget(targets, count, slotOk, s->okLogFile, *s);
    if (s->logFails && s->badLogFile.Length() > 0)
        AddTarget(targets, count, slotBad, s->badLogFile, *s);
    if (s->verbose && s->verboseLogFile.Length() > 0)
        AddTarget(targets, count, slotVerbose, s->verboseLogFile, *s);

    if (s->interactive) ConsoleWrite(consoleLine, st);
    // The system log takes the events the log files would.
    if (s->logSystem && (toOkLog || toBadLog || s->verbose))
        ToSystemLog(*s, type, addr.family == 0 ? "" : address, text);
    for (int i = 0; i < count; i++) {
        const TLogSlot slot = targets[i].slot;
        if ((slot == slotOk && toOkLog) || (slot == slotBad && toBadLog) || slot == slotVerbose)
            AppendReported(targets[i], targets, count, line, *s, st, now);
    }
}

}  // namespace

void showmessage(const char* msg, const TIPAddr& addr, MsgType type, int format, ...) {
    {
        // Most events go nowhere; telling so must not cost a share of the settings record.
        const TZIBSettings& now = ZIBSettings.Current();
        if (type == mtDebug && !now.verboseDebug) return;
        if (!now.interactive && !now.verbose && !(type == mtOk && now.logSuccess) &&
            !(type == mtBad && now.logFails))
            return;
    }
    va_list ap;
    va_start(ap, format);
    ShowTaken(msg, addr, type, format, ap);
    va_end(ap);
}

void writelog(const String& fileName, const char* text) {
    if (fileName.Length() == 0 || text == nullptr) return;
    PZIBSettings s = ZIBSettings.Get();
    char path[PATH_SIZE];
    if (!LogPath(fileName, s->configFile, path, sizeof path)) return;
    int ignored = 0;
    AppendTo(logFiles[slotOther], path, text, std::strlen(text), time(nullptr), ignored);
}
