// The settings record: its defaults, the settings file load and in-place save, and the
// values derived from the settings (PutRight).
#include "config/globals.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "net/syslog.h"
#include "util/fd.h"
#include "util/fileutils.h"

namespace {

// A line is read in pieces of at most this many bytes; the rest of a longer line is a
// further line. A rewritten line never exceeds it, line end included, so that it reads back
// as one line and a long value can never spill into a line of its own.
const int LINE_PIECE = 1023;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the next piece of a line: up to and including LF, at most LINE_PIECE bytes.
// 0 at the end of the file.
int ReadPiece(FILE* f, String& piece) {
    piece = "";
    int c = 0;
    while (piece.Length() < LINE_PIECE && (c = getc(f)) != EOF) {
        piece.AddChar(static_cast<char>(c));
        if (c == '\n') break;
    }
    return piece.Length() > 0;
}

// Splits a settings line. 1 for a "key = value" line, with the key trimmed and in lower
// case and eqPos the 1-based position of the first '='; 0 for a comment or a line without '='.
int SplitLine(const String& line, String& key, int& eqPos) {
    if (line.Length() == 0 || line[1] == '#' || line[1] == ';') return 0;
    eqPos = line.Pos('=');
    if (eqPos == 0) return 0;
    int b = 1;
    int e = eqPos - 1;
    while (b <= e && IsBlank(line[b])) b++;
    while (e >= b && IsBlank(line[e])) e--;
    key = line.Copy(b, e - b + 1);
    key.LowerCase();
    return 1;
}

// The value of a line: after the first '=', without leading blanks and without trailing
// blanks, CR and LF.
String LineValue(const String& line, int eqPos) {
    int b = eqPos + 1;
    int e = line.Length();
    while (b <= e && IsBlank(line[b])) b++;
    while (e >= b && (IsBlank(line[e]) || line[e] == '\r' || line[e] == '\n')) e--;
    return line.Copy(b, e - b + 1);
}

// The leading decimal number of a value (optional sign), 0 when there is none; out-of-range
// numbers are held at the int limits.
int ValueInt(const String& v) {
    int i = 1;
    int neg = 0;
    if (i <= v.Length() && (v[i] == '+' || v[i] == '-')) {
        neg = v[i] == '-';
        i++;
    }
    long long n = 0;
    for (; i <= v.Length() && v[i] >= '0' && v[i] <= '9'; i++) {
        n = n * 10 + (v[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
}

int ValueFlag(const String& v) { return v.Length() > 0 && v[1] == '1'; }

// A list (skList) as read from the file: %0D and %0A decoded, trimmed, items separated by
// single blanks in the file and by CR LF in memory.
String DecodeFilterList(const String& v) {
    String s = v.ReplaceAll("%0D", "\r", 1).ReplaceAll("%0A", "\n", 1);
    s.Trim();
    s.RemoveRepeats(' ');
    return s.ReplaceAll(" ", "\r\n", 1);
}

// A value as written to the file: CR LF, a lone CR and a lone LF each become one blank, so
// that no value can end its line early and start a line of its own.
String OneLine(const String& v) {
    String r;
    for (int i = 1; i <= v.Length(); i++) {
        char c = v[i];
        if (c == '\r') {
            if (i < v.Length() && v[i + 1] == '\n') i++;
            r.AddChar(' ');
        } else if (c == '\n') {
            r.AddChar(' ');
        } else {
            r.AddChar(c);
        }
    }
    return r;
}

String KeyValueText(const TZIBSettings& s, const TSettingDef& k) {
    if (k.text) return OneLine(s.*(k.text));
    if (k.kind == skFlag) return String((s.*(k.number)) ? "1" : "0");
    char num[16];
    std::snprintf(num, sizeof num, "%d", s.*(k.number));
    return String(num);
}

// Ends a rewritten line with CR LF, cutting it so that the whole stays within LINE_PIECE.
void EndLine(String& out) {
    if (out.Length() > LINE_PIECE - 2) out.SetLength(LINE_PIECE - 2);
    out += "\r\n";
}

// The rewritten form of one line whose key k is in the save set.
String RewriteLine(const String& line, int eqPos, const TZIBSettings& s, const TSettingDef& k) {
    int vs = eqPos + 1;
    while (vs <= line.Length() && IsBlank(line[vs])) vs++;
    String out = line.Copy(1, vs - 1);
    if (k.kind != skFlag) {
        out += KeyValueText(s, k);
        EndLine(out);
        return out;
    }
    char mark = (s.*(k.number)) ? '1' : '0';
    int emptyValue = 1;
    for (int i = vs; i <= line.Length(); i++)
        if (line[i] != '\r' && line[i] != '\n') emptyValue = 0;
    if (emptyValue) {
        // Nothing to overwrite: the mark goes where the value belongs, before a fresh line end.
        out += mark;
        EndLine(out);
        return out;
    }
    // Only the first character of the value changes; a remark behind it stays.
    out = line;
    out[vs] = mark;
    if (out[out.Length()] != '\n') EndLine(out);
    return out;
}

// Gives a file written in place of another the owner and group of that one, so that a
// settings file of root:adm 0640 stays so. Where the agent may not give that owner (not
// root) it keeps at least the group when it is one of the agent's; where the group cannot
// be kept either, the group's rights are dropped from mode: they would go to another group.
void KeepOwner(int fd, const struct stat& st, mode_t& mode) {
    if (fchown(fd, st.st_uid, st.st_gid) == 0) return;
    if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0) return;
    mode &= ~static_cast<mode_t>(070);
}

// Keeps the previous settings file as the ".Old" file: a hard link where the file system
// allows it, else a copy. Failures are not fatal to the save.
void KeepOldCopy(const char* path, const char* oldPath) {
    unlink(oldPath);
    if (link(path, oldPath) == 0) return;
    TFd in(OpenFd(path, O_RDONLY));
    if (!in.Valid()) return;
    struct stat st;
    const int known = fstat(in.Get(), &st) == 0;
    mode_t mode = known ? (st.st_mode & 0777) : 0600;
    // O_EXCL (and O_NOFOLLOW, said outright) never write through a link planted at the name.
    TFd out(OpenFd(oldPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!out.Valid()) return;
    if (known) KeepOwner(out.Get(), st, mode);
    fchmod(out.Get(), mode);
    char buf[4096];
    ptrdiff_t r;
    int ok = 1;
    while (ok && (r = ReadSome(in.Get(), buf, sizeof buf)) > 0)
        ok = WriteAll(out.Get(), buf, static_cast<size_t>(r));
    out.Reset();
    if (!ok) unlink(oldPath);
}

// Makes a finished rename durable; best effort.
void SyncDirectory(const String& path) {
    String dir = ExtractFilePath(path);
    if (dir.Length() == 0) dir = ".";
    dir.SetZero();
    TFd fd(OpenFd(dir.Data(), O_RDONLY));
    if (fd.Valid()) fsync(fd.Get());
}

}  // namespace

namespace {

// Sets a row's field to its default.
void SetDefault(TZIBSettings& s, const TSettingDef& r) {
    if (r.text) s.*r.text = r.textDefault;
    else s.*r.number = r.numberDefault;
}

}  // namespace

TZIBSettings::TZIBSettings() {
    configFile[0] = '\0';
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (r.flags & (sfKeptWhenAbsent | sfDefaultAtStart)) SetDefault(*this, r);
        else if (r.number) this->*r.number = 0;
    }
}

int TZIBSettings::LoadOptions_(String& msg) {
    msg = "";
    // Fields that every load sets afresh; the kept ones keep what they held.
    for (int i = 0; i < SettingTableSize; i++)
        if (!(SettingTable[i].flags & sfKeptWhenAbsent)) SetDefault(*this, SettingTable[i]);

    if (configFile[0] == '\0') {
        msg = "Configuration file is not specified";
        return 0;
    }
    FILE* f = std::fopen(configFile, "r");
    if (f == nullptr) {
        msg = String("Cannot open configuration file '") + configFile + "'";
        return 0;
    }
    {
        TFile closer(f);
        String line, key;
        int eqPos = 0;
        while (ReadPiece(f, line)) {
            // A settings value is a text: nothing after a NUL byte counts.
            int nul = line.Pos('\0');
            if (nul > 0) line.SetLength(nul - 1);
            if (!SplitLine(line, key, eqPos)) continue;
            String value = LineValue(line, eqPos);
            const TSettingDef* k = FindSettingKey(String(key).SetZero().Data());
            if (k == nullptr) continue;
            if (k->kind == skList) {
                this->*(k->text) = DecodeFilterList(value);
            } else if (k->text) {
                this->*(k->text) = value;
            } else if (k->kind == skFlag) {
                this->*(k->number) = ValueFlag(value);
            } else if (k->flags & sfCommandLineFirst) {
                // A port from the command line (or an earlier line, or the running agent)
                // is never overridden by the file.
                if (this->*(k->number) == 0) this->*(k->number) = ValueInt(value);
            } else {
                this->*(k->number) = ValueInt(value);
            }
        }
    }
    int result = 1;
    PutRight(msg);
    if (timeout == 0) timeout = 4000;
    if (maxSessions < 1) maxSessions = DEFAULT_MAX_SESSIONS;
    if (SyslogFacilityCode(String(logFacility).SetZero().Data()) < 0)
        msg += "  Unknown log facility, daemon is used\n";
    if (requestMemory < 1) requestMemory = DEFAULT_REQUEST_MEMORY;
    if (port == 0) {
        msg += "  TCP post is not specified!\n";
        result = 0;
    }
    if (password.Length() == 0) {
        msg += "  Password is not specified!\n";
        result = 0;
    }
    if (zibPath.Length() == 0 || zibPath[1] != '/') {
        msg += "  Full path to the agent is not specified!\n";
        result = 0;
    } else if (!FileExists(zibPath)) {
        msg += "  Invalid path to the agent!\n";
        result = 0;
    }
    return result;
}

void TZIBSettings::PutRight(String& msg) {
    // Active filter: the items of filterList whose mark is '1'.
    activeFilter = "\r\n";
    int itemStart = 1;  // where the next item of filterList begins; past the end: no more
    for (int i = 1; i <= filterMarks.Length(); i++) {
        String item;
        if (itemStart <= filterList.Length()) {
            int end = itemStart;
            while (end <= filterList.Length() && filterList[end] != '\n') end++;
            item = filterList.Copy(itemStart, end - itemStart);
            itemStart = end + 1;
        }
        item.Trim();
        if (item.Length() == 0) {
            msg = "FilterMarks has less items than FilterList";
            break;
        }
        if (filterMarks[i] == '1') {
            activeFilter += item;
            activeFilter += "\r\n";
        }
    }

    // Bare script names are found next to the agent.
    String agentDir = ExtractFilePath(zibPath);
    if (agentDir.Length() > 0) {
        String* scripts[] = {&cpuUsageScript, &procListScript, &procCntScript};
        for (String* s : scripts)
            if (ExtractFilePath(*s).Length() == 0) *s = agentDir + *s;
    }

    const int facility = SyslogFacilityCode(String(logFacility).SetZero().Data());
    logFacilityCode = facility >= 0 ? facility : 3;  // daemon

    // Temporary directory, shared with child processes through TMPDIR.
    String dir(tmpDir);
    dir.SetZero();
    if (dir.Length() == 0 || !DirectoryExists(dir.Data())) {
        const char* env = std::getenv("TMPDIR");
        if (env == nullptr) env = std::getenv("TMP");
        tmpDir = DirectoryExists(env) ? env : ".";
    }
    if (tmpDir.Length() > 1 && tmpDir[tmpDir.Length()] == '/')
        tmpDir.SetLength(tmpDir.Length() - 1);
    tmpDir.SetZero();
    // Writing the environment races with readers in other threads, so it is done only when
    // the directory really changes.
    const char* now = std::getenv("TMPDIR");
    if (now == nullptr || tmpDir != now) setenv("TMPDIR", tmpDir.Data(), 1);
}

int TZIBSettings::SaveOptions_(String& msg) {
    msg = "";
    // Which saved rows a line of the file has carried.
    std::vector<unsigned char> written(static_cast<size_t>(SettingTableSize), 0);
    PutRight(msg);
    if (configFile[0] == '\0') {
        msg = "Configuration file is not specified";
        return 0;
    }
    FILE* in = std::fopen(configFile, "r");
    if (in == nullptr) {
        msg = String("Cannot open configuration file '") + configFile + "'";
        return 0;
    }
    TFile closer(in);
    struct stat st;
    // The file holds the password: the new one is never readable by more than the old one.
    const int known = fstat(fileno(in), &st) == 0;
    mode_t mode = known ? (st.st_mode & 0777) : 0600;

    String newPath = String(configFile) + ".New";
    String oldPath = String(configFile) + ".Old";
    newPath.SetZero();
    oldPath.SetZero();
    unlink(newPath.Data());
    int fd = open(newPath.Data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        msg = String("Cannot create new configuration file '") + newPath + "'";
        return 0;
    }
    if (known) KeepOwner(fd, st, mode);
    fchmod(fd, mode);

    String out, line, key;
    int eqPos = 0;
    while (ReadPiece(in, line)) {
        const TSettingDef* k = nullptr;
        if (SplitLine(line, key, eqPos)) k = FindSettingKey(String(key).SetZero().Data());
        if (k == nullptr || !(k->flags & sfSaved)) {
            out += line;
            continue;
        }
        out += RewriteLine(line, eqPos, *this, *k);
        written[static_cast<size_t>(k - SettingTable)] = 1;
    }
    int readFailed = std::ferror(in);
    if (out.Length() > 0 && out[out.Length()] != '\n') out += "\r\n";
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& k = SettingTable[i];
        if (!(k.flags & sfSaved) || written[static_cast<size_t>(i)]) continue;
        String add = String(k.key) + "=" + KeyValueText(*this, k);
        EndLine(add);
        out += add;
    }

    int ok = !readFailed && WriteAll(fd, out.Data(), static_cast<size_t>(out.Length()));
    if (ok && fsync(fd) != 0) ok = 0;
    if (close(fd) != 0) ok = 0;
    if (!ok) {
        unlink(newPath.Data());
        msg = String("Cannot write new configuration file '") + newPath + "'";
        return 0;
    }
    // The settings file is replaced by one rename, so it exists at every moment.
    KeepOldCopy(configFile, oldPath.Data());
    if (rename(newPath.Data(), configFile) != 0) {
        msg = String("Cannot overwrite configuration file '") + configFile + "'";
        return 0;
    }
    SyncDirectory(String(configFile));
    return 1;
}
