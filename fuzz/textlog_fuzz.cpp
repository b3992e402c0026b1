// libFuzzer driver for the log expression language and the line matcher: arbitrary
// expressions and lines through the tokeniser, the conversion and the evaluation. Besides
// crashes and hangs it traps when the block search or the streamed form of a line gives a
// different answer from testing each line whole, or a plain search differs from
// String::Search.
//
// Input: one flag byte (bit 0 case-sensitive, bit 1 whole words, bit 2 expression, bits
// 3-5 streaming piece size), the expression up to the first NUL byte, then the lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "textlog/logmatch.h"
#include "textlog/rpolish.h"

namespace {

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int flags = data[0];
    int cs = flags & 1, ww = (flags >> 1) & 1, isExpr = (flags >> 2) & 1;
    size_t piece = static_cast<size_t>((flags >> 3) & 7) * 5 + 1;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restLen = size - 1;
    size_t cut = 0;
    while (cut < restLen && rest[cut] != '\0') cut++;
    String expression;
    expression.CopyData(rest, static_cast<int>(cut));
    std::string raw(cut < restLen ? rest + cut + 1 : rest + restLen,
                    cut < restLen ? restLen - cut - 1 : 0);

    // Both tables tokenise and convert without harm; checking only agrees with converting.
    for (int t = 0; t < 2; t++) {
        TExprParser parser(t ? PriorityTable2 : PriorityTable1,
                           t ? static_cast<int>(sizeof(PriorityTable2))
                             : static_cast<int>(sizeof(PriorityTable1)));
        String a(expression), b(expression);
        int full = parser.Expr2Polish(a, 0);
        int check = parser.Expr2Polish(b, 1);
        Check(full == check);
        String tokens(expression);
        for (int i = 0; i <= expression.Length() && parser.GetToken(tokens).Length() > 0; i++) {}
    }

    TLineMatcher m;
    String error;
    m.Compile(expression, isExpr, cs, ww, error);
    std::string block(raw);
    if (!cs) LowerCopy(&block[0], raw.data(), raw.size());

    // Every line tested whole, streamed, and (for plain strings) by String::Search.
    std::vector<std::pair<size_t, size_t>> matching;
    size_t s = 0;
    while (s < block.size()) {
        if (IsBreak(block[s])) {
            s++;
            continue;
        }
        size_t e = s;
        while (e < block.size() && !IsBreak(block[e])) e++;
        int64_t whole = m.MatchLine(block.data() + s, e - s);
        if (whole > 0) matching.emplace_back(s, e);
        m.BeginLong();
        for (size_t at = s; at < e; at += piece)
            m.FeedLong(block.data() + at, std::min(piece, e - at));
        Check(m.FinishLong() == whole);
        String line;
        line.CopyData(raw.data() + s, static_cast<int>(e - s));
        if (!isExpr) Check(line.Search(expression, cs, ww) == whole);
        else Check(SearchForExpression(line, expression, cs, ww) == (whole > 0));
        s = e;
    }

    // The block search reaches every matching line.
    m.BeginBlock();
    size_t from = 0, next = 0;
    for (;;) {
        long c = m.NextCandidate(block.data(), block.size(), from);
        if (c < 0) break;
        size_t b = static_cast<size_t>(c), e = b;
        while (b > 0 && !IsBreak(block[b - 1])) b--;
        while (e < block.size() && !IsBreak(block[e])) e++;
        if (e > b && m.MatchLine(block.data() + b, e - b) > 0) {
            Check(next < matching.size() && matching[next].first == b);
            next++;
        }
        from = e + 1;
    }
    Check(next == matching.size());
    return 0;
}
