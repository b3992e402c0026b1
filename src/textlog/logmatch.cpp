// Compiled line matching: operand search, block candidates and streamed long lines.
#include "textlog/logmatch.h"

#include <cstring>
#include <unordered_map>

#include "textlog/rpolish.h"

namespace {

bool IsWordByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// How common a byte is in log text, higher is more common: the finder looks first for the
// pattern's least common byte, so that it stops at few false starts.
int Commonness(unsigned char c) {
    static const char kLetters[] = "etaoinsrhldcumfpgwybvkxjqz";
    if (c == ' ') return 255;
    if (c >= '0' && c <= '9') return 230;
    if (c == ':' || c == '-' || c == '.' || c == '/' || c == '=' || c == ',') return 220;
    if (c >= 'a' && c <= 'z') {
        const char* p = std::strchr(kLetters, c);
        return 250 - static_cast<int>(p - kLetters) * 4;
    }
    if (c >= 'A' && c <= 'Z') return 120;
    if (c >= 128 || c < 32) return 10;
    return 100;
}

const unsigned kNot = 0xFFFFFFF0u, kAnd = 0xFFFFFFF1u, kOr = 0xFFFFFFF2u;

}  // namespace

void LowerCopy(char* dst, const char* src, size_t n) {
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t high = 0x8080808080808080ULL;
    size_t i = 0;
    // Eight bytes at a time: a byte's high bit marks "at least 'A'" and "above 'Z'"; only
    // ASCII bytes (high bit clear) between the two get the 0x20 bit.
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, src + i, 8);
        uint64_t low7 = x & ~high;
        uint64_t geA = low7 + ones * (0x80 - 'A');
        uint64_t gtZ = low7 + ones * (0x80 - 'Z' - 1);
        uint64_t upper = geA & ~gtZ & ~x & high;
        x |= upper >> 2;
        std::memcpy(dst + i, &x, 8);
    }
    for (; i < n; i++) dst[i] = LoCase(src[i]);
}

// ---- TByteFinder ----------------------------------------------------------------------------

TByteFinder::TByteFinder() : anchor_(0), wholeWord_(0), never_(true), holdsBreak_(false) {}

void TByteFinder::Set(const char* pattern, size_t n, int wholeWord) {
    pattern_.assign(pattern, n);
    wholeWord_ = wholeWord;
    never_ = n == 0;
    holdsBreak_ =
        std::memchr(pattern, '\n', n) != nullptr || std::memchr(pattern, '\r', n) != nullptr;
    anchor_ = 0;
    for (size_t i = 1; i < n; i++)
        if (Commonness(static_cast<unsigned char>(pattern[i])) <
            Commonness(static_cast<unsigned char>(pattern[anchor_])))
            anchor_ = i;
}

long TByteFinder::FindAny(const char* p, size_t n, size_t from) const {
    size_t len = pattern_.size();
    if (never_ || len > n || from > n - len) return -1;
    const char a = pattern_[anchor_];
    const char* pat = pattern_.data();
    size_t s = from;
    size_t last = n - len;
    while (s <= last) {
        const void* hit = std::memchr(p + s + anchor_, a, last - s + 1);
        if (hit == nullptr) return -1;
        s = static_cast<size_t>(static_cast<const char*>(hit) - p) - anchor_;
        if (std::memcmp(p + s, pat, len) == 0) return static_cast<long>(s);
        s++;
    }
    return -1;
}

long TByteFinder::Find(const char* p, size_t n, size_t from, size_t lastStart) const {
    size_t len = pattern_.size();
    if (never_ || len > n) return -1;
    if (lastStart > n - len) lastStart = n - len;
    size_t s = from;
    while (s <= lastStart) {
        long m = FindAny(p, lastStart + len, s);
        if (m < 0) return -1;
        size_t at = static_cast<size_t>(m);
        if (!wholeWord_) return m;
        bool rejected = (at > 0 && IsWordByte(static_cast<unsigned char>(p[at - 1]))) ||
                        (at + len < n && IsWordByte(static_cast<unsigned char>(p[at + len])));
        if (!rejected) return m;
        s = at + 1;
    }
    return -1;
}

// ---- the evaluated program ------------------------------------------------------------------

// Polish order as codes: operand indexes below kNot, operators from kNot up.
class TBoolProgram {
public:
    explicit TBoolProgram(const std::vector<unsigned>& code)
        : code_(code), stack_(static_cast<int>(code.size()) + 2) {}

    int Run(const unsigned char* values) {
        stack_.Clear();
        for (unsigned c : code_) {
            if (c == kNot) stack_.Not();
            else if (c == kAnd) stack_.And();
            else if (c == kOr) stack_.Or();
            else stack_.Push(values[c]);
            if (stack_.Failed) return 0;
        }
        return stack_.Count() == 1 && stack_.Pop() == 1;
    }

    size_t Size() const { return code_.size(); }

private:
    std::vector<unsigned> code_;
    BoolStack stack_;
};

// ---- TLineMatcher ---------------------------------------------------------------------------

struct TLineMatcher::TOperand {
    std::string text;
    TByteFinder finder;
    long nextHit = -2;  // block cache: first hit at or after hitFrom, -1 none, -2 unknown
    size_t hitFrom = 0;
    // Streamed line: the undecided tail of the line, from windowBase on.
    bool found = false;
    int64_t foundAt = 0;
    int64_t nextStart = 0;  // first start not yet examined
    int64_t windowBase = 0;
    std::string window;

    long NextHit(const char* p, size_t n, size_t from) {
        if (nextHit == -1 && hitFrom <= from) return -1;
        if (nextHit >= 0 && hitFrom <= from && static_cast<size_t>(nextHit) >= from) return nextHit;
        hitFrom = from;
        nextHit = finder.FindAny(p, n, from);
        return nextHit;
    }
};

TLineMatcher::TLineMatcher()
    : caseSensitive_(1),
      wholeWord_(0),
      isExpression_(0),
      mode_(mdNoLine),
      anchor_(-1),
      program_(nullptr) {}

TLineMatcher::~TLineMatcher() {
    for (TOperand* op : operands_) delete op;
    delete program_;
}

int TLineMatcher::FindOperand(const std::string& text) {
    for (size_t i = 0; i < operands_.size(); i++)
        if (operands_[i]->text == text) return static_cast<int>(i);
    TOperand* op = new TOperand;
    op->text = text;
    op->finder.Set(text.data(), text.size(), wholeWord_);
    operands_.push_back(op);
    return static_cast<int>(operands_.size() - 1);
}

int TLineMatcher::Compile(const String& text, int isExpression, int caseSensitive, int wholeWord,
                          String& error) {
    for (TOperand* op : operands_) delete op;
    operands_.clear();
    delete program_;
    program_ = nullptr;
    caseSensitive_ = caseSensitive ? 1 : 0;
    wholeWord_ = wholeWord ? 1 : 0;
    isExpression_ = isExpression ? 1 : 0;
    mode_ = mdNoLine;
    anchor_ = -1;
    error = "";

    std::vector<unsigned> code;
    if (!isExpression_) {
        std::string t(text.Data() ? text.Data() : "", static_cast<size_t>(text.Length()));
        if (!caseSensitive_) LowerCopy(&t[0], t.data(), t.size());
        code.push_back(static_cast<unsigned>(FindOperand(t)));
    } else {
        TExprParser parser(PriorityTable1, static_cast<int>(sizeof(PriorityTable1)));
        String copy(text);
        if (!parser.Expr2Polish(copy, 0)) {
            error = parser.Error;
            return 0;
        }
        // Operands are deduplicated, and distinct ones are few in practice; a map keeps a
        // long hostile expression from costing quadratic time.
        std::unordered_map<std::string, int> seen;
        for (int i = 0; i < parser.Polish.Count(); i++) {
            String item = parser.Polish[i];
            if (item == "not") code.push_back(kNot);
            else if (item == "and") code.push_back(kAnd);
            else if (item == "or") code.push_back(kOr);
            else {
                // A quoted operand searches for what is between its quotes; a bare number
                // searches for its own digits.
                std::string t =
                    (item[1] == '"' || item[1] == '\'')
                        ? std::string(item.Data() + 1, static_cast<size_t>(item.Length() - 2))
                        : std::string(item.Data(), static_cast<size_t>(item.Length()));
                if (!caseSensitive_) LowerCopy(&t[0], t.data(), t.size());
                auto it = seen.find(t);
                int index;
                if (it != seen.end()) {
                    index = it->second;
                } else {
                    index = static_cast<int>(operands_.size());
                    TOperand* op = new TOperand;
                    op->text = t;
                    op->finder.Set(t.data(), t.size(), wholeWord_);
                    operands_.push_back(op);
                    seen.emplace(t, index);
                }
                code.push_back(static_cast<unsigned>(index));
            }
        }
    }
    program_ = new TBoolProgram(code);
    values_.assign(operands_.size(), 0);
    Analyse();
    return 1;
}

// Decides from the truth table how lines are picked for the exact test: none can match,
// every line must be tested (the expression holds when no operand is found), lines holding
// one operand that the expression cannot do without, or lines holding any operand.
void TLineMatcher::Analyse() {
    std::vector<int> live;
    for (size_t i = 0; i < operands_.size(); i++)
        if (!operands_[i]->finder.Never() && !operands_[i]->finder.HoldsBreak())
            live.push_back(static_cast<int>(i));
    values_.assign(operands_.size(), 0);
    int none = program_->Run(values_.data());
    const size_t kMaxTable = 12;
    const size_t kTableBudget = size_t(1) << 20;
    if (live.empty()) {
        mode_ = none ? mdEveryLine : mdNoLine;
        return;
    }
    if (none) {
        mode_ = mdEveryLine;
        return;
    }
    // The table costs 2^k runs of the program; beyond a budget any-operand lines will do.
    if (live.size() > kMaxTable || (program_->Size() << live.size()) > kTableBudget) {
        mode_ = mdUnion;
        return;
    }
    size_t k = live.size();
    std::vector<unsigned char> table(size_t(1) << k);
    bool anyTrue = false;
    for (size_t mask = 0; mask < table.size(); mask++) {
        for (size_t b = 0; b < k; b++) values_[live[b]] = (mask >> b) & 1;
        table[mask] = static_cast<unsigned char>(program_->Run(values_.data()));
        anyTrue = anyTrue || table[mask];
    }
    values_.assign(operands_.size(), 0);
    if (!anyTrue) {
        mode_ = mdNoLine;
        return;
    }
    mode_ = mdUnion;
    for (size_t b = 0; b < k; b++) {
        bool needed = true;
        for (size_t mask = 0; mask < table.size() && needed; mask++)
            if (!((mask >> b) & 1) && table[mask]) needed = false;
        if (needed &&
            (anchor_ < 0 || operands_[live[b]]->text.size() > operands_[anchor_]->text.size())) {
            anchor_ = live[b];
            mode_ = mdAnchor;
        }
    }
}

int64_t TLineMatcher::MatchLine(const char* p, size_t n) {
    if (program_ == nullptr) return 0;
    if (!isExpression_) {
        long m = operands_[0]->finder.Find(p, n, 0, n);
        return m < 0 ? 0 : m + 1;
    }
    for (size_t i = 0; i < operands_.size(); i++)
        values_[i] = operands_[i]->finder.Find(p, n, 0, n) >= 0;
    return program_->Run(values_.data());
}

void TLineMatcher::BeginBlock() {
    for (TOperand* op : operands_) {
        op->nextHit = -2;
        op->hitFrom = 0;
    }
}

long TLineMatcher::NextCandidate(const char* p, size_t n, size_t from) {
    if (from >= n) return -1;
    switch (mode_) {
        case mdNoLine: return -1;
        case mdEveryLine: return static_cast<long>(from);
        case mdAnchor: return operands_[anchor_]->NextHit(p, n, from);
        case mdUnion: break;
    }
    long best = -1;
    for (TOperand* op : operands_) {
        if (op->finder.Never() || op->finder.HoldsBreak()) continue;
        long h = op->NextHit(p, n, from);
        if (h >= 0 && (best < 0 || h < best)) best = h;
    }
    return best;
}

void TLineMatcher::BeginLong() {
    for (TOperand* op : operands_) {
        op->found = false;
        op->foundAt = 0;
        op->nextStart = 0;
        op->windowBase = 0;
        op->window.clear();
    }
}

// Examines every start whose verdict the bytes so far decide, then keeps only the bytes a
// later start can still need: the pattern's length, and one byte before for the whole-word
// test. A large piece is searched where it lies; only its junction with the kept bytes is
// copied.
void TLineMatcher::StreamOperand(TOperand& op, const char* p, size_t n, bool final) {
    if (op.found || op.finder.Never()) return;
    size_t len = op.finder.Length();
    size_t undecided = (wholeWord_ && !final) ? 1 : 0;
    if (n >= len + 2) {
        // Starts in the kept bytes and at p[0], whose neighbours the junction holds.
        std::string junction = op.window;
        junction.append(p, len + 2);
        int64_t from = op.nextStart - op.windowBase;
        size_t lastInJunction = op.window.size();
        if (from <= static_cast<int64_t>(lastInJunction)) {
            long m = op.finder.Find(junction.data(), junction.size(), static_cast<size_t>(from),
                                    lastInJunction);
            if (m >= 0) {
                op.found = true;
                op.foundAt = op.windowBase + m;
                return;
            }
        }
        // Starts from p[1] on, each with its neighbour bytes inside p.
        int64_t pieceBase = op.windowBase + static_cast<int64_t>(op.window.size());
        size_t last = n - len - undecided;
        long m = op.finder.Find(p, n, 1, last);
        if (m >= 0) {
            op.found = true;
            op.foundAt = pieceBase + m;
            return;
        }
        op.nextStart = pieceBase + static_cast<int64_t>(last) + 1;
        op.window.assign(p + last, n - last);
        op.windowBase = pieceBase + static_cast<int64_t>(last);
        return;
    }
    if (n > 0) op.window.append(p, n);
    size_t wlen = op.window.size();
    if (wlen < len) return;
    int64_t last = static_cast<int64_t>(wlen - len) - static_cast<int64_t>(undecided);
    int64_t from = op.nextStart - op.windowBase;
    if (from <= last) {
        long m = op.finder.Find(op.window.data(), wlen, static_cast<size_t>(from),
                                static_cast<size_t>(last));
        if (m >= 0) {
            op.found = true;
            op.foundAt = op.windowBase + m;
            return;
        }
        op.nextStart = op.windowBase + last + 1;
    }
    int64_t keepFrom = op.nextStart > 0 ? op.nextStart - 1 : 0;
    if (keepFrom > op.windowBase) {
        op.window.erase(0, static_cast<size_t>(keepFrom - op.windowBase));
        op.windowBase = keepFrom;
    }
}

void TLineMatcher::FeedLong(const char* p, size_t n) {
    if (program_ == nullptr) return;
    for (TOperand* op : operands_) StreamOperand(*op, p, n, false);
}

int64_t TLineMatcher::FinishLong() {
    if (program_ == nullptr) return 0;
    for (TOperand* op : operands_) StreamOperand(*op, nullptr, 0, true);
    if (!isExpression_) return operands_[0]->found ? operands_[0]->foundAt + 1 : 0;
    for (size_t i = 0; i < operands_.size(); i++) values_[i] = operands_[i]->found;
    return program_->Run(values_.data());
}

int SearchForExpression(const String& line, const String& expression, int caseSensitive,
                        int wholeWord) {
    TLineMatcher matcher;
    String ignored;
    if (!matcher.Compile(expression, 1, caseSensitive, wholeWord, ignored)) return 0;
    if (caseSensitive)
        return matcher.MatchLine(line.Data(), static_cast<size_t>(line.Length())) > 0;
    String lower(line);
    lower.LowerCase();
    return matcher.MatchLine(lower.Data(), static_cast<size_t>(lower.Length())) > 0;
}
