// The scanners against a plain model of the line rules, on generated logs whose lines, break
// runs and matches fall on and across the scanner's read boundaries, including lines longer
// than a read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "handlers/textlog_scan.h"
#include "support/tempdir.h"
#include "textlog/logmatch.h"

namespace {

// Generates logs from fixed seeds, works out the expected matches with a simple in-memory reader,
// and compares them with what the file scanners return for the same bytes on disk. Model derives
// the matches and end position from the text, while Checks calls a scanner repeatedly, letting it
// move the position, size and time it is handed. Both sides yield lists of TMatch, and the end
// positions are compared too, since a later check resumes there.
struct TMatch {
    double value;
    std::string line;  // as reported: the first 1024 bytes
    int kind;
    bool operator==(const TMatch& o) const {
        return value == o.value && line == o.line && kind == o.kind;
    }
};

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// The rules as the server sees them: from a start, break bytes ahead of a line count towards
// it, a line ends at CR or LF, an unfinished last line is not read. test gives the value of
// a line (0: no match) and its kind.
template <class Test>
std::vector<TMatch> Model(const std::string& file, size_t start, Test test, double& end) {
    std::vector<TMatch> out;
    size_t i = start;
    end = (double)start;
    for (;;) {
        // region stays at the first break byte while s moves on to the text, and the value counts
        // from region. With "ab\r\nerror\n" from 0, the first line ends at the CR, so the next
        // region is the LF at 3; a test result of 1 gives the value 4, and end becomes 10.
        size_t region = i, s = i;
        while (s < file.size() && IsBreak(file[s])) s++;
        size_t e = s;
        while (e < file.size() && !IsBreak(file[e])) e++;
        // Running out of bytes leaves end just after the last line end that was consumed, so
        // whatever follows it is offered again to a later check.
        if (e >= file.size()) return out;
        String line;
        line.CopyData(file.data() + s, (int)(e - s));
        int kind = 0;
        int v = test(line, kind);
        if (v > 0)
            out.push_back(
                {(double)region + v, file.substr(s, std::min<size_t>(e - s, 1024)), kind});
        i = e + 1;
        end = (double)i;
    }
}

struct TRandom {
    unsigned s;
    unsigned Next() {
        // Unsigned arithmetic wraps without undefined behaviour. The low 8 bits are dropped
        // because they repeat with short periods in this kind of generator; results run from 0 to
        // 16777215.
        s = s * 1103515245u + 12345u;
        return (s >> 8) & 0xFFFFFF;
    }
};

std::string MakeLog(unsigned seed) {
    TRandom r{seed};
    const char* breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"};
    const char* words[] = {"error", "ERROR", "errors", "warn", "debug error", "x"};
    std::string f;
    while (f.size() < 1500000) {
        size_t len;
        unsigned k = r.Next() % 20;
        if (k == 0) len = 200000 + r.Next() % 400000;  // longer than a read
        else if (k == 1) len = 2000 + r.Next() % 2000;
        else len = r.Next() % 120;
        std::string line(len, 'a' + (char)(r.Next() % 26));
        // Blanks break up the run of one letter, giving whole-word searches word edges to find.
        // For len 90 the step is 1 to 90; a len of 0 skips the loop.
        for (size_t at = r.Next() % 200; at < len; at += 1 + r.Next() % (len / 3 + 60))
            line[at] = ' ';
        if (r.Next() % 3 == 0) {
            const char* w = words[r.Next() % 6];
            size_t at = len ? r.Next() % (len + 1) : 0;
            if (r.Next() % 4 == 0) at = len;  // at the very end of the line
            line.insert(at, w);
        }
        f += line;
        f += breaks[r.Next() % 5];
    }
    // These bytes hold a match but no line end, so a scanner that read the last line too early
    // would report one match too many.
    f += "unfinished error";
    return f;
}

void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(support::WriteFile(path, text)) << path;
}

// Stop-at-first-match checks from start until no match is left, as a server makes them.
template <class Scan>
std::vector<TMatch> Checks(Scan scan, size_t start, double& end) {
    std::vector<TMatch> out;
    double position = (double)start, size = 1, time = 1;
    // The cap ends the loop if a scanner keeps returning a match without moving position.
    for (int guard = 0; guard < 10000; guard++) {
        String line, error;
        int kind = 0;
        double fileSize = 0;
        double v = scan(position, size, time, line, error, kind, fileSize);
        EXPECT_GE(v, 0) << std::string(error.Data(), error.Length());
        if (v <= 0) break;
        out.push_back({v, std::string(line.Data(), line.Length()), kind});
    }
    end = position;
    return out;
}

TEST(TextLogScan, PlainSearchFollowsTheLineRulesAcrossReads) {
    support::TempDir dir;
    std::string path = dir.Path() + "/app.log";
    for (unsigned seed : {1u, 2u, 3u}) {
        std::string file = MakeLog(seed);
        Write(path, file);
        // A start of 7 or of half the file can fall inside a line; the rest of that line then
        // counts as a line of its own.
        for (size_t start : {(size_t)0, (size_t)7, file.size() / 2}) {
            for (int flags = 0; flags < 4; flags++) {
                int cs = flags & 1, ww = flags >> 1;
                double modelEnd = 0, end = 0;
                std::vector<TMatch> expected = Model(
                    file, start,
                    [&](const String& line, int& kind) {
                        kind = 0;
                        return line.Search(String("error"), cs, ww);
                    },
                    modelEnd);
                std::vector<TMatch> got = Checks(
                    [&](double& p, double& s, double& t, String& line, String& error, int& kind,
                        double& fs) {
                        // This scanner has no kind to report, so both sides use 0 and equality
                        // rests on value and line.
                        kind = 0;
                        return CheckFileForExpression(path.c_str(), String("error"), p, s, t, 0, 0,
                                                      cs, ww, line, error, fs);
                    },
                    start, end);
                ASSERT_EQ(got.size(), expected.size())
                    << "seed " << seed << " start " << start << " flags " << flags;
                for (size_t i = 0; i < got.size(); i++)
                    ASSERT_TRUE(got[i] == expected[i])
                        << "match " << i << " seed " << seed << " value " << got[i].value
                        << " expected " << expected[i].value;
                EXPECT_EQ(end, modelEnd);
            }
        }
    }
}

TEST(TextLogScan, TwoFiltersAndScanAllAcrossReads) {
    support::TempDir dir;
    std::string path = dir.Path() + "/app.log";
    std::string file = MakeLog(7);
    Write(path, file);
    TTextLogFilter first, second;
    first.Text = "'error' and not 'debug'";
    first.IsExpression = 1;
    first.CaseSensitive = 1;
    second.Text = "warn";
    second.WholeWord = 1;
    double modelEnd = 0, end = 0;
    std::vector<TMatch> expected = Model(
        file, 0,
        [&](const String& line, int& kind) {
            // The first filter wins and yields a plain 1, so the value is region + 1 wherever the
            // word stands in the line. A line that fails it goes on to the second filter, whose
            // search result is the value.
            if (SearchForExpression(line, first.Text, 1, 0)) {
                kind = 1;
                return 1;
            }
            kind = 0;
            return line.Search(second.Text, 0, 1);
        },
        modelEnd);
    // back() below needs a non-empty list, and with several matches the first and the last differ,
    // which tells the two scan modes apart.
    ASSERT_GT(expected.size(), 3u);
    std::vector<TMatch> got = Checks(
        [&](double& p, double& s, double& t, String& line, String& error, int& kind, double& fs) {
            return CheckFileForExpression2(path.c_str(), p, s, t, first, second, 1, 0, kind, line,
                                           error, fs);
        },
        0, end);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == expected[i]) << "match " << i;
    EXPECT_EQ(end, modelEnd);

    double position = 0, size = 1, time = 1, fileSize = 0;
    String line, error;
    int kind = -1;
    // With the last flag at 1, a single call is expected to run through the log and report its
    // last match. kind starts at -1 so that a result left unset cannot pass as 0 or 1.
    double v = CheckFileForExpression2(path.c_str(), position, size, time, first, second, 1, 1,
                                       kind, line, error, fileSize);
    EXPECT_TRUE((TMatch{v, std::string(line.Data(), line.Length()), kind}) == expected.back());
    EXPECT_EQ(position, modelEnd);
    EXPECT_EQ(size, (double)file.size());  // the unfinished line is read again next time
}

}  // namespace
