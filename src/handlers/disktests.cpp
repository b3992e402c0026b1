// 64-bit offsets where they are optional, so sizes over 2 GiB are read instead of failing.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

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

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "util/fileutils.h"
#include "util/platform.h"

const char* const CountFilesModeName[6] = {"AllFiles",   "OlderThan",   "NewerThan",
                                           "BiggerThan", "SmallerThan", "SubFolders"};

int CText(const String& s, String& out) {
    if (s.Length() > 0 && std::memchr(s.Data(), 0, static_cast<size_t>(s.Length())) != nullptr)
        return 0;
    out = s;
    out.SetZero();
    return 1;
}

namespace {

bool IsDots(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsHidden(const char* name) { return name[0] == '.' && !IsDots(name); }

// One open folder; closed when the object goes.
class TFolder {
public:
    TFolder() : dir_(nullptr) {}
    ~TFolder() {
        if (dir_ != nullptr) closedir(dir_);
    }
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;

    // folder ends in '/' and is NUL-terminated; "" means the working directory.
    bool Open(const String& folder) {
        dir_ = opendir(folder.Length() == 0 ? "." : folder.Data());
        return dir_ != nullptr;
    }
    struct dirent* Next() { return readdir(dir_); }
    int Fd() const { return dirfd(dir_); }

private:
    DIR* dir_;
};

// What the walk knows of an entry: its type bits, from the directory when it tells them,
// else from the entry itself. 0 when the entry cannot be examined (skipped).
enum { kDir = 1, kFile = 2, kOther = 4 };

int KindOfMode(mode_t m) {
    if (S_ISLNK(m)) return 0;  // links are never counted nor followed
    if (S_ISDIR(m)) return kDir;
    return S_ISREG(m) ? kFile : kOther;
}

int EntryKind(int fd, const struct dirent* e) {
#if defined(DT_DIR) && defined(DT_REG) && defined(DT_LNK) && defined(DT_UNKNOWN)
    switch (e->d_type) {
        case DT_DIR: return kDir;
        case DT_REG: return kFile;
        case DT_LNK: return 0;
        case DT_UNKNOWN: break;
        default: return kOther;
    }
#endif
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
    String folder;   // ends in '/' unless empty (the working directory); NUL-terminated
    String pattern;  // NUL-terminated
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
    if (!CText(pattern, level.pattern)) return false;
    level.all = pattern == "*";
    if (folder.Length() > 0) folder = IncludeTrailingPathDelimiter(folder);
    return CText(folder, level.folder);
}

// Adds the sizes of one folder's matching entries to total; false when it cannot be listed.
bool SizeLevel(TSizeLevel& level, int recursive, int64_t& total) {
    TFolder dir;
    if (!dir.Open(level.folder)) return false;
    const int fd = dir.Fd();
    // A folder whose entries cannot be examined (readable, not searchable) lists nothing,
    // not even ".", and so counts as a folder that cannot be listed.
    struct stat st;
    bool listed = fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW) == 0;
    while (struct dirent* e = dir.Next()) {
        const char* name = e->d_name;
        int kind = EntryKind(fd, e);
        if (kind == kDir) {
            if (recursive && !IsDots(name)) level.subfolders.Add(name);
            continue;
        }
        if (kind == 0 || (!level.all && fnmatch(level.pattern.Data(), name, 0) != 0)) continue;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        kind = KindOfMode(st.st_mode);
        if (kind != 0) listed = true;
        if (kind == kDir) {
            if (recursive && !IsDots(name)) level.subfolders.Add(name);
        } else if (kind != 0) {
            total += static_cast<int64_t>(st.st_size);
        }
    }
    return listed;
}

// ---- file count ----

struct TCountQuery {
    String mask;  // NUL-terminated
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
    return (kind == kDir || kind == kFile) && !IsHidden(name) && faccessat(fd, name, W_OK, 0) == 0;
}

// Counts one folder (ending in '/' unless empty, NUL-terminated). -1 as CountFiles gives it
// for this folder alone; with recursion, the subfolders to walk are left in subfolders.
int CountLevel(const TCountQuery& q, const String& folder, TNames& subfolders) {
    TFolder dir;
    if (!dir.Open(folder)) return -1;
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
                    if (q.mode == SubFolders && !IsDots(name)) count++;
                } else if (Counts(q, st)) {
                    count++;
                }
            }
        }
        if (!q.recursive) continue;
        if (kind == -1) kind = EntryKind(fd, e);
        bool walk = kind == kDir && !IsDots(name);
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
    if (!CText(mask, q.mask)) return -1;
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
    if (!CText(folder, stack[0].folder)) return -1;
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

int GetFileInfo(const char* path, int64_t& size, time_t& statusChangeTime, time_t& modificationTime) {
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

// Slicing by 16: table[k][b] is the register change of byte b followed by k zero bytes.
struct TCRCTables {
    uint32_t t[16][256];
    TCRCTables() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 16; k++)
            for (int i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const TCRCTables& CRCTables() {
    static const TCRCTables tables;  // built once, safely, by the first caller
    return tables;
}

inline uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes read per call: large enough that system calls cost little next to the checksum.
const size_t CRC_BLOCK = 128 * 1024;

uint32_t SlicedCRC(uint32_t crc, const unsigned char* p, size_t n);

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZIB_CRC_FOLDING 1

// Carry-less multiplication folding, where the processor has it: the running 128-bit
// remainder of 64-byte lanes is moved forward by multiplying with x^k mod P (constants in
// the bit-reflected form the register uses, for 64 and 16 bytes ahead). What is left is a
// 16-byte block with the same remainder as everything consumed; the sliced tables finish it.
__attribute__((target("pclmul,sse2"))) inline __m128i load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint32_t FoldedCRC(uint32_t crc, const unsigned char* p, size_t n) {
    const __m128i k64 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k16 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = _mm_xor_si128(fold(x0, k64), load(p));
        x1 = _mm_xor_si128(fold(x1, k64), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, k64), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, k64), load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = _mm_xor_si128(fold(x0, k16), x1);
    x = _mm_xor_si128(fold(x, k16), x2);
    x = _mm_xor_si128(fold(x, k16), x3);
    while (n >= 16) {
        x = _mm_xor_si128(fold(x, k16), load(p));
        p += 16;
        n -= 16;
    }
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    return SlicedCRC(SlicedCRC(0, rest, 16), p, n);
}

bool HasFolding() {
    static const bool has = PlatformCpuHasCarrylessMultiply() == 1;
    return has;
}
#endif

uint32_t SlicedCRC(uint32_t crc, const unsigned char* p, size_t n) {
    const uint32_t(*t)[256] = CRCTables().t;
    while (n >= 16) {
        uint32_t a = Le32(p) ^ crc, b = Le32(p + 4), c = Le32(p + 8), d = Le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

uint32_t UpdateCRC32Fast(uint32_t crc, const unsigned char* p, size_t n) {
#ifdef ZIB_CRC_FOLDING
    if (n >= 256 && HasFolding()) return FoldedCRC(crc, p, n);
#endif
    return SlicedCRC(crc, p, n);
}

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
