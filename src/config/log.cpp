// The event log: one line per event on the console, in the log files and, when asked, in
// the system log.
//
// Many sessions log at once, so the log lock (showmutex) covers only the bookkeeping of the
// open files: no allocation, no system call. Lines are formatted, paths made and files
// looked up, opened and closed with no lock held; a descriptor in use by a writer is closed
// only once its last writer has given it back. The writes of one log file take turns under
// a lock of that file's own, so that a line the disk cut short can be taken back.
#include "config/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/globals.h"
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

// One log file kept open between lines. Everything here is guarded by showmutex, but for
// the writes and what they leave behind, which are guarded by writeMutex.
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

    pthread_mutex_t writeMutex = PTHREAD_MUTEX_INITIALIZER;
    // The file ends inside a line that could not be taken back: the next line written to that
    // file (dev, ino) starts on a line of its own.
    int torn = 0;
    dev_t tornDev = 0;
    ino_t tornIno = 0;
};

enum TLogSlot { slotOk, slotBad, slotVerbose, slotOther, slotCount };
TLogFile logFiles[slotCount];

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

// Cuts the file back by the written bytes at its end: only when they are still its end (no
// other process appended after them). 1 when done.
int TakeBack(int fd, size_t written) {
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end < static_cast<off_t>(written) || fstat(fd, &st) != 0 || st.st_size != end) return 0;
    int r;
    do {
        r = ftruncate(fd, end - static_cast<off_t>(written));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Appends one line to the open file fd (of dev, ino), whole or not at all: a full disk or
// the file size limit may take only its first bytes, which are then cut off again, so that
// the next line does not begin inside it. One write for the line, so that appends of other
// processes cannot land inside it. 1 when written; 0 with the reason in err.
int WriteLine(TLogFile& f, int fd, dev_t dev, ino_t ino, const char* text, size_t length,
              int& err) {
    TMutexLock lock(f.writeMutex);  // the end of the file is the end of the last line written
    if (f.torn && f.tornDev == dev && f.tornIno == ino) {
        if (!WriteAll(fd, "\n", 1)) {
            err = errno;
            return 0;
        }
        f.torn = 0;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t w = write(fd, text + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (done == length) return 1;
    if (done > 0 && !TakeBack(fd, done)) {
        f.torn = 1;
        f.tornDev = dev;
        f.tornIno = ino;
    }
    return 0;
}

// Appends one line to the log file of slot f at path. 1 when written; 0 with the reason in
// err.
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
        dev = f.handle[h].dev;
        ino = f.handle[h].ino;
    }
    const int ok = WriteLine(f, fd, dev, ino, text, length, err);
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
//
// Console lines wait in a buffer and go out many at a time. The lines of the sessions are
// left there for the console's writer thread, which writes what has gathered a short while
// after the first of them came. A failure goes out at once with all the lines before it: by
// its own thread, or, when another thread is writing the console just then, by that one
// before it stops. A line of the main thread (the agent's own events: listening, the port,
// quitting, restarting) is always out before showmessage returns; whoever ends the process
// or replaces its image calls FlushConsole first, for the sessions' last lines.
//
// The console is written only once poll says it can take the bytes at once: a console
// nobody reads loses lines (counted, and the count reported once it drains), never holds up
// a session. Lines stay whole: they are written in whole lines, at most PIPE_BUF bytes at a
// time, which a pipe takes in one piece.

const size_t kConsoleBytes = 64 * 1024;
const int kConsoleLines = 2048;
const int kGatherMs = 20;      // how long the writer thread lets lines gather
const int kWriterRounds = 64;  // then a session thread leaves the rest to the writer thread
const size_t kConsoleChunk = PIPE_BUF < 4096 ? PIPE_BUF : 4096;

struct TConsoleLines {
    char bytes[kConsoleBytes] = {};
    unsigned short length[kConsoleLines] = {};  // of each line, in order (at most LINE_SIZE)
    size_t used = 0;
    int lines = 0;
};

struct TConsole {
    // Guards filling, lost, due and writerWaits; held only to copy a line in or to swap
    // buffers.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    // One writer of the console at a time; its holder owns the buffer that is not filling.
    pthread_mutex_t writing = PTHREAD_MUTEX_INITIALIZER;
    TConsoleLines buffers[2];
    TConsoleLines* filling = &buffers[0];
    long lost = 0;        // lines not written: the console was not draining, or the buffer was full
    int due = 0;          // lines in filling that may not wait for the writer thread
    int writerWaits = 0;  // the writer thread waits for a line
    int gathering = 0;    // the writer thread lets lines gather, until woken or the time is up
    int timed = 0;  // wake takes deadlines on the monotonic clock (set before the thread runs)
};
TConsole console;
pthread_once_t consoleWriterOnce = PTHREAD_ONCE_INIT;
std::atomic<int> consoleWriterRuns{0};
// Static objects are made on the main thread, before main runs.
const pthread_t mainThread = pthread_self();

int ConsoleTakes() {
    pollfd p;
    p.fd = STDOUT_FILENO;
    p.events = POLLOUT;
    p.revents = 0;
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Writes every line gathered so far, a notice of the lines lost before them first. The
// caller holds console.writing. 1 when every line went out.
int ConsoleDrainHeld() {
    TConsoleLines* b;
    long lost;
    {
        TMutexLock lock(console.mutex);
        b = console.filling;
        console.filling = b == &console.buffers[0] ? &console.buffers[1] : &console.buffers[0];
        lost = console.lost;
        console.lost = 0;
        console.due = 0;
    }
    std::fflush(stdout);  // start-up text printed through stdio goes first
    if (lost > 0 && b->lines > 0 && ConsoleTakes()) {
        char text[LINE_SIZE];
        std::snprintf(text, sizeof text, "%ld console lines lost\n", lost);
        char notice[LINE_SIZE];
        ConsoleLine(notice, Stamp(time(nullptr)), "zib\t", text);
        if (WriteAll(STDOUT_FILENO, notice, std::strlen(notice))) lost = 0;
    }
    int done = 0;
    size_t at = 0;
    while (lost == 0 && done < b->lines) {
        size_t chunk = 0;
        int n = 0;
        while (done + n < b->lines && (n == 0 || chunk + b->length[done + n] <= kConsoleChunk))
            chunk += b->length[done + n++];
        if (!ConsoleTakes() || !WriteAll(STDOUT_FILENO, b->bytes + at, chunk)) break;
        done += n;
        at += chunk;
    }
    lost += b->lines - done;
    b->used = 0;
    b->lines = 0;
    if (lost > 0) {
        TMutexLock lock(console.mutex);
        console.lost += lost;
    }
    return lost == 0;
}

// Writes the lines that may not wait. wait: the caller waits for the console when another
// thread writes it (and so its own line is out on return); else the thread writing it then
// takes the caller's lines along. Whoever writes the console looks again once done, for
// lines that came meanwhile and were left to it; a session thread does so a bounded number
// of times and then leaves the rest to the writer thread.
void ConsoleFlush(int wait, int rounds) {
    for (int round = 0; round < rounds; round++) {
        if (wait && round == 0) pthread_mutex_lock(&console.writing);
        else if (pthread_mutex_trylock(&console.writing) != 0) return;
        ConsoleDrainHeld();
        pthread_mutex_unlock(&console.writing);
        TMutexLock lock(console.mutex);
        if (console.due == 0) return;
    }
    int wake = 0;
    {
        TMutexLock lock(console.mutex);
        wake = console.writerWaits || console.gathering;
        console.writerWaits = 0;
        console.gathering = 0;
    }
    if (wake) pthread_cond_signal(&console.wake);
}

// Past half of the buffer (under console.mutex): the lines go out without gathering more.
int ConsoleHalfFull() {
    const TConsoleLines& b = *console.filling;
    return b.used > kConsoleBytes / 2 || b.lines > kConsoleLines / 2;
}

void* ConsoleWriter(void*) {
    for (;;) {
        int sleep = 0;
        {
            TMutexLock lock(console.mutex);
            while (console.filling->lines == 0) {
                console.writerWaits = 1;
                pthread_cond_wait(&console.wake, &lock.Mutex());
            }
            console.writerWaits = 0;
            if (console.due == 0 && !ConsoleHalfFull()) {
                if (console.timed) {
                    timespec until;
                    PlatformMonotonicNow(until);
                    until.tv_nsec += kGatherMs * 1000000L;
                    if (until.tv_nsec >= 1000000000L) {
                        until.tv_sec++;
                        until.tv_nsec -= 1000000000L;
                    }
                    console.gathering = 1;
                    while (console.due == 0 && !ConsoleHalfFull() &&
                           pthread_cond_timedwait(&console.wake, &lock.Mutex(), &until) == 0) {}
                    console.gathering = 0;
                } else {
                    sleep = 1;
                }
            }
        }
        if (sleep) PlatformSleepMs(kGatherMs);
        pthread_mutex_lock(&console.writing);
        ConsoleDrainHeld();
        pthread_mutex_unlock(&console.writing);
    }
    return nullptr;
}

// The writer thread, made on the first line that waits for it. It takes no signal: those are
// for the threads that handle them.
void StartConsoleWriter() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, PlatformThreadStackSize(64 * 1024));
    console.timed = PlatformCondInitMonotonic(&console.wake) == 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    if (pthread_create(&thread, &attr, ConsoleWriter, nullptr) == 0) consoleWriterRuns = 1;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
}

// Puts a console line in the buffer; unless it may wait for the writer thread, writes it
// with those before it.
void ConsoleWrite(const char* line, int mayWait) {
    const int main = pthread_equal(pthread_self(), mainThread);
    if (main) mayWait = 0;
    if (mayWait) {
        pthread_once(&consoleWriterOnce, StartConsoleWriter);
        if (!consoleWriterRuns.load(std::memory_order_relaxed)) mayWait = 0;
    }
    const size_t n = std::strlen(line);
    if (n == 0) return;
    int wake = 0;
    int half = 0;
    int full = 0;
    {
        TMutexLock lock(console.mutex);
        TConsoleLines& b = *console.filling;
        if (b.used + n > kConsoleBytes || b.lines == kConsoleLines) {
            full = 1;
        } else {
            std::memcpy(b.bytes + b.used, line, n);
            b.used += n;
            b.length[b.lines++] = static_cast<unsigned short>(n);
        }
        if (!mayWait) console.due++;
        // Many sessions at once fill the buffer faster than the writer thread gathers: past
        // half of it, the writer thread stops gathering (or, where it cannot be woken from
        // its gathering, whoever comes writes the lines unless somebody does already).
        half = ConsoleHalfFull();
        if (mayWait && (console.writerWaits || (half && console.gathering))) {
            console.writerWaits = 0;
            console.gathering = 0;  // woken once
            wake = 1;
        }
        half = half && !console.timed;
    }
    if (wake) pthread_cond_signal(&console.wake);
    if (full) {
        // A full buffer is written out by this thread, its own line after it: a burst faster
        // than the writer thread is scheduled waits for the console as the lines did when
        // each was written by its own thread; only a console that does not drain loses
        // lines. (Every earlier line of this thread is in the buffer drained here.)
        pthread_mutex_lock(&console.writing);
        const int written =
            ConsoleDrainHeld() && ConsoleTakes() && WriteAll(STDOUT_FILENO, line, n);
        pthread_mutex_unlock(&console.writing);
        if (!written) {
            TMutexLock lock(console.mutex);
            console.lost++;
        }
        return;
    }
    if (mayWait && half) ConsoleFlush(0, 1);
    if (!mayWait) {
        ConsoleFlush(main, main || !consoleWriterRuns.load(std::memory_order_relaxed)
                               ? INT_MAX
                               : kWriterRounds);
    }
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

// Where a line goes: the settings of the line, its time, and the log files in use.
struct TSinks {
    const TZIBSettings& s;
    const TStamp& st;
    time_t now;
    const TTarget* targets;
    int count;
};

void ToSystemLog(const TSinks& to, MsgType type, const char* address, const char* text);

// Tells the operator that a place of the log stopped or started taking lines: on the
// console, in the system log unless it is that place, and in the log files in use but the
// one it is about (skip) and those that fail themselves (each gets its own report).
void Report(const TSinks& to, const char* text, MsgType type, int toSystemLog, int skip) {
    char report[LINE_SIZE];
    if (to.s.interactive) {
        ConsoleLine(report, to.st, "zib\t", text);
        ConsoleWrite(report, 0);
    }
    if (toSystemLog && to.s.logSystem) ToSystemLog(to, type, "", text);
    int failing[slotCount] = {};
    {
        TMutexLock lock(showmutex);
        for (int i = 0; i < slotCount; i++) failing[i] = logFiles[i].failing;
    }
    FileLine(report, to.st, "zib\t", text);
    for (int i = 0; i < to.count; i++) {
        const TTarget& t = to.targets[i];
        if (t.slot == skip || !t.pathOk || failing[t.slot]) continue;
        int ignored = 0;
        AppendTo(logFiles[t.slot], t.path, report, std::strlen(report), to.now, ignored);
    }
}

// ---- System log ----

int SyslogSeverity(MsgType type) {
    switch (type) {
        case mtBad: return slWarning;
        case mtDebug: return slDebug;
        default: return slInformational;
    }
}

// The system log's state, under showmutex: like a log file's, a system log that cannot be
// written is reported once, tried again at most once a second, and reported again once it
// takes a line, with the count of events it lost meanwhile.
struct TSystemLog {
    std::atomic<int> failing{0};  // read without the lock on the way of every event
    time_t tried = 0;             // while failing: when a line was last tried
    long lost = 0;                // events lost since it failed
};
TSystemLog systemLog;

// The message of a line for the system log, which stamps and frames it itself: the text
// without its line end.
void ToSystemLog(const TSinks& to, MsgType type, const char* address, const char* text) {
    if (systemLog.failing.load(std::memory_order_relaxed)) {
        TMutexLock lock(showmutex);
        if (systemLog.failing.load(std::memory_order_relaxed) && to.now == systemLog.tried) {
            systemLog.lost++;
            return;
        }
        systemLog.tried = to.now;
    }
    char message[LINE_SIZE];
    std::snprintf(message, sizeof message, "%s%s%s", address, address[0] ? " " : "", text);
    size_t n = std::strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\t' || message[n - 1] == ' '))
        message[--n] = '\0';
    int err = 0;
    const int ok = SendToLocalSyslog(to.s.logSocket.Data(), to.s.logFacilityCode,
                                     SyslogSeverity(type), "zib", message, err);
    if (ok && !systemLog.failing.load(std::memory_order_relaxed)) return;
    long lost = 0;
    {
        TMutexLock lock(showmutex);
        if (!ok) {
            systemLog.lost++;
            if (systemLog.failing.load(std::memory_order_relaxed)) return;
            systemLog.failing = 1;
            systemLog.tried = to.now;
        } else {
            if (!systemLog.failing.load(std::memory_order_relaxed)) return;  // told meanwhile
            systemLog.failing = 0;
            lost = systemLog.lost;
            systemLog.lost = 0;
        }
    }
    const char* path = to.s.logSocket.Length() > 0 ? to.s.logSocket.Data() : nullptr;
    char name[PATH_SIZE];
    std::snprintf(name, sizeof name, "%s", path != nullptr ? path : PlatformSyslogSocket());
    char reason[256];
    ReasonText(err, reason, sizeof reason);
    // Cut at the line length like every other line (a long path takes the rest with it).
    char line[LINE_SIZE] = "System log ";
    Append(line, sizeof line, name);
    if (ok) {
        char count[64];
        std::snprintf(count, sizeof count, " is written again, %ld events lost\n", lost);
        Append(line, sizeof line, count);
    } else {
        Append(line, sizeof line, " cannot be written: ");
        Append(line, sizeof line, reason);
        Append(line, sizeof line, "\n");
    }
    Report(to, line, ok ? mtInfo : mtBad, ok, -1);
}

// Appends a line to a log file and reports when the file stops or starts being writable:
// once on the console, in the system log and in the other log files in use, not for every
// lost line.
void AppendReported(const TTarget& target, const TSinks& to, const char* line) {
    TLogFile& f = logFiles[target.slot];
    int err = kPathTooLong;
    const int ok = target.pathOk && AppendTo(f, target.path, line, std::strlen(line), to.now, err);
    {
        TMutexLock lock(showmutex);
        // A retry within the second, or a slot another writer moved on, changes nothing.
        if (ok == !f.failing || (!ok && err == EAGAIN)) return;
        f.failing = !ok;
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
    Report(to, text, ok ? mtInfo : mtBad, 1, target.slot);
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

    // A session's lines may wait for the console's writer thread; a failure, and every line
    // of the main thread, are out at once.
    if (s->interactive) ConsoleWrite(consoleLine, type != mtBad);
    const TSinks to = {*s, st, now, targets, count};
    // The system log takes the events the log files would.
    if (s->logSystem && (toOkLog || toBadLog || s->verbose))
        ToSystemLog(to, type, addr.family == 0 ? "" : address, text);
    for (int i = 0; i < count; i++) {
        const TLogSlot slot = targets[i].slot;
        if ((slot == slotOk && toOkLog) || (slot == slotBad && toBadLog) || slot == slotVerbose)
            AppendReported(targets[i], to, line);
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

void FlushConsole() {
    // Bounded: lines that keep coming while it writes are not its to wait for.
    for (int round = 0; round < kWriterRounds; round++) {
        pthread_mutex_lock(&console.writing);
        ConsoleDrainHeld();
        pthread_mutex_unlock(&console.writing);
        TMutexLock lock(console.mutex);
        if (console.filling->lines == 0) return;
    }
}
