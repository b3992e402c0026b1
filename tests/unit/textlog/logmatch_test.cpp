// The compiled matcher gives SearchForExpression's and String::Search's answers whether a
// line is tested whole, picked out of a block by candidate search, or streamed in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textlog/logmatch.h"
#include "textlog/rpolish.h"

namespace {

// Runs one set of filters over one set of lines under all four pairs of the case and whole-word
// flags. MatchLine is first compared with the plain search and the expression evaluator; the block
// and streaming tests then use MatchLine as their yardstick. The matcher expects text already
// lowered when case does not count, so these tests pass their lines through Cased first.
struct TFilter {
    const char* text;
    int isExpression;
};

// Some filters are awkward on purpose. "bad" as an expression does not parse and must match
// nothing, "a\nb" cannot occur inside one line, and "not 'debug'" holds for lines with no operand
// in them, so candidates cannot come from operand hits alone.
const TFilter kFilters[] = {
    {"error", 0},
    {"rr", 0},
    {"Error", 0},
    {"", 0},
    {"a\nb", 0},
    {"'error' and not ('debug' or 'trace')", 1},
    {"not 'debug'", 1},
    {"'disk' or 'volume'", 1},
    {"('disk' or 'volume') and 'error'", 1},
    {"'a' 'b'", 1},
    {"'err' and not 'err'", 1},
    {"'' or 'o'", 1},
    {"'x\ny' or not 'x'", 1},
    {"bad", 1},
};

// No line is blank or holds a line break, because the block test splits at breaks and skips blank
// lines.
const char* const kLines[] = {
    "disk error on sda",
    "Error: volume full",
    "debug error trace",
    "err",
    "errors, error.",
    "o",
    "a b",
    "trace",
    "error",
    "xerror errorx error_",
    "ERROR debug",
};

std::vector<std::string> Lines() {
    return std::vector<std::string>(std::begin(kLines), std::end(kLines));
}

// The lines as one block with mixed line breaks and blank lines between them.
std::string Block(const std::vector<std::string>& lines) {
    const char* breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n"};
    std::string b;
    for (size_t i = 0; i < lines.size(); i++) b += lines[i] + breaks[i % 5];
    return b;
}

std::string Cased(const std::string& s, int caseSensitive) {
    std::string r(s);
    // Lowering keeps the length, so an offset in the lowered text is also valid in the original.
    if (!caseSensitive) LowerCopy(&r[0], s.data(), s.size());
    return r;
}

TEST(LineMatcher, WholeLinesAgreeWithTheStringSearchAndTheLanguage) {
    for (const TFilter& f : kFilters)
        for (int flags = 0; flags < 4; flags++) {
            // Bit 0 is the case flag and bit 1 the whole-word flag: flags 2 means case ignored,
            // whole words only.
            int cs = flags & 1, ww = flags >> 1;
            TLineMatcher m;
            String error;
            // The result is not checked, since a filter that fails to compile must still answer
            // like the evaluator.
            m.Compile(String(f.text), f.isExpression, cs, ww, error);
            for (const std::string& line : Lines()) {
                String l(line.c_str());
                // The reference functions get the line unlowered because they handle case
                // themselves.
                int64_t expected = f.isExpression ? SearchForExpression(l, String(f.text), cs, ww)
                                                  : l.Search(String(f.text), cs, ww);
                std::string c = Cased(line, cs);
                EXPECT_EQ(m.MatchLine(c.data(), c.size()), expected)
                    << f.text << " | " << line << " cs " << cs << " ww " << ww;
            }
        }
}

TEST(LineMatcher, CandidatesNeverSkipAMatchingLine) {
    std::vector<std::string> lines = Lines();
    std::string raw = Block(lines);
    for (const TFilter& f : kFilters)
        for (int flags = 0; flags < 4; flags++) {
            int cs = flags & 1, ww = flags >> 1;
            TLineMatcher m;
            String error;
            m.Compile(String(f.text), f.isExpression, cs, ww, error);
            std::string block = Cased(raw, cs);
            std::vector<std::string> expected, found;
            for (const std::string& line : lines) {
                std::string c = Cased(line, cs);
                if (m.MatchLine(c.data(), c.size()) > 0) expected.push_back(line);
            }
            m.BeginBlock();
            size_t from = 0;
            for (;;) {
                // A candidate is a position somewhere in a line that may match. The loops below
                // widen it to the whole line, and MatchLine decides.
                long c = m.NextCandidate(block.data(), block.size(), from);
                if (c < 0) break;
                size_t s = static_cast<size_t>(c), e = s;
                while (s > 0 && block[s - 1] != '\n' && block[s - 1] != '\r') s--;
                while (e < block.size() && block[e] != '\n' && block[e] != '\r') e++;
                if (e > s && m.MatchLine(block.data() + s, e - s) > 0)
                    found.push_back(raw.substr(s, e - s));
                // Going on behind the line's end keeps a line with several hits from being found
                // twice.
                from = e + 1;
            }
            EXPECT_EQ(found, expected) << f.text << " cs " << cs << " ww " << ww;
        }
}

TEST(LineMatcher, StreamedPiecesGiveTheWholeLineAnswer) {
    std::vector<std::string> lines = Lines();
    lines.push_back(std::string(300, 'x') + " error " + std::string(200, 'y'));
    // The only "error" here starts at offset 999. Pieces of 7 cut it after offset 1000, so the
    // matcher has to carry a partial hit into the next piece.
    lines.push_back(std::string(1000, 'e') + "rror");
    for (const TFilter& f : kFilters)
        for (int flags = 0; flags < 4; flags++) {
            int cs = flags & 1, ww = flags >> 1;
            TLineMatcher m;
            String error;
            m.Compile(String(f.text), f.isExpression, cs, ww, error);
            for (const std::string& line : lines) {
                std::string c = Cased(line, cs);
                int64_t whole = m.MatchLine(c.data(), c.size());
                for (size_t piece : {1, 2, 3, 7, 64, 700}) {
                    // The same matcher serves each piece size, so the state of the last run must
                    // be cleared.
                    m.BeginLong();
                    for (size_t at = 0; at < c.size(); at += piece)
                        m.FeedLong(c.data() + at, std::min(piece, c.size() - at));
                    EXPECT_EQ(m.FinishLong(), whole) << f.text << " | " << line << " piece "
                                                     << piece << " cs " << cs << " ww " << ww;
                }
            }
        }
}

TEST(LineMatcher, LowerCopyIsAsciiOnly) {
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    // Doubling to 512 bytes keeps all 256 values in the text even when the first 8 are skipped;
    // the offsets vary the alignment of the source.
    all += all;
    for (size_t off = 0; off < 9; off++) {
        std::string out(all.size() - off, '\0');
        LowerCopy(&out[0], all.data() + off, out.size());
        for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], LoCase(all[off + i])) << i;
    }
}

TEST(LineMatcher, SyntaxErrorIsReportedAndMatchesNothing) {
    TLineMatcher m;
    String error;
    EXPECT_EQ(m.Compile(String("'a' or b"), 1, 1, 0, error), 0);
    EXPECT_EQ(std::string(error.Data(), error.Length()), "Unknown operator: \"b\"");
    m.BeginBlock();
    // After a failed compile the matcher can still be called: no candidate, no match.
    EXPECT_EQ(m.NextCandidate("a b", 3, 0), -1);
    EXPECT_EQ(m.MatchLine("a b", 3), 0);
}

}  // namespace
