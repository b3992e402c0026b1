#include "tools/textlog_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/client.h"
#include "protocol/zib_const.h"
#include "tools/plugin.h"
#include "tools/plugin_range.h"
#include "util/fd.h"
#include "util/fileutils.h"
#include "util/platform.h"

namespace {

const char* const STATE_HEADER = "zib-query text log state";
const int STATE_FILE_MAX = 8192;  // a state file is a few short lines; anything longer is not one

String SystemError(const char* what, const char* path) {
    return String(what) + " '" + path + "': " + strerror(errno);
}

// Opens a name of the state file's folder without following a link or waiting on a FIFO,
// and takes it only when it is a regular file of this user. -1 with error set otherwise
// (errno ENOENT kept when there is no such name).
int OpenOwnFile(const char* path, int flags, const char* what, String& error) {
    int fd;
    do {
        fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        error = SystemError((String("cannot open ") + what).SetZero().Data(), path);
        errno = err;
        return -1;
    }
    struct stat st;
    const char* refused = nullptr;
    if (fstat(fd, &st) != 0) refused = "cannot be examined";
    else if (!S_ISREG(st.st_mode)) refused = "is not a regular file";
    else if (st.st_uid != geteuid()) refused = "belongs to another user";
    if (refused) {
        close(fd);
        error = String(what) + " '" + path + "' " + refused;
        errno = EPERM;
        return -1;
    }
    return fd;
}

// A whole number of the state, as the agent sends them.
int StateNumber(const String& text, double& out) {
    String t = text;
    t.Trim();
    // A first contact with an empty file resumes at -1.
    t.SetZero();
    // String indexes start at 1, so t[1] is the first character; a minus sign there is stepped
    // over.
    const char* digits = t.Data() + (t.Length() > 1 && t[1] == '-');
    int n = (int)strlen(digits);
    if (n == 0 || n > 20 || !isdecimalnum(digits, n)) return 0;
    out = strtod(t.Data(), nullptr);
    return 1;
}

String FormatNumber(double v) {
    char buf[32];
    // Written without exponent or fraction, so that StateNumber can read it back.
    snprintf(buf, sizeof buf, "%.0f", v);
    return String(buf);
}

}  // namespace

int TextLogStateParam(const char* command) {
    if (strcmp(command, "TEST-TextLog") == 0) return 2;
    if (strcmp(command, "TEST-TextLog2") == 0) return 1;
    return -1;
}

int ReadLogState(const char* path, TLogState& state, String& error) {
    TFd fd(OpenOwnFile(path, O_RDONLY, "the state file", error));
    if (!fd.Valid()) return errno == ENOENT ? 0 : -1;
    String text;
    char buf[1024];
    int failed = 0;
    while (text.Length() <= STATE_FILE_MAX) {
        ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = 1;
        if (n <= 0) break;
        text.AddData(buf, (int)n);
    }
    if (failed) {
        error = SystemError("cannot read the state file", path);
        return -1;
    }
    std::vector<String> lines = PluginReplyLines(text);
    TLogState read;
    int have = 0;
    if (text.Length() > STATE_FILE_MAX || lines.empty() || lines[0] != STATE_HEADER) {
        error = String("not a state file of zib-query: '") + path + "'";
        return -1;
    }
    for (size_t i = 1; i < lines.size(); i++) {
        const String& l = lines[i];
        int eq = l.Pos('=');
        if (eq <= 0) continue;
        String key = l.Copy(1, eq - 1);
        String value = l.Copy(eq + 1, l.Length() - eq);
        if (key == "file") {
            read.file = value;
            have |= 1;
        } else if (key == "position" && StateNumber(value, read.position)) {
            have |= 2;
        } else if (key == "size" && StateNumber(value, read.size)) {
            have |= 4;
        } else if (key == "time" && StateNumber(value, read.time)) {
            have |= 8;
        } else if (key == "watched") {
            read.watched = value == "1";
        }
    }
    if (have != 15) {
        error = String("the state file '") + path + "' is incomplete";
        return -1;
    }
    // A recorded size is a check made; older state files say no more.
    if (read.size != 0) read.watched = 1;
    state = read;
    return 1;
}

namespace {

// ".<12 hex digits>.tmp", the rest of a name WriteLogState makes after the pid.
int TempRest(const char* rest) {
    if (std::strlen(rest) != 17 || rest[0] != '.' || std::strcmp(rest + 13, ".tmp") != 0) return 0;
    for (int i = 1; i < 13; i++)
        if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return 0;
    return 1;
}

}  // namespace

int WriteLogState(const char* path, const TLogState& state, String& error) {
    // Under the lock no other writer is at work: a "<state>.<pid>.<random>.tmp" of a client
    // that is gone was left by a kill, and goes.
    const String name = ExtractFileName(String(path)) + ".";
    String dir = ExtractFilePath(String(path));
    RemoveLeftoversOfGoneProcesses(dir, String(name).SetZero().Data(), TempRest, S_IFREG, String(),
                                   nullptr);
    String text = String(STATE_HEADER) + "\nfile=" + state.file +
                  "\nposition=" + FormatNumber(state.position) +
                  "\nsize=" + FormatNumber(state.size) + "\ntime=" + FormatNumber(state.time) +
                  "\nwatched=" + (state.watched ? "1" : "0") + "\n";
    // A name no one can guess, made new: whatever others planted beside the state file is
    // never written through.
    String temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 8; tries++) {
        temp = String(path) + "." + FormatNumber((double)getpid()) + "." +
               zqNewSessionKey().Copy(1, 12) + ".tmp";
        temp.SetZero();
        do {
            fd = open(temp.Data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = SystemError("cannot create", temp.Data());
        return 0;
    }
    int ok = WriteAll(fd, text.Data(), (size_t)text.Length()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.Data(), path) != 0) {
        error = SystemError("cannot write the state file", path);
        unlink(temp.Data());
        return 0;
    }
    return 1;
}

TLogStateLock::~TLogStateLock() {
    if (fd >= 0) close(fd);  // closing releases the lock
}

int TLogStateLock::Acquire(const char* statePath, long long deadlineMs, String& error) {
    String path = String(statePath) + ".lock";
    path.SetZero();
    fd = OpenOwnFile(path.Data(), O_RDWR | O_CREAT, "the lock file", error);
    if (fd < 0) return 0;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Tried again and again rather than waited for, so that the wait ends with the run's
    // time-out whoever holds the lock.
    for (int pause = 5;; pause = pause < 100 ? pause * 2 : 100) {
        if (fcntl(fd, F_SETLK, &lock) == 0) return 1;
        if (errno != EINTR && errno != EACCES && errno != EAGAIN) break;
        if (errno == EINTR) continue;
        long long left = deadlineMs > 0 ? deadlineMs - PlatformMonotonicMs() : pause;
        if (left <= 0) {
            error = String("the state file '") + statePath +
                    "' is locked by another run still going on";
            return 0;
        }
        PlatformSleepMs(left < pause ? (int)left : pause);
    }
    error = SystemError("cannot lock", path.Data());
    return 0;
}

int RunLogCheck(
    const char* command, std::vector<String> params, TLogState& state, TLogRun& run,
    const std::function<int(const String& request, String& reply, String& error)>& query,
    String& error) {
    int at = TextLogStateParam(command);
    if (at < 0) {
        error = String("a state file serves only TEST-TextLog and TEST-TextLog2, not ") + command;
        return 0;
    }
    if (params.empty()) {
        error = "the request names no file";
        return 0;
    }
    while ((int)params.size() < at + 3) params.push_back(String());
    if (state.file != params[0] || (state.size == 0 && !state.watched)) {
        // A state of another file, or none yet: the agent's first contact skips what is there.
        state = TLogState();
        state.file = params[0];
        run.firstContact = 1;
    }
    for (int round = 0;; round++) {
        params[at] = FormatNumber(state.position);
        params[at + 1] = FormatNumber(state.size);
        params[at + 2] = FormatNumber(state.time);
        if (state.size == 0 && state.watched) {
            // The agent takes a size of 0 for a first contact and would skip what the empty
            // file has gained; any other size with no time reads it from its start.
            params[at] = FormatNumber(state.position > 0 ? state.position : 0);
            params[at + 1] = "1";
            params[at + 2] = "0";
        }
        String request = zqBuildRequestText(command, params.data(), (int)params.size());
        String reply;
        if (!query(request, reply, error)) {
            // The matches counted so far are kept (the run's time may be up in a long burst);
            // the next run takes the rest.
            if (round == 0) return 0;
            run.more = 1;
            return 1;
        }
        std::vector<String> lines = PluginReplyLines(reply);
        if (lines.empty() || lines[0] != "200") {
            run.failure = reply;
            return 1;
        }
        // 200, match value, matched line, more flag, position, size, time, current size.
        double match, more, position, size, time;
        if (lines.size() < 8 || !StateNumber(lines[1], match) || !StateNumber(lines[3], more) ||
            !StateNumber(lines[4], position) || !StateNumber(lines[5], size) ||
            !StateNumber(lines[6], time)) {
            error = "the agent's reply holds no scan state";
            return 0;
        }
        state.position = position;
        state.size = size;
        state.time = time;
        state.watched = 1;
        if (match > 0) {
            run.matches++;
            run.lastLine = zibDecodeStrings(lines[2]);
        }
        if (more != 1) return 1;
        if (round + 1 >= TEXTLOG_MAX_ROUNDS) {
            run.more = 1;
            return 1;
        }
    }
}
