#include "tools/textlog_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

const char* const STATE_HEADER = "zib-query text log state";
const int STATE_FILE_MAX = 8192;  // a state file is a few short lines; anything longer is not one

String SystemError(const char* what, const char* path) {
    return String(what) + " '" + path + "': " + strerror(errno);
}

// A whole number of the state, as the agent sends them.
int StateNumber(const String& text, double& out) {
    String t = text;
    t.Trim();
    // A first contact with an empty file resumes at -1.
    t.SetZero();
    const char* digits = t.Data() + (t.Length() > 1 && t[1] == '-');
    int n = (int)strlen(digits);
    if (n == 0 || n > 20 || !isdecimalnum(digits, n)) return 0;
    out = strtod(t.Data(), nullptr);
    return 1;
}

String FormatNumber(double v) {
    char buf[32];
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
    FILE* f = fopen(path, "rb");
    if (!f) {
        if (errno == ENOENT) return 0;
        error = SystemError("cannot open the state file", path);
        return -1;
    }
    String text;
    int c;
    while ((c = fgetc(f)) != EOF && text.Length() <= STATE_FILE_MAX) text.AddChar((char)c);
    int failed = ferror(f);
    fclose(f);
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
        }
    }
    if (have != 15) {
        error = String("the state file '") + path + "' is incomplete";
        return -1;
    }
    state = read;
    return 1;
}

namespace {

int TempRest(const char* rest) { return std::strcmp(rest, ".tmp") == 0; }

}  // namespace

int WriteLogState(const char* path, const TLogState& state, String& error) {
    // Under the lock no other writer is at work: a "<state>.<pid>.tmp" of a client that is
    // gone was left by a kill, and goes.
    const String name = ExtractFileName(String(path)) + ".";
    String dir = ExtractFilePath(String(path));
    RemoveLeftoversOfGoneProcesses(dir, String(name).SetZero().Data(), TempRest, S_IFREG, String(),
                                   nullptr);
    char pid[24];
    snprintf(pid, sizeof pid, ".%ld.tmp", (long)getpid());
    String temp = String(path) + pid;
    temp.SetZero();
    String text = String(STATE_HEADER) + "\nfile=" + state.file +
                  "\nposition=" + FormatNumber(state.position) +
                  "\nsize=" + FormatNumber(state.size) + "\ntime=" + FormatNumber(state.time) +
                  "\n";
    int fd = open(temp.Data(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

int TLogStateLock::Acquire(const char* statePath, String& error) {
    String path = String(statePath) + ".lock";
    path.SetZero();
    fd = open(path.Data(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        error = SystemError("cannot open the lock file", path.Data());
        return 0;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = SystemError("cannot lock", path.Data());
        return 0;
    }
    return 1;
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
    if (state.file != params[0] || state.size == 0) {
        // A state of another file, or none yet: the agent's first contact skips what is there.
        state = TLogState();
        state.file = params[0];
        run.firstContact = 1;
    }
    for (int round = 0;; round++) {
        params[at] = FormatNumber(state.position);
        params[at + 1] = FormatNumber(state.size);
        params[at + 2] = FormatNumber(state.time);
        String request = zqBuildRequestText(command, params.data(), (int)params.size());
        String reply;
        if (!query(request, reply, error)) return 0;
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
