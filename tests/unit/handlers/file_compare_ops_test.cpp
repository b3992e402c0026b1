// File comparison and content search on real files in a temporary folder, checked against
// a plain reading of the whole file held in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "handlers/file_compare_ops.h"
#include "support/strings.h"
#include "support/tempdir.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(support::WriteFile(path, bytes)) << path;
}

bool Word(int c) { return c >= 0 && isalnum(c); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// The 1-based offset of the first accepted occurrence in the whole content, or 0: the
// answer a search that sees every byte at once gives.
double Expected(const std::string& data, std::string text, int caseSensitive, int wholeWord) {
    std::string hay = data;
    if (!caseSensitive) {
        for (char& c : hay) c = Lower(c);
        for (char& c : text) c = Lower(c);
    }
    for (size_t p = hay.find(text); p != std::string::npos; p = hay.find(text, p + 1)) {
        int left = p > 0 ? (unsigned char)data[p - 1] : -1;
        int right = p + text.size() < data.size() ? (unsigned char)data[p + text.size()] : -1;
        if (!wholeWord || (!Word(left) && !Word(right))) return (double)(p + 1);
    }
    return 0;
}

std::vector<size_t> AllOccurrences(const std::string& hay, const std::string& needle, int fold) {
    TByteSearch s(reinterpret_cast<const unsigned char*>(needle.data()), needle.size(), fold);
    TByteSearch::Cursor c;
    std::vector<size_t> found;
    ptrdiff_t p;
    while ((p = s.Next(reinterpret_cast<const unsigned char*>(hay.data()), hay.size(), c)) >= 0)
        found.push_back((size_t)p);
    return found;
}

std::vector<size_t> NaiveOccurrences(std::string hay, const std::string& needle, int fold) {
    if (fold)
        for (char& c : hay) c = Lower(c);
    std::vector<size_t> found;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        found.push_back(p);
    return found;
}

std::string RandomText(std::mt19937& rng, size_t n, const std::string& alphabet) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

}  // namespace

// Every occurrence, overlapping ones included, in order: periodic strings (aaa, abab),
// strings whose halves recur, and folded letters, over small alphabets where they abound.
TEST(ByteSearch, FindsEveryOccurrenceLikeAPlainScan) {
    std::mt19937 rng(11);
    const std::vector<std::string> fixed = {"a",      "aa",     "aaa", "ab",    "aba",
                                            "abab",   "aab",    "baa", "abaab", "abcabcab",
                                            "aaaaab", "baaaaa", "zz"};
    const std::string alphabets[] = {"ab", "abc", "aAbB", std::string("a\0\xff", 3)};
    for (const std::string& alpha : alphabets) {
        for (int round = 0; round < 300; round++) {
            std::string hay = RandomText(rng, 1 + rng() % 200, alpha);
            std::string needle =
                round < (int)fixed.size() ? fixed[round] : RandomText(rng, 1 + rng() % 9, alpha);
            for (int fold = 0; fold <= 1; fold++) {
                std::string n = needle;
                if (fold)
                    for (char& c : n) c = Lower(c);
                ASSERT_EQ(AllOccurrences(hay, n, fold), NaiveOccurrences(hay, n, fold))
                    << "hay " << hay << " needle " << n << " fold " << fold;
            }
        }
    }
    // Long periodic strings against long runs: the cases a byte-by-byte rescan makes slow.
    std::string run(5000, 'a');
    EXPECT_EQ(AllOccurrences(run, std::string(1000, 'a'), 0).size(), 4001u);
    EXPECT_TRUE(AllOccurrences(run, std::string(999, 'a') + "b", 0).empty());
    EXPECT_EQ(AllOccurrences(run + "b", std::string(999, 'a') + "b", 0), std::vector<size_t>{4001});
}

TEST(CompareFiles, ComparesTheCommonLengthAcrossBlocks) {
    support::TempDir dir;
    std::mt19937 rng(5);
    const std::string big = RandomText(rng, 3 * COMPARE_BLOCK + 17, "abcdefgh");
    auto flipped = [&](size_t at) {
        std::string s = big;
        s[at] = 'X';
        return s;
    };
    struct Case {
        const char* name;
        std::string a, b;
        int want;
    } cases[] = {
        {"same bytes", big, big, 1},
        {"first byte differs", big, flipped(0), 0},
        {"last byte of a block differs", big, flipped(COMPARE_BLOCK - 1), 0},
        {"first byte of the next block differs", big, flipped(COMPARE_BLOCK), 0},
        {"last byte differs", big, flipped(big.size() - 1), 0},
        {"prefix of the other", big.substr(0, 2 * COMPARE_BLOCK + 5), big, 1},
        {"other is a prefix", big, big.substr(0, 3), 1},
        {"abc and abcdef", "abc", "abcdef", 1},
        {"prefix that differs", "abd", "abcdef", 0},
        {"two empty files", "", "", 1},
        {"one empty file", "", "abc", 1},
    };
    for (const Case& c : cases) {
        Write(dir.File("a"), c.a);
        Write(dir.File("b"), c.b);
        EXPECT_EQ(CompareFiles(dir.File("a").c_str(), dir.File("b").c_str()), c.want) << c.name;
        EXPECT_EQ(CompareFiles(dir.File("b").c_str(), dir.File("a").c_str()), c.want) << c.name;
    }
    const std::string a = dir.File("a");
    EXPECT_EQ(CompareFiles(a.c_str(), dir.File("missing").c_str()), -1);
    EXPECT_EQ(CompareFiles(dir.File("missing").c_str(), a.c_str()), -1);
    EXPECT_EQ(CompareFiles(a.c_str(), dir.Path().c_str()), -1) << "a folder";
    EXPECT_EQ(CompareFiles(a.c_str(), ""), -1);
    EXPECT_EQ(CompareFiles(nullptr, a.c_str()), -1);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    EXPECT_EQ(CompareFiles(a.c_str(), dir.File("fifo").c_str()), -1) << "a pipe, without blocking";
}

TEST(FindStrInFile, CaseWordsAndErrors) {
    support::TempDir dir;
    const std::string f = dir.File("f");
    struct Case {
        std::string content, text;
        int caseSensitive, wholeWord;
        double want;
    } cases[] = {
        {"an error here", "error", 1, 0, 4},
        {"an error here", "ERROR", 1, 0, 0},
        {"an error here", "ERROR", 0, 0, 4},
        {"an ErRoR here", "eRrOr", 0, 0, 4},
        {"error", "err", 1, 1, 0},
        {"error", "err", 1, 0, 1},
        {"err: disk", "err", 1, 1, 1},
        {"x err", "err", 1, 1, 3},
        {"err", "err", 1, 1, 1},
        {"errors err", "err", 1, 1, 8},
        {"_err_", "err", 1, 1, 2},  // only letters and digits bound a word
        {"9err", "err", 1, 1, 0},
        {"aaa aa", "aa", 1, 1, 5},  // overlapping rejected matches are all tried
        {"\xc9"
         "err\xe9",
         "err", 1, 1, 2},  // bytes above 127 are not letters
        // Folding is ASCII only: bytes above 127 and the characters next to the letter
        // ranges keep their value.
        {"\xc9T\xc9", "\xe9t\xe9", 0, 0, 0},
        {"[@]", "{`}", 0, 0, 0},
        {std::string("a\0b", 3), std::string(1, '\0'), 1, 0, 2},
        {"ab", "abc", 1, 0, 0},  // file shorter than the text
    };
    for (const Case& c : cases) {
        Write(f, c.content);
        String t = S(c.text);
        EXPECT_EQ(FindStrInFile(f.c_str(), t, c.caseSensitive, c.wholeWord), c.want)
            << c.content << " / " << c.text;
        EXPECT_EQ(c.want, Expected(c.content, c.text, c.caseSensitive, c.wholeWord))
            << "the reference agrees: " << c.content << " / " << c.text;
    }

    String mixed = "ErRoR";
    Write(f, "error");
    EXPECT_EQ(FindStrInFile(f.c_str(), mixed, 0, 0), 1);
    EXPECT_EQ(Str(mixed), "error") << "the caller's text is lower-cased";

    String empty, err = "err";
    EXPECT_EQ(FindStrInFile(f.c_str(), empty, 1, 0), -1);
    EXPECT_EQ(FindStrInFile(dir.File("missing").c_str(), err, 1, 0), -1);
    EXPECT_EQ(FindStrInFile(dir.Path().c_str(), err, 1, 0), -1) << "a folder";
    EXPECT_EQ(FindStrInFile("", err, 1, 0), -1);
    EXPECT_EQ(FindStrInFile(nullptr, err, 1, 0), -1);
    Write(f, "");
    EXPECT_EQ(FindStrInFile(f.c_str(), err, 1, 0), 0);
}

// Whatever the read size, the answer is that of the whole file at once: occurrences that
// straddle reads are found, and the word test sees the file's true neighbours of a match
// that starts a window or ends where the data read so far ends.
TEST(FindStrInFile, ReadsNeverChangeTheAnswer) {
    support::TempDir dir;
    const std::string f = dir.File("f");
    std::mt19937 rng(7);
    const std::string texts[] = {"e", "er", "err", "eRr1", "abab"};
    const std::string alpha = "erERr1ab :";
    for (int round = 0; round < 100; round++) {
        std::string content = RandomText(rng, rng() % 40, alpha);
        Write(f, content);
        for (const std::string& text : texts) {
            for (int block : {1, 2, 3, 4, 7, 16}) {
                for (int cs = 0; cs <= 1; cs++) {
                    for (int ww = 0; ww <= 1; ww++) {
                        String t = S(text);
                        ASSERT_EQ(FindStrInFileBlocks(f.c_str(), t, cs, ww, block),
                                  Expected(content, text, cs, ww))
                            << "content '" << content << "' text " << text << " block " << block
                            << " cs " << cs << " ww " << ww;
                    }
                }
            }
        }
    }
}

// The same at the agent's own read size, with "err" placed at every offset around the end
// of the first and the second read, between word bytes on one side or the other.
TEST(FindStrInFile, WholeWordAtEveryOffsetAroundTheReadBoundary) {
    support::TempDir dir;
    const std::string f = dir.File("f");
    const std::string text = "err";
    const size_t m = text.size();
    // The first read fills the window (string length plus one block), later reads one block.
    const size_t ends[] = {m + SEARCH_BLOCK, m + 2 * SEARCH_BLOCK};
    for (size_t end : ends) {
        for (size_t at = end - m - 2; at <= end + 2; at++) {
            struct Variant {
                const char* name;
                char before, after;
            } variants[] = {{"xerr:", 'x', ':'},
                            {"errx", ' ', 'x'},
                            {" err ", ' ', ' '},
                            {"7err", '7', '.'},
                            {"erR", ' ', 'R'}};
            for (const Variant& v : variants) {
                std::string content(end + 2 * m + 8, ' ');
                content.replace(at, m, text);
                content[at - 1] = v.before;
                content[at + m] = v.after;
                Write(f, content);
                for (int cs = 0; cs <= 1; cs++) {
                    String t = S(text);
                    EXPECT_EQ(FindStrInFile(f.c_str(), t, cs, 1), Expected(content, text, cs, 1))
                        << v.name << " at " << at << " cs " << cs;
                    t = S(text);
                    EXPECT_EQ(FindStrInFile(f.c_str(), t, cs, 0), (double)(at + 1))
                        << v.name << " at " << at << " cs " << cs;
                }
            }
        }
        // At the very end of the file: bounded by the end.
        std::string content(end, 'x');
        content.replace(end - m - 1, 1, " ");
        content.replace(end - m, m, text);
        Write(f, content);
        String t = S(text);
        EXPECT_EQ(FindStrInFile(f.c_str(), t, 1, 1), (double)(end - m + 1));
    }
}

TEST(FindFileInFile, WholeContentAndLimits) {
    support::TempDir dir;
    const std::string searched = dir.File("searched"), content = dir.File("content");
    std::mt19937 rng(3);
    std::string hay = RandomText(rng, 2 * SEARCH_BLOCK + 100, "abcd");
    // A content that straddles the first read's end and occurs nowhere earlier.
    std::string piece = "Q" + hay.substr(SEARCH_BLOCK - 50, 200) + "Q";
    hay.replace(SEARCH_BLOCK - 51, piece.size(), piece);
    Write(searched, hay);

    Write(content, piece);
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), (double)(SEARCH_BLOCK - 50));
    Write(content, "Qabcd\n");
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), 0);
    Write(content, "ABCD");  // case counts
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), 0);
    Write(content, "");
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), 1) << "empty content";
    EXPECT_EQ(FindFileInFile(dir.File("missing").c_str(), content.c_str()), 1)
        << "an empty content is in any file";
    Write(content, hay + "a");
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), 0) << "longer than the file";
    EXPECT_EQ(FindFileInFile(searched.c_str(), dir.File("missing").c_str()), -1);
    EXPECT_EQ(FindFileInFile(searched.c_str(), ""), -1);
    EXPECT_EQ(FindFileInFile(searched.c_str(), nullptr), -1);
    Write(content, "abc");
    EXPECT_EQ(FindFileInFile(dir.File("missing").c_str(), content.c_str()), -1);

    // The limit: a content of exactly MAX_CONTAINED_FILE_SIZE bytes is taken whole (and
    // found in a copy of itself), one byte more is refused.
    std::string limit(MAX_CONTAINED_FILE_SIZE, 'z');
    limit[MAX_CONTAINED_FILE_SIZE / 2] = 'y';
    Write(content, limit);
    Write(searched, "a" + limit);
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), 2);
    Write(content, limit + "z");
    EXPECT_EQ(FindFileInFile(searched.c_str(), content.c_str()), -1);
}
