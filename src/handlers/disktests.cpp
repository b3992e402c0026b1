#include "handlers/disktests.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "protocol/ciplib.h"
#include "util/fd.h"
#include "util/fileutils.h"
#include "util/platform.h"

const char* const CountFilesModeName[6] = {"AllFiles",   "OlderThan",   "NewerThan",
                                           "BiggerThan", "SmallerThan", "SubFolders"};

namespace {

// What the walk knows of an entry: its type bits, from the directory when it tells them,
// else from the entry itself. 0 when the entry cannot be examined (skipped).
enum { kDir = 1, kFile = 2, kOther = 4 };

int KindOfMode(mode_t m) {
    if (S_ISLNK(m)) return 0;  // links are never counted nor followed
    if (S_ISDIR(m)) return kDir;
    return S_ISREG(m) ? kFile : kOther;
}

int EntryKind(int fd, const struct dirent* e) {
    switch (PlatformDirEntryType(e)) {
        case 'd': return kDir;
        case 'f': return kFile;
        case 'l': return 0;
        case 'o': return kOther;
        default: break;  // the folder does not tell
    }
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return KindOfMode(st.st_mode);
}

// Names packed one after another, each ending in NUL: the subfolders of one folder, walked
// once the folder is closed.
class TNames {
public:
    void Add(const char* name) { buf_.append(name, std::strlen(name) + 1); }
    // The next name, or null at the end.
    const char* Next() {
        if (pos_ >= buf_.size()) return nullptr;
        const char* n = buf_.data() + pos_;
        pos_ += std::strlen(n) + 1;
        return n;
    }

private:
    std::string buf_;
    size_t pos_ = 0;
};

// ---- folder size ----

struct TSizeLevel {
    String folder;     // ends in '/' unless empty (the working directory); NUL-terminated
    String pattern;    // NUL-terminated
    bool all = false;  // the pattern is "*", which matches every name
    TNames subfolders;
};

// A folder names itself whole; anything else is a folder and a pattern as its last part.
bool SplitSizePath(const String& path, TSizeLevel& level) {
    String folder, pattern;
    if (DirectoryExists(path)) {
        folder = path;
        pattern = "*";
    } else {
        folder = ExtractFilePath(path);
        pattern = ExtractFileName(path);
    }
    if (!CPath(pattern, level.pattern)) return false;
    level.all = pattern == "*";
    if (folder.Length() > 0) folder = IncludeTrailingPathDelimiter(folder);
    return CPath(folder, level.folder);
}

// Adds the sizes of one folder's matching entries to total; false when it cannot be listed.
bool SizeLevel(TSizeLevel& level, int recursive, int64_t& total) {
    TFolder dir;
    if (!dir.Open(level.folder.Length() == 0 ? "" : level.folder.Data())) return false;
    const int fd = dir.Fd();
    // A folder whose entries cannot be examined (readable, not searchable) lists nothing,
    // not even ".", and so counts as a folder that cannot be listed.
    struct stat st;
    bool listed = fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW) == 0;
    while (struct dirent* e = dir.Next()) {
        const char* name = e->d_name;
        int kind = EntryKind(fd, e);
        if (kind == kDir) {
            if (recursive && !IsDotsName(name)) level.subfolders.Add(name);
            continue;
        }
        if (kind == 0 || (!level.all && fnmatch(level.pattern.Data(), name, 0) != 0)) continue;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        kind = KindOfMode(st.st_mode);
        if (kind != 0) listed = true;
        if (kind == kDir) {
            if (recursive && !IsDotsName(name)) level.subfolders.Add(name);
        } else if (kind != 0) {
            total += static_cast<int64_t>(st.st_size);
        }
    }
    return listed;
}

// ---- file count ----

struct TCountQuery {
    String mask;       // NUL-terminated
    bool all = false;  // the mask is "*", which matches every name
    int recursive;
    TCountFilesMode mode;
    int value;
    int64_t nowMin;
};

bool Counts(const TCountQuery& q, const struct stat& st) {
    switch (q.mode) {
        case AllFiles: return true;
        case OlderThan: return sec2min(st.st_mtime) < q.nowMin - q.value;
        case NewerThan: return sec2min(st.st_mtime) > q.nowMin - q.value;
        case BiggerThan: return static_cast<int64_t>(st.st_size) > q.value;
        case SmallerThan: return static_cast<int64_t>(st.st_size) < q.value;
        case SubFolders: return false;
    }
    return false;
}

// A visible folder or regular file the agent may write to: what a search for plain
// folders reports.
bool PlainWritable(int fd, const char* name, int kind) {
    return (kind == kDir || kind == kFile) && !IsHiddenName(name) &&
           faccessat(fd, name, W_OK, 0) == 0;
}

// Counts one folder (ending in '/' unless empty, NUL-terminated). -1 as CountFiles gives it
// for this folder alone; with recursion, the subfolders to walk are left in subfolders.
int CountLevel(const TCountQuery& q, const String& folder, TNames& subfolders) {
    TFolder dir;
    if (!dir.Open(folder.Length() == 0 ? "" : folder.Data())) return -1;
    const int fd = dir.Fd();
    int count = 0;
    bool matched = false, plain = false;
    while (struct dirent* e = dir.Next()) {
        const char* name = e->d_name;
        int kind = -1;  // not looked at yet
        if (q.all || fnmatch(q.mask.Data(), name, 0) == 0) {
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = KindOfMode(st.st_mode);
            else kind = 0;
            if (kind != 0) {
                matched = true;
                if (kind == kDir) {
                    if (q.mode == SubFolders && !IsDotsName(name)) count++;
                } else if (Counts(q, st)) {
                    count++;
                }
            }
        }
        if (!q.recursive) continue;
        if (kind == -1) kind = EntryKind(fd, e);
        bool walk = kind == kDir && !IsDotsName(name);
        if ((walk || !plain) && PlainWritable(fd, name, kind)) {
            plain = true;
            if (walk) subfolders.Add(name);
        }
    }
    if (q.recursive) return plain ? count : -1;
    if (matched) return count;
    // Nothing matched: the folder still answers 0 when it holds a plain entry at all.
    TSearchRec probe;
    return FindFirst(folder, "*", faDirectory, probe) == 0 ? 0 : -1;
}

}  // namespace

int GetUNCDriveInfo(const char* path, double& total, double& free, double& available) {
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    return PlatformFreeSpace(path, total, free, available);
}

double GetFolderSize(String path, int recursive) {
    std::vector<TSizeLevel> stack(1);
    int64_t total = 0;
    if (!SplitSizePath(path, stack[0]) || !SizeLevel(stack[0], recursive, total)) return -1;
    while (!stack.empty()) {
        const char* name = stack.back().subfolders.Next();
        if (name == nullptr) {
            stack.pop_back();
            continue;
        }
        const TSizeLevel& parent = stack.back();
        TSizeLevel child;
        // A subfolder that cannot be listed (or whose path is too long) adds nothing.
        if (SplitSizePath(parent.folder + name + "/" + parent.pattern, child) &&
            SizeLevel(child, recursive, total))
            stack.push_back(std::move(child));
    }
    return static_cast<double>(total);
}

int CountFiles(String folder, const String& mask, int recursive, TCountFilesMode mode, int value) {
    TCountQuery q;
    if (!CPath(mask, q.mask)) return -1;
    q.all = mask == "*";
    q.recursive = recursive;
    q.mode = mode;
    q.value = value;
    q.nowMin = now_min();

    struct TLevel {
        String folder;
        TNames subfolders;
    };
    std::vector<TLevel> stack(1);
    if (folder.Length() > 0) folder = IncludeTrailingPathDelimiter(folder);
    if (!CPath(folder, stack[0].folder)) return -1;
    int top = CountLevel(q, stack[0].folder, stack[0].subfolders);
    if (top < 0 || !recursive) return top;
    int64_t total = top;
    while (!stack.empty()) {
        const char* name = stack.back().subfolders.Next();
        if (name == nullptr) {
            stack.pop_back();
            continue;
        }
        TLevel child;
        child.folder = stack.back().folder + name + "/";
        child.folder.SetZero();
        int n = CountLevel(q, child.folder, child.subfolders);
        if (n < 0) continue;  // adds nothing, and nothing below it is walked
        total += n;
        stack.push_back(std::move(child));
    }
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

int GetFileInfo(const char* path, int64_t& size, time_t& statusChangeTime,
                time_t& modificationTime) {
    if (path == nullptr || path[0] == '\0') return 0;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    size = static_cast<int64_t>(st.st_size);
    statusChangeTime = st.st_ctime;
    modificationTime = st.st_mtime;
    return 1;
}

// ---- checksum ----

namespace {

// Bytes read per call: large enough that system calls cost little next to the checksum.
const size_t CRC_BLOCK = 128 * 1024;

}  // namespace

int GetFileCRC(const char* path, uint32_t* crc, String& error) {
    error = "";
    if (path == nullptr || path[0] == '\0') {
        error = "File is not specified";
        return 0;
    }
    // Without O_NONBLOCK a fifo would hold the session in open() until a writer comes.
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        error = "Cannot open file";
        return 0;
    }
    struct stat st;
    // A device or fifo may never end, so it is no file to checksum. A folder opens but
    // cannot be read, as with any stream.
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        close(fd);
        error = "Cannot open file";
        return 0;
    }
    std::vector<unsigned char> buf(CRC_BLOCK);
    uint32_t reg = 0xFFFFFFFFu;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            error = "Read error";
            return 0;
        }
        reg = UpdateCRC32Fast(reg, buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    if (crc != nullptr) *crc = reg;
    return 1;
}

int64_t now_min() { return sec2min(time(nullptr)); }

int64_t sec2min(time_t seconds) { return static_cast<int64_t>(seconds) / 60; }
