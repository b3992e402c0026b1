#include "util/fileutils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/lock.h"

bool CPath(const String& s, String& out) {
    if (s.Length() > 0 && std::memchr(s.Data(), 0, static_cast<size_t>(s.Length())) != nullptr)
        return false;
    out = s;
    out.SetZero();
    return true;
}

namespace {

bool StatPath(const char* path, struct stat& st) { return path != nullptr && stat(path, &st) == 0; }

pthread_mutex_t fidmutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t fidnum = 0;  // guarded by fidmutex

}  // namespace

// ---------------------------------------------------------------------------------------
// TSearchRec

bool IsDotsName(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsHiddenName(const char* name) { return name[0] == '.' && !IsDotsName(name); }

TSearchRec::TSearchRec()
    : Time(0),
      ChangeTime(0),
      Size(0),
      Attr(0),
      Mode(0),
      FindHandle(nullptr),
      ExcludeAttr(0),
      AllNames(false) {
    std::memset(Name, 0, sizeof(Name));
}

TSearchRec::~TSearchRec() { FindClose(*this); }

void TSearchRec::CopyEntry(const TSearchRec& r) {
    Time = r.Time;
    ChangeTime = r.ChangeTime;
    AllNames = r.AllNames;
    Size = r.Size;
    Attr = r.Attr;
    std::memcpy(Name, r.Name, sizeof(Name));
    Mode = r.Mode;
    ExcludeAttr = r.ExcludeAttr;
    Folder = r.Folder;
    Pattern = r.Pattern;
}

TSearchRec::TSearchRec(const TSearchRec& r) : FindHandle(nullptr) { CopyEntry(r); }

TSearchRec::TSearchRec(TSearchRec&& r) noexcept
    : Time(r.Time),
      ChangeTime(r.ChangeTime),
      Size(r.Size),
      Attr(r.Attr),
      Mode(r.Mode),
      FindHandle(r.FindHandle),
      ExcludeAttr(r.ExcludeAttr),
      AllNames(r.AllNames),
      Folder(static_cast<String&&>(r.Folder)),
      Pattern(static_cast<String&&>(r.Pattern)) {
    std::memcpy(Name, r.Name, sizeof(Name));
    r.FindHandle = nullptr;
}

TSearchRec& TSearchRec::operator=(const TSearchRec& r) {
    if (this != &r) {
        FindClose(*this);
        CopyEntry(r);
    }
    return *this;
}

TSearchRec& TSearchRec::operator=(TSearchRec&& r) noexcept {
    if (this != &r) {
        FindClose(*this);
        Time = r.Time;
        ChangeTime = r.ChangeTime;
        AllNames = r.AllNames;
        Size = r.Size;
        Attr = r.Attr;
        std::memcpy(Name, r.Name, sizeof(Name));
        Mode = r.Mode;
        ExcludeAttr = r.ExcludeAttr;
        Folder = static_cast<String&&>(r.Folder);
        Pattern = static_cast<String&&>(r.Pattern);
        FindHandle = r.FindHandle;
        r.FindHandle = nullptr;
    }
    return *this;
}

// ---------------------------------------------------------------------------------------
// Directory search

int FindFirst(const String& folder, const String& pattern, int attributes, TSearchRec& rec) {
    FindClose(rec);  // a record reused for a new search must not keep the old stream
    rec.ExcludeAttr = ~(attributes & faAnyFile);
    if (!CPath(pattern, rec.Pattern)) return EINVAL;
    rec.AllNames = pattern == "*";
    String dir;
    if (!CPath(folder, dir)) return EINVAL;
    rec.Folder = dir.Length() == 0 ? String("./") : IncludeTrailingPathDelimiter(dir);
    rec.Folder.SetZero();

    errno = 0;
    DIR* d = opendir(rec.Folder.Data());
    if (d == nullptr) return errno != 0 ? errno : EIO;
    rec.FindHandle = d;
    int r = FindNext(rec);
    if (r != 0) FindClose(rec);
    return r;
}

int FindNext(TSearchRec& rec) {
    if (rec.FindHandle == nullptr) return -1;
    for (;;) {
        // readdir rather than the deprecated readdir_r: the stream is private to this
        // record and one record is used by one thread, so concurrent searches never share
        // the buffer readdir returns.
        struct dirent* e = readdir(rec.FindHandle);
        if (e == nullptr) return -1;  // end of the folder or a read error
        const char* name = e->d_name;
        if (!rec.AllNames && fnmatch(rec.Pattern.Data(), name, 0) != 0) continue;

        // Examined relative to the open folder: no path is built, so a deep folder is listed
        // as well as a shallow one and a renamed parent cannot swap the entries' folder.
        const int fd = dirfd(rec.FindHandle);
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished: not reported

        int attr = 0;
        if (S_ISDIR(st.st_mode)) {
            attr = faDirectory;
        } else if (S_ISLNK(st.st_mode)) {
            // Never reported (faSymLink lies outside every request), so never examined further.
            continue;
        } else if (!S_ISREG(st.st_mode)) {
            attr = faSysFile;
        }
        if (IsHiddenName(name)) attr |= faHidden;
        if ((attr & rec.ExcludeAttr) != 0) continue;
        if (faccessat(fd, name, W_OK, 0) != 0) {
            attr |= faReadOnly;
            if ((attr & rec.ExcludeAttr) != 0) continue;
        }

        rec.Size = static_cast<int64_t>(st.st_size);
        rec.ChangeTime = st.st_ctime;
        rec.Attr = attr;
        rec.Mode = st.st_mode;
        size_t n = std::strlen(name);
        if (n > sizeof(rec.Name) - 1) n = sizeof(rec.Name) - 1;
        std::memcpy(rec.Name, name, n);
        rec.Name[n] = '\0';
        rec.Time = st.st_mtime;
        return 0;
    }
}

void FindClose(TSearchRec& rec) {
    if (rec.FindHandle != nullptr) {
        closedir(rec.FindHandle);
        rec.FindHandle = nullptr;
    }
}

String GetFirstMatchedFile(const String& pathAndPattern) {
    String folder = ExtractFilePath(pathAndPattern);
    String pattern = pathAndPattern.Copy(folder.Length() + 1, pathAndPattern.Length());
    TSearchRec rec;
    // Every attribute except the directory bit: folders and links are never the answer.
    if (FindFirst(folder, pattern, faAnyFile & ~faDirectory, rec) != 0) return String();
    String result = folder + rec.Name;
    FindClose(rec);
    return result;
}

// ---------------------------------------------------------------------------------------
// Paths

String IncludeTrailingPathDelimiter(const String& s) {
    if (s.Length() > 0 && s[s.Length()] == '/') return s;
    return s + '/';
}

String ExcludeTrailingPathDelimiter(const String& s) {
    if (s.Length() > 0 && s[s.Length()] == '/') return s.Copy(1, s.Length() - 1);
    return s;
}

int LastDelimiter(const char* delimiters, const String& s) {
    if (delimiters == nullptr) return 0;
    for (int i = s.Length(); i >= 1; --i) {
        char c = s[i];
        if (c != '\0' && std::strchr(delimiters, c) != nullptr) return i;
    }
    return 0;
}

bool IsPathDelimiter(const String& s, int i) { return i >= 1 && i <= s.Length() && s[i] == '/'; }

String ExtractFilePath(const String& s) {
    int p = LastDelimiter("/", s);
    return p > 0 ? s.Copy(1, p) : String();
}

String ExtractFileName(const String& s) { return s.Copy(LastDelimiter("/", s) + 1, 4095); }

// ---------------------------------------------------------------------------------------
// File queries

bool FileExists(const char* path) {
    struct stat st;
    return StatPath(path, st) && S_ISREG(st.st_mode);
}

bool FileExists(const String& path) {
    String p;
    return CPath(path, p) && FileExists(p.Data());
}

bool DirectoryExists(const char* path) {
    struct stat st;
    return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool DirectoryExists(const String& path) {
    String p;
    return CPath(path, p) && DirectoryExists(p.Data());
}

int64_t FileSize(const char* path) {
    struct stat st;
    return StatPath(path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t FileSize(const String& path) {
    String p;
    return CPath(path, p) ? FileSize(p.Data()) : -1;
}

time_t FileAge(const char* path) {
    struct stat st;
    return StatPath(path, st) ? st.st_mtime : static_cast<time_t>(-1);
}

time_t FileAge(const String& path) {
    String p;
    return CPath(path, p) ? FileAge(p.Data()) : static_cast<time_t>(-1);
}

bool DeleteFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool DeleteFile(const String& path) {
    String p;
    return CPath(path, p) && DeleteFile(p.Data());
}

String GetCurrentDir() {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr) return String();
    return String(buf);
}

// ---------------------------------------------------------------------------------------
// Character helpers: every byte is a character of its own.

bool isLeadByte(char) { return false; }

int StrCharLength(const char*) { return 1; }

int ByteType(const String&, int) { return mbSingleByte; }

// ---------------------------------------------------------------------------------------
// Temporary names

namespace {

// A candidate is free only when nothing at all has its name: a folder cannot be created
// as a file, and a planted symbolic link must not redirect the caller's writes.
bool NameTaken(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0) return true;
    return errno != ENOENT;
}

}  // namespace

// The named form uses neither the heap nor a lock, so a freshly forked child of the
// threaded agent can call it safely.
int gettempfilename(char* dst, int size, const char* name) {
    if (dst == nullptr || size < 16) return 0;
    dst[0] = '\0';

    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr) dir = std::getenv("TMP");
    size_t dirLen = dir != nullptr ? std::strlen(dir) : 0;
    size_t prefixLen = dir != nullptr ? dirLen + 1 : 2;  // dir + '/', or "./"
    size_t room = static_cast<size_t>(size);
    if (prefixLen > room - 16) return 0;
    if (dir != nullptr) {
        std::memcpy(dst, dir, dirLen);
        dst[dirLen] = '/';
    } else {
        dst[0] = '.';
        dst[1] = '/';
    }
    dst[prefixLen] = '\0';

    if (name != nullptr) {
        // A cut name could coincide with another request's file, so it must fit whole.
        size_t nameLen = std::strlen(name);
        if (nameLen > room - 1 - prefixLen) {
            dst[0] = '\0';
            return 0;
        }
        std::memcpy(dst + prefixLen, name, nameLen + 1);
        return 1;
    }

    long id = GetUniqueThreadID();
    char* tail = dst + prefixLen;
    size_t tailRoom = room - prefixLen;
    for (int n = 0; n < 1999; ++n) {
        int k = std::snprintf(tail, tailRoom, "tmp-%ld-%d", id, n);
        if (k < 0 || static_cast<size_t>(k) >= tailRoom) break;
        if (!NameTaken(dst)) return 1;
    }
    dst[0] = '\0';
    return 0;
}

long GetUniqueThreadID() {
    uint32_t n;
    {
        TMutexLock lock(fidmutex);
        n = ++fidnum;
    }
    uint32_t v = (static_cast<uint32_t>(getpid()) << 16) + n;
    // The 32-bit pattern read as a signed number, without relying on an out-of-range cast.
    int32_t r = v <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(v)
                                                      : -static_cast<int32_t>(~v) - 1;
    return r;
}

namespace {

// The process id that name carries after prefix, when the rest fits; else 0.
long PidIn(const char* name, const char* prefix, int (*restOk)(const char* rest)) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return 0;
    const char* p = name + n;
    if (*p < '1' || *p > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (errno != 0 || pid <= 0 || pid > INT_MAX || !restOk(end)) return 0;
    return pid;
}

int ProcessGone(long pid) {
    if (pid == static_cast<long>(getpid())) return 1;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A folder's files (not its subfolders) and the folder itself.
int RemoveFolder(const char* path) {
    DIR* d = opendir(path);
    if (d != nullptr) {
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            String f = IncludeTrailingPathDelimiter(String(path)) + e->d_name;
            unlink(f.SetZero().Data());
        }
        closedir(d);
    }
    return rmdir(path) == 0;
}

}  // namespace

int RemoveLeftoversOfGoneProcesses(const String& dir, const char* prefix,
                                   int (*restOk)(const char* rest), unsigned type,
                                   const String& keep, void (*done)(const char* path, long pid)) {
    String d(dir.Length() > 0 ? dir : String("."));
    d.SetZero();
    String k(keep);
    k.SetZero();
    DIR* folder = opendir(d.Data());
    if (folder == nullptr) return 0;
    int removed = 0;
    while (struct dirent* e = readdir(folder)) {
        const long pid = PidIn(e->d_name, prefix, restOk);
        if (pid == 0) continue;
        String path = IncludeTrailingPathDelimiter(d) + e->d_name;
        path.SetZero();
        if (path == k) continue;
        struct stat st;
        if (lstat(path.Data(), &st) != 0 || (st.st_mode & S_IFMT) != type ||
            st.st_uid != geteuid() || !ProcessGone(pid))
            continue;
        const int gone = type == S_IFDIR ? RemoveFolder(path.Data()) : unlink(path.Data()) == 0;
        if (!gone) continue;
        removed++;
        if (done != nullptr) done(path.Data(), pid);
    }
    closedir(folder);
    return removed;
}
