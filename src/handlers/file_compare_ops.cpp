#include "handlers/file_compare_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fd.h"
#include "util/fileutils.h"

namespace {

// ASCII letters to lower case, every other byte to itself.
struct TFoldTable {
    unsigned char t[256];
    constexpr TFoldTable() : t() {
        for (int c = 0; c < 256; c++) t[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
};
constexpr TFoldTable kFold;

bool IsWordByte(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One open regular file, closed when the object goes.
class TReadFile {
public:
    // 1 when path names a regular file that is now open for reading. Opened without waiting
    // and checked after opening, so that a path swapped for a pipe or a device after the
    // caller's check can neither block the session nor feed it endless bytes.
    int Open(const char* path) {
        if (path == nullptr || *path == '\0') return 0;
        fd_.Reset(OpenFd(path, O_RDONLY | O_NONBLOCK));
        if (!fd_.Valid()) return 0;
        struct stat st;
        if (fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        size = (int64_t)st.st_size;
        return 1;
    }
    // Bytes read into p (up to n, fewer only at the end of the file), or -1 on a read error.
    ptrdiff_t ReadFull(unsigned char* p, size_t n) { return ::ReadFull(fd_.Get(), p, n); }
    // One read of up to n bytes: 0 at the end of the file, -1 on a read error.
    ptrdiff_t ReadSome(unsigned char* p, size_t n) { return ::ReadSome(fd_.Get(), p, n); }

    int64_t size = 0;  // at opening

private:
    TFd fd_;
};

// A heap buffer that a failed allocation reports instead of ending the process.
class TBuffer {
public:
    explicit TBuffer(size_t n) : p(static_cast<unsigned char*>(std::malloc(n ? n : 1))) {}
    ~TBuffer() { std::free(p); }
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;
    unsigned char* Data() const { return p; }

private:
    unsigned char* p;
};

// Start and period of the greatest suffix of x under the byte order (greater = 0) or under
// the reversed order (greater = 1).
size_t MaximalSuffix(const unsigned char* x, size_t m, int reversed, size_t& period) {
    size_t start = 0, j = 1, k = 0;
    period = 1;
    while (j + k < m) {
        unsigned char a = x[j + k], b = x[start + k];
        if (reversed ? a > b : a < b) {
            j += k + 1;
            k = 0;
            period = j - start;
        } else if (a == b) {
            if (k + 1 == period) {
                j += period;
                k = 0;
            } else {
                k++;
            }
        } else {
            start = j;
            j = start + 1;
            k = 0;
            period = 1;
        }
    }
    return start;
}

}  // namespace

// ---- TByteSearch -----------------------------------------------------------------------------

namespace {

const uint64_t kOnes = 0x0101010101010101ULL;
const uint64_t kHigh = 0x8080808080808080ULL;

// Nonzero when some byte of v is 0. Its bits may also mark bytes above a 0 byte, which only
// adds candidates that the byte test then rejects.
inline uint64_t SomeZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

inline uint64_t Word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

TByteSearch::TByteSearch(const unsigned char* needle, size_t length, int foldCase)
    : x(needle),
      m(length),
      fold(foldCase != 0),
      ell(0),
      period(1),
      periodic(0),
      firstWord(0),
      lastWord(0),
      firstCase(0),
      lastCase(0) {
    if (m == 0) return;
    size_t p1, p2;
    size_t s1 = MaximalSuffix(x, m, 0, p1);
    size_t s2 = MaximalSuffix(x, m, 1, p2);
    if (s1 >= s2) {
        ell = s1;
        period = p1;
    } else {
        ell = s2;
        period = p2;
    }
    if (ell + period <= m && std::memcmp(x, x + period, ell) == 0) {
        periodic = 1;
    } else {
        periodic = 0;
        period = (ell > m - ell ? ell : m - ell) + 1;
    }
    firstWord = kOnes * x[0];
    lastWord = kOnes * x[m - 1];
    // With the case bit set, a capital compares equal to its small letter. Some other bytes
    // do too ('@' and '`'); the byte test after the word test weeds them out.
    if (fold && x[0] >= 'a' && x[0] <= 'z') firstCase = kOnes * 0x20;
    if (fold && x[m - 1] >= 'a' && x[m - 1] <= 'z') lastCase = kOnes * 0x20;
}

// The first alignment j' >= j (j' <= last) whose first and last bytes match the string's, or
// last + 1 when there is none.
template <bool Fold>
size_t TByteSearch::Candidate(const unsigned char* y, size_t last, size_t j) const {
    const unsigned char* tail = y + m - 1;
    // A byte of the word is 0 where both the first and the last byte match.
    auto differ = [&](size_t at) {
        return ((Word(y + at) | firstCase) ^ firstWord) | ((Word(tail + at) | lastCase) ^ lastWord);
    };
    for (;;) {
        while (j + 16 <= last + 1) {
            if (SomeZeroByte(differ(j)) | SomeZeroByte(differ(j + 8))) break;
            j += 16;
        }
        size_t stop = j + 16 <= last + 1 ? j + 16 : last + 1;
        for (; j < stop; j++) {
            if ((Fold ? kFold.t[y[j]] : y[j]) == x[0] &&
                (Fold ? kFold.t[tail[j]] : tail[j]) == x[m - 1])
                return j;
        }
        if (j > last) return j;
    }
}

template <bool Fold>
ptrdiff_t TByteSearch::Scan(const unsigned char* y, size_t n, Cursor& c) const {
    size_t j = c.pos, mem = c.memory;
    while (j + m <= n) {
        if (mem == 0) {
            // The matched prefix of a periodic string is only kept across whole-period moves;
            // a filtered move starts afresh, which keeps the scan linear.
            j = Candidate<Fold>(y, n - m, j);
            if (j + m > n) break;
        }
        size_t i = ell > mem ? ell : mem;
        while (i < m && x[i] == (Fold ? kFold.t[y[i + j]] : y[i + j])) i++;
        if (i < m) {
            j += i - ell + 1;
            mem = 0;
            continue;
        }
        size_t low = periodic ? mem : 0;
        i = ell;
        while (i > low && x[i - 1] == (Fold ? kFold.t[y[i - 1 + j]] : y[i - 1 + j])) i--;
        size_t found = j;
        j += period;
        mem = periodic ? m - period : 0;
        if (i <= low) {
            c.pos = j;
            c.memory = mem;
            return (ptrdiff_t)found;
        }
    }
    c.pos = j;
    c.memory = mem;
    return -1;
}

ptrdiff_t TByteSearch::Next(const unsigned char* hay, size_t n, Cursor& c) const {
    if (m == 0) return -1;
    return fold ? Scan<true>(hay, n, c) : Scan<false>(hay, n, c);
}

// ---- the file functions ----------------------------------------------------------------------

int CompareFiles(const char* path1, const char* path2) {
    TReadFile f1, f2;
    if (!f1.Open(path1) || !f2.Open(path2)) return -1;
    TBuffer b1(COMPARE_BLOCK), b2(COMPARE_BLOCK);
    if (!b1.Data() || !b2.Data()) return -1;
    for (;;) {
        // Whole blocks from both, so that the two stay aligned whatever a read returns.
        ptrdiff_t n1 = f1.ReadFull(b1.Data(), COMPARE_BLOCK);
        ptrdiff_t n2 = f2.ReadFull(b2.Data(), COMPARE_BLOCK);
        if (n1 < 0 || n2 < 0) return -1;
        size_t n = (size_t)(n1 < n2 ? n1 : n2);
        if (n > 0 && std::memcmp(b1.Data(), b2.Data(), n) != 0) return 0;
        if (n1 < COMPARE_BLOCK || n2 < COMPARE_BLOCK) return 1;
    }
}

double FindFileInFile(const char* searchedPath, const char* contentPath) {
    if (contentPath == nullptr || *contentPath == '\0') return -1;
    if (FileSize(contentPath) == 0) return 1;
    TReadFile f;
    if (!f.Open(contentPath) || f.size > MAX_CONTAINED_FILE_SIZE) return -1;
    // The content as it was when opened: bytes appended since then are not looked for.
    String content;
    if (!content.TryReserve((int)f.size)) return SEARCH_NO_MEMORY;
    content.SetLength((int)f.size);
    ptrdiff_t n = f.ReadFull(reinterpret_cast<unsigned char*>(content.Data()), (size_t)f.size);
    if (n < 0) return -1;
    if (n == 0) return 1;
    content.SetLength((int)n);  // shorter when the file shrank meanwhile
    return FindStrInFile(searchedPath, content, 1, 0);
}

double FindStrInFile(const char* path, String& text, int caseSensitive, int wholeWord) {
    return FindStrInFileBlocks(path, text, caseSensitive, wholeWord, SEARCH_BLOCK);
}

double FindStrInFileBlocks(const char* path, String& text, int caseSensitive, int wholeWord,
                           int blockSize) {
    if (text.Length() == 0 || blockSize < 1) return -1;
    TReadFile f;
    if (!f.Open(path)) return -1;
    const size_t m = (size_t)text.Length();
    if (f.size < (int64_t)m) return 0;
    if (!caseSensitive) text.LowerCase();

    // The window holds the last m bytes of the previous read (an occurrence may straddle
    // two reads) and one read; small files get a window of their own size.
    // A long string gets reads as long as itself, so that the carried bytes moved to the
    // front of the window add at most as much copying as the reads themselves.
    size_t block = (size_t)blockSize;
    if (blockSize == SEARCH_BLOCK && block < m) block = m;
    if (f.size + 1 < (int64_t)block) block = (size_t)f.size + 1;
    TBuffer window(m + block);
    unsigned char* w = window.Data();
    if (!w) return SEARCH_NO_MEMORY;
    const TByteSearch search(reinterpret_cast<const unsigned char*>(text.Data()), m,
                             !caseSensitive);

    int before = -1;   // the file's byte in front of w[0]; -1 at the start of the file
    size_t carry = 0;  // bytes kept at the start of w
    int64_t base = 0;  // file offset of w[0]
    for (;;) {
        ptrdiff_t got = f.ReadSome(w + carry, m + block - carry);
        if (got < 0) return -1;
        const bool atEnd = got == 0;
        const size_t len = carry + (size_t)got;
        TByteSearch::Cursor cur;
        ptrdiff_t p;
        while ((p = search.Next(w, len, cur)) >= 0) {
            if (!wholeWord) return (double)(base + p + 1);
            size_t end = (size_t)p + m;
            // Its right neighbour is not read yet: the occurrence is kept in the carried
            // bytes and judged in the next window, with the true byte after it.
            if (end == len && !atEnd) break;
            int left = p > 0 ? w[p - 1] : before;
            int right = end < len ? w[end] : -1;
            if (!IsWordByte(left) && !IsWordByte(right)) return (double)(base + p + 1);
        }
        if (atEnd) return 0;
        size_t keep = len < m ? len : m;
        if (len > keep) before = w[len - keep - 1];
        std::memmove(w, w + len - keep, keep);
        base += (int64_t)(len - keep);
        carry = keep;
    }
}
