// The text-log scanners.
#include "handlers/textlog_scan.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/fd.h"
#include "util/fileutils.h"

namespace {

// Bytes read per refill; a line longer than this is matched in pieces.
const size_t kBlockBytes = 256 * 1024;
const int kOpenAttempts = 3;

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// First CR or LF in p[from..n), or n.
size_t FindBreak(const char* p, size_t from, size_t n) {
    if (from >= n) return n;
    const void* lf = std::memchr(p + from, '\n', n - from);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
    const void* cr = std::memchr(p + from, '\r', end - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - p) : end;
}

int OpenForReading(const char* path) {
    for (int attempt = 1;; attempt++) {
        // Non-blocking, so that a pipe put in the file's place cannot hold the session.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || attempt == kOpenAttempts) return fd;
        sleep(1);
    }
}

// The reading side of one scan: a block of the file, its lower-case copy when a matcher
// wants one, and the line bookkeeping.
class TLogReader {
public:
    TLogReader(int fd, int64_t start, TLineMatcher& first, TLineMatcher* second, int scanAll)
        : fd_(fd),
          first_(first),
          second_(second),
          scanAll_(scanAll),
          raw_(kBlockBytes),
          base_(start),
          readEnd_(start),
          lineRegion_(start) {
        if (!first.CaseSensitive() || (second && !second->CaseSensitive()))
            low_.resize(kBlockBytes);
    }

    // Runs the scan; returns the match value (0: none) and whether it stopped at a match.
    double Run(int& filterKind, String& matchedLine, double& fileSize, bool& stopped);
    int64_t Position() const { return lineRegion_; }
    int64_t ReadEnd() const { return readEnd_; }

private:
    const char* View(const TLineMatcher& m) const {
        return m.CaseSensitive() ? raw_.data() : low_.data();
    }
    bool Refill();
    long Candidate(size_t from);
    int64_t TestLine(size_t s, size_t e, int& kind);
    bool LongLine(double& value, int& filterKind, String& matchedLine, double& fileSize,
                  bool& stopped);
    void Matched(double value, int kind, const char* line, size_t n, int& filterKind,
                 String& matchedLine, double& fileSize, double& result);

    int fd_;
    TLineMatcher& first_;
    TLineMatcher* second_;
    int scanAll_;
    std::vector<char> raw_;
    std::vector<char> low_;
    int64_t base_;        // file offset of raw_[0]
    int64_t readEnd_;     // file offset just after the last byte read
    int64_t lineRegion_;  // where the current line's length starts: the resume position
    size_t len_ = 0;
    size_t cur_ = 0;  // raw_[0..cur_) is consumed
};

// Moves the unconsumed bytes to the front and reads more; false at the end of the file or
// on a read error, which ends the scan the same way.
bool TLogReader::Refill() {
    if (cur_ > 0) {
        std::memmove(raw_.data(), raw_.data() + cur_, len_ - cur_);
        if (!low_.empty()) std::memmove(low_.data(), low_.data() + cur_, len_ - cur_);
        base_ += static_cast<int64_t>(cur_);
        len_ -= cur_;
        cur_ = 0;
    }
    ssize_t got;
    do {
        got = read(fd_, raw_.data() + len_, raw_.size() - len_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    size_t n = static_cast<size_t>(got);
    if (!low_.empty()) LowerCopy(low_.data() + len_, raw_.data() + len_, n);
    len_ += n;
    readEnd_ += got;
    first_.BeginBlock();
    if (second_) second_->BeginBlock();
    return true;
}

long TLogReader::Candidate(size_t from) {
    long c = first_.NextCandidate(View(first_), len_, from);
    if (second_) {
        long d = second_->NextCandidate(View(*second_), len_, from);
        if (d >= 0 && (c < 0 || d < c)) c = d;
    }
    return c;
}

// The line test: the first matcher, then the second; kind says which matched.
int64_t TLogReader::TestLine(size_t s, size_t e, int& kind) {
    int64_t v = first_.MatchLine(View(first_) + s, e - s);
    if (v > 0) {
        kind = 1;
        return v;
    }
    if (second_) {
        v = second_->MatchLine(View(*second_) + s, e - s);
        if (v > 0) kind = 0;
    }
    return v;
}

void TLogReader::Matched(double value, int kind, const char* line, size_t n, int& filterKind,
                         String& matchedLine, double& fileSize, double& result) {
    result = value;
    filterKind = kind;
    matchedLine.CopyData(line, static_cast<int>(n < TEXTLOG_SHOWN_BYTES ? n : TEXTLOG_SHOWN_BYTES));
    struct stat st;
    if (fstat(fd_, &st) == 0) fileSize = static_cast<double>(st.st_size);
}

double TLogReader::Run(int& filterKind, String& matchedLine, double& fileSize, bool& stopped) {
    double result = 0;
    stopped = false;
    if (!Refill()) return 0;
    for (;;) {
        for (;;) {
            // Break bytes ahead of a line are skipped; they count towards its length.
            while (cur_ < len_ && IsBreak(raw_[cur_])) cur_++;
            if (cur_ >= len_) break;
            if (cur_ == 0 && len_ == raw_.size() && FindBreak(raw_.data(), 0, len_) >= len_) break;
            long c = Candidate(cur_);
            if (c < 0) {
                // No line left in the block can match: pass over the complete ones.
                if (FindBreak(raw_.data(), cur_, len_) >= len_) break;
                size_t t = len_;
                while (t > cur_ && !IsBreak(raw_[t - 1])) t--;
                if (t == cur_) break;
                size_t b = t - 1;
                while (b > cur_ && IsBreak(raw_[b - 1])) b--;
                lineRegion_ = base_ + static_cast<int64_t>(b) + 1;
                cur_ = b + 1;
                continue;
            }
            size_t at = static_cast<size_t>(c);
            size_t s = at;
            while (s > cur_ && !IsBreak(raw_[s - 1])) s--;
            if (s > cur_) {
                // Lines passed over end at the first break before this line.
                size_t b = s - 1;
                while (b > cur_ && IsBreak(raw_[b - 1])) b--;
                lineRegion_ = base_ + static_cast<int64_t>(b) + 1;
            }
            size_t e = FindBreak(raw_.data(), at, len_);
            if (e >= len_) {
                cur_ = s;  // the line is not complete yet
                break;
            }
            int kind = 0;
            int64_t v = TestLine(s, e, kind);
            int64_t region = lineRegion_;
            lineRegion_ = base_ + static_cast<int64_t>(e) + 1;
            cur_ = e + 1;
            if (v > 0) {
                Matched(static_cast<double>(region) + static_cast<double>(v), kind, raw_.data() + s,
                        e - s, filterKind, matchedLine, fileSize, result);
                if (!scanAll_) {
                    stopped = true;
                    return result;
                }
            }
        }
        if (cur_ == 0 && len_ == raw_.size()) {
            if (!LongLine(result, filterKind, matchedLine, fileSize, stopped) || stopped)
                return result;
            continue;
        }
        if (!Refill()) return result;
    }
}

// The buffer holds nothing but the start of one line: match it in pieces, keeping only its
// first bytes for the reply. false when the file ends before the line does.
bool TLogReader::LongLine(double& result, int& filterKind, String& matchedLine, double& fileSize,
                          bool& stopped) {
    first_.BeginLong();
    if (second_) second_->BeginLong();
    String shown;
    shown.CopyData(raw_.data(), TEXTLOG_SHOWN_BYTES);
    for (;;) {
        size_t e = FindBreak(raw_.data(), cur_, len_);
        first_.FeedLong(View(first_) + cur_, e - cur_);
        if (second_) second_->FeedLong(View(*second_) + cur_, e - cur_);
        if (e < len_) {
            int kind = 1;
            int64_t v = first_.FinishLong();
            if (v <= 0 && second_) {
                v = second_->FinishLong();
                kind = 0;
            }
            int64_t region = lineRegion_;
            lineRegion_ = base_ + static_cast<int64_t>(e) + 1;
            cur_ = e + 1;
            if (v > 0) {
                Matched(static_cast<double>(region) + static_cast<double>(v), kind, shown.Data(),
                        static_cast<size_t>(shown.Length()), filterKind, matchedLine, fileSize,
                        result);
                if (!scanAll_) stopped = true;
            }
            first_.BeginBlock();
            if (second_) second_->BeginBlock();
            return true;
        }
        cur_ = len_;
        if (!Refill()) return false;
    }
}

}  // namespace

TScanFilters::TScanFilters(const TTextLogFilter& first, const TTextLogFilter* second)
    : useSecond_(second != nullptr) {
    String ignored;
    first_.Compile(first.Text, first.IsExpression, first.CaseSensitive, first.WholeWord, ignored);
    if (second)
        second_.Compile(second->Text, second->IsExpression, second->CaseSensitive,
                        second->WholeWord, ignored);
}

double ScanTextLog(const char* path, TScanState& state, TScanFilters& filters, int scanAll,
                   String& matchedLine, String& error) {
    state.fileSize = static_cast<double>(FileSize(path));
    matchedLine = "";
    state.filterKind = 0;
    if (!FileExists(path)) {
        error = "File \"";
        error += ExtractFileName(String(path));
        error += "\" not found";
        return -1;
    }
    error = "";
    double age = static_cast<double>(FileAge(path));
    if (state.lastSize != 0 && state.lastSize == state.fileSize && state.lastTime != 0 &&
        state.lastTime == age)
        return 0;

    TFd fd(OpenForReading(path));
    if (fd.Get() < 0) {
        error = "Cannot open file";
        return -1;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "File \"";
        error += ExtractFileName(String(path));
        error += "\" not found";
        return -1;
    }
    if (state.lastSize == 0) {
        // First contact: what the file holds already is not news.
        state.position = state.fileSize - 1;
        state.lastSize = static_cast<double>(st.st_size);
        state.lastTime = static_cast<double>(st.st_mtime);
        return 0;
    }
    if (state.position > state.fileSize) state.position = 0;
    // Offsets are 64-bit; a position outside that range cannot be a place in the file.
    if (!(state.position >= 0) || state.position >= 9.2e18 ||
        lseek(fd.Get(), static_cast<off_t>(state.position), SEEK_SET) == static_cast<off_t>(-1)) {
        error = "fseek error";
        return -1;
    }
    TLogReader reader(fd.Get(), static_cast<int64_t>(state.position), filters.First(),
                      filters.Second(), scanAll);
    bool stopped = false;
    double value = reader.Run(state.filterKind, matchedLine, state.fileSize, stopped);
    state.position = static_cast<double>(reader.Position());
    if (!stopped) {
        // Record the size as far as it was read, not as it is now: lines written after the
        // read reached the end make the sizes differ, so the next check reads them.
        state.lastSize = static_cast<double>(reader.ReadEnd());
        if (fstat(fd.Get(), &st) == 0) state.lastTime = static_cast<double>(st.st_mtime);
    }
    return value;
}

namespace {

// A scan with the state given field by field, as the scanners' callers hold it.
double ScanFields(const char* path, TScanFilters& filters, double& position, double& lastSize,
                  double& lastTime, int scanAll, int& filterKind, String& matchedLine,
                  String& error, double& fileSize) {
    TScanState state;
    state.position = position;
    state.lastSize = lastSize;
    state.lastTime = lastTime;
    const double value = ScanTextLog(path, state, filters, scanAll, matchedLine, error);
    position = state.position;
    lastSize = state.lastSize;
    lastTime = state.lastTime;
    fileSize = state.fileSize;
    filterKind = state.filterKind;
    return value;
}

}  // namespace

double CheckFileForExpression(const char* path, const String& expression, double& position,
                              double& lastSize, double& lastTime, int useExpression, int scanAll,
                              int caseSensitive, int wholeWord, String& matchedLine, String& error,
                              double& fileSize) {
    TTextLogFilter filter;
    filter.Text = expression;
    filter.IsExpression = useExpression;
    filter.CaseSensitive = caseSensitive;
    filter.WholeWord = wholeWord;
    TScanFilters filters(filter, nullptr);
    int kind = 0;
    return ScanFields(path, filters, position, lastSize, lastTime, scanAll, kind, matchedLine,
                      error, fileSize);
}

double CheckFileForExpression2(const char* path, double& position, double& lastSize,
                               double& lastTime, const TTextLogFilter& first,
                               const TTextLogFilter& second, int useSecond, int scanAll,
                               int& filterKind, String& matchedLine, String& error,
                               double& fileSize) {
    TScanFilters filters(first, useSecond ? &second : nullptr);
    return ScanFields(path, filters, position, lastSize, lastTime, scanAll, filterKind, matchedLine,
                      error, fileSize);
}
