// Line matching for the text-log scanner: a search string or an expression compiled once
// and applied to many lines, to whole blocks of lines, and to lines too long to hold.
//
// A line is a run of bytes without CR or LF. Every answer equals what String::Search (a
// plain string) or SearchForExpression (an expression) gives for the line; the rest is
// speed: candidate lines are found by searching a whole block for the operands, and a
// line of any length is matched while it streams past, holding only a pattern's length of
// it.
//
// A matcher keeps per-block and per-line state, so it belongs to one scan on one thread.
#ifndef ZIB_TEXTLOG_LOGMATCH_H
#define ZIB_TEXTLOG_LOGMATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/qdstring.h"

// Copies n bytes from src to dst with ASCII upper case turned to lower case.
void LowerCopy(char* dst, const char* src, size_t n);

// One search text, found the way String::Search finds it in text already in the right case.
class TByteFinder {
public:
    TByteFinder();
    void Set(const char* pattern, size_t n, int wholeWord);
    size_t Length() const { return pattern_.size(); }
    // True when the text is empty: it is never found.
    bool Never() const { return never_; }
    // True when the text holds CR or LF, so that no scanned line can hold it.
    bool HoldsBreak() const { return holdsBreak_; }
    // First occurrence in p[0..n) starting in [from, lastStart] that passes the whole-word
    // test (neighbours inside p[0..n) only; p's ends count as line ends); -1 if none.
    long Find(const char* p, size_t n, size_t from, size_t lastStart) const;
    // First occurrence starting at or after from, whole-word test not applied; -1 if none.
    long FindAny(const char* p, size_t n, size_t from) const;

private:
    std::string pattern_;
    size_t anchor_;  // offset of the rarest byte of the pattern, searched for first
    int wholeWord_;
    bool never_;
    bool holdsBreak_;
};

class TBoolProgram;

class TLineMatcher {
public:
    TLineMatcher();
    ~TLineMatcher();
    TLineMatcher(const TLineMatcher&) = delete;
    TLineMatcher& operator=(const TLineMatcher&) = delete;

    // Compiles a plain search string (isExpression 0) or an expression. Returns 1, or 0
    // with the syntax error in error for an expression that then matches no line.
    int Compile(const String& text, int isExpression, int caseSensitive, int wholeWord,
                String& error);
    // Lines are given to this matcher in ASCII lower case when this is 0.
    int CaseSensitive() const { return caseSensitive_; }

    // One whole line: for a plain string the 1-based position of the match, for an
    // expression 1; 0 when the line does not match.
    int64_t MatchLine(const char* p, size_t n);

    // Block search, for blocks of lines separated by CR or LF. BeginBlock forgets what earlier calls learnt about the block (call it
    // whenever the bytes move). NextCandidate gives the index of a byte at or after from
    // such that no line wholly inside p[from..n) before that byte's line can match, or -1
    // when no line in p[from..n) can match. The candidate's own line still has to be
    // tested with MatchLine. Calls on one block go with non-decreasing from.
    void BeginBlock();
    long NextCandidate(const char* p, size_t n, size_t from);

    // A line given in pieces: BeginLong, FeedLong for each piece in order, FinishLong for
    // the same answer MatchLine would give for the whole line.
    void BeginLong();
    void FeedLong(const char* p, size_t n);
    int64_t FinishLong();

private:
    struct TOperand;
    enum TMode { mdNoLine, mdEveryLine, mdAnchor, mdUnion };

    int FindOperand(const std::string& text);
    void Analyse();
    void StreamOperand(TOperand& op, const char* p, size_t n, bool final);

    int caseSensitive_;
    int wholeWord_;
    int isExpression_;
    TMode mode_;
    int anchor_;
    std::vector<TOperand*> operands_;
    TBoolProgram* program_;
    std::vector<unsigned char> values_;
};

// 1 when expression is true for line, else 0; an expression with a syntax error is false
// for every line. Operands are found as String::Search finds them, with these flags. The
// one-line form of a compiled matcher, for a caller that tests a single line.
int SearchForExpression(const String& line, const String& expression, int caseSensitive,
                        int wholeWord);

#endif
