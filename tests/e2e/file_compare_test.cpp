// "TEST-FileCompare" through a running agent, on real files in the test's folder: the three
// modes, the macro flag of each path at its own line, the content size limit, and the
// whole-word test where the agent's reads begin and end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "handlers/file_compare_ops.h"
#include "protocol/client.h"

using namespace e2e;

namespace {

using Reply = std::vector<std::string>;

const Reply kNoFile = {"301", "File doesn`t exist"};
const Reply kWrong = {"501", "Wrong parameter"};
const Reply kIoError = {"301", "I/O Error"};
const Reply kYes = {"200", "1"};
const Reply kNo = {"200", "0"};

void SetMtime(const std::string& path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class FileCompareTest : public AgentTestBase {
protected:
    void SetUp() override {
        config_.Set("comparefiles", "1");
        Start();
        // A folder whose newest (and only) file the macros select.
        ASSERT_EQ(mkdir(dir_.File("m").c_str(), 0700), 0);
        WriteFile(dir_.File("m/only.txt"), "an error here");
        macro_ = dir_.File("m/%newestfile%");
    }

    // The reply lines to "TEST-FileCompare" with these parameter lines (line n at key n).
    Reply Ask(const std::map<int, std::string>& lines) {
        int last = lines.empty() ? 0 : lines.rbegin()->first;
        std::vector<String> params(last);
        for (const auto& l : lines) params[l.first - 1] = l.second.c_str();
        String reply;
        String text = zqBuildRequestText("TEST-FileCompare", params.data(), last);
        if (agent().Query(text, reply) != ZQ_OK) return {"no reply"};
        return Lines(reply);
    }

    std::string File(const std::string& name, const std::string& content) {
        std::string path = dir_.File(name);
        WriteFile(path, content);
        return path;
    }

    std::string macro_;
};

}  // namespace

TEST_F(FileCompareTest, FirstFileMustExistWhateverTheMode) {
    const std::string file = File("f.txt", "abc");
    const std::string missing = dir_.File("missing.txt");
    for (const char* mode : {"1", "2", "3", "4", "0", "9", "", "x"}) {
        EXPECT_EQ(Ask({{1, mode}, {2, missing}, {3, file}}), kNoFile) << "mode " << mode;
        EXPECT_EQ(Ask({{1, mode}, {2, dir_.Path()}, {3, file}}), kNoFile)
            << "a folder, mode " << mode;
    }
    EXPECT_EQ(Ask({{1, "1"}, {2, file}, {3, missing}}), kNoFile) << "mode 1, second file";
    EXPECT_EQ(Ask({{1, "2"}, {2, file}, {3, missing}}), kNoFile) << "mode 2, second file";
    EXPECT_EQ(Ask({{1, "2"}, {2, file}, {3, dir_.Path()}}), kNoFile);
    // Only once the first file is found is an unknown mode refused.
    for (const char* mode : {"4", "0", "9", "", "x", "11", "01"})
        EXPECT_EQ(Ask({{1, mode}, {2, file}, {3, file}}), kWrong) << "mode " << mode;
    // Links are followed: one to a file is that file, one to a folder is no file.
    const std::string toFile = dir_.File("to-file"), toFolder = dir_.File("to-folder");
    ASSERT_EQ(symlink(file.c_str(), toFile.c_str()), 0);
    ASSERT_EQ(symlink(dir_.Path().c_str(), toFolder.c_str()), 0);
    EXPECT_EQ(Ask({{1, "1"}, {2, toFile}, {3, toFile}, {6, "1"}}), kYes);
    EXPECT_EQ(Ask({{1, "2"}, {2, toFile}, {3, toFile}}), kYes);
    EXPECT_EQ(Ask({{1, "3"}, {2, toFile}, {3, "abc"}}), kYes);
    EXPECT_EQ(Ask({{1, "3"}, {2, toFolder}, {3, "abc"}}), kNoFile);
    EXPECT_EQ(Ask({{1, "1"}, {2, file}, {3, toFolder}}), kNoFile);
    // A second file mode 3 never reads.
    EXPECT_EQ(Ask({{1, "3"}, {2, file}, {3, "b"}, {4, "1"}}), kYes);
}

TEST_F(FileCompareTest, MacroFlagsAtTheirPositionsPerMode) {
    const std::string plain = File("plain.txt", "an error here");
    struct Case {
        const char* name;
        const char* mode;
        int macroIn;  // 2: first file, 3: second file
        int flagLine;
        Reply want;
    } cases[] = {
        {"mode 1 first file, flag 12", "1", 2, 12, kYes},
        {"mode 1 first file, flag 13", "1", 2, 13, kNoFile},
        {"mode 1 second file, flag 13", "1", 3, 13, kYes},
        {"mode 1 second file, flag 12", "1", 3, 12, kNoFile},
        {"mode 2 first file, flag 9", "2", 2, 9, kYes},
        {"mode 2 first file, flag 11", "2", 2, 11, kNoFile},
        {"mode 2 second file, flag 10", "2", 3, 10, kNoFile},
        {"mode 2 second file, flag 9", "2", 3, 9, kNoFile},
        {"mode 3 first file, flag 11", "3", 2, 11, kYes},
        {"mode 3 first file, flag 9", "3", 2, 9, kNoFile},
        {"mode 3 first file, flag 12", "3", 2, 12, kNoFile},
        {"mode 4 first file, flag 12", "4", 2, 12, kWrong},
        {"mode 4 first file, flag 11", "4", 2, 11, kNoFile},
        {"mode 5 first file, flag 12", "5", 2, 12, kNoFile},
    };
    for (const Case& c : cases) {
        std::map<int, std::string> lines = {{1, c.mode}, {2, plain}, {3, plain}};
        if (std::string(c.mode) == "3") lines[3] = "error";
        lines[c.macroIn] = macro_;
        lines[c.flagLine] = "1";
        EXPECT_EQ(Ask(lines), c.want) << c.name;
        // Only "1" sets a flag.
        lines[c.flagLine] = "true";
        EXPECT_EQ(Ask(lines), kNoFile) << c.name << " with \"true\"";
    }
    // Both paths of mode 1 expanded, contents compared.
    EXPECT_EQ(Ask({{1, "1"}, {2, macro_}, {3, macro_}, {6, "1"}, {12, "1"}, {13, "1"}}), kYes);
}

TEST_F(FileCompareTest, ModeOneTimesSizesContents) {
    const std::string abc = File("abc", "abc"), abcdef = File("abcdef", "abcdef");
    const std::string abd = File("abd", "abd"), xyz = File("xyz", "xyz");
    const std::string e1 = File("e1", ""), e2 = File("e2", "");
    const std::string copy = File("copy", "abcdef");
    for (const std::string& f : {abc, abcdef, abd, xyz, e1, e2}) SetMtime(f, 1600000000);
    SetMtime(copy, 1600000100);
    struct Case {
        const char* name;
        std::string a, b;
        const char *times, *sizes, *contents;
        Reply want;
    } cases[] = {
        {"no option: any two files", abc, xyz, "0", "0", "0", kYes},
        {"a prefix by content", abc, abcdef, "0", "0", "1", kYes},
        {"a prefix by content and size", abc, abcdef, "0", "1", "1", kNo},
        {"same size, other bytes", abc, abd, "0", "0", "1", kNo},
        {"same size only", abc, xyz, "0", "1", "0", kYes},
        {"two empty files", e1, e2, "1", "1", "1", kYes},
        {"equal times and contents", abc, abc, "1", "1", "1", kYes},
        {"different times, same bytes", abcdef, copy, "1", "0", "1", kNo},
        {"same bytes without times", abcdef, copy, "0", "1", "1", kYes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask({{1, "1"}, {2, c.a}, {3, c.b}, {4, c.times}, {5, c.sizes}, {6, c.contents}}),
                  c.want)
            << c.name;

    // Where the system has it, the agent's own memory file: a regular file whose reading
    // fails at offset 0 even for root.
    const std::string unreadable = "/proc/self/mem";
    if (access(unreadable.c_str(), F_OK) == 0) {
        EXPECT_EQ(Ask({{1, "1"}, {2, abcdef}, {3, unreadable}, {6, "1"}}), kIoError);
        EXPECT_EQ(Ask({{1, "1"}, {2, abcdef}, {3, unreadable}, {4, "1"}, {6, "1"}}), kNo);
    }
    if (geteuid() != 0) {
        // A file the agent may not read: an error when its contents count, never read when
        // the times already differ.
        ASSERT_EQ(chmod(copy.c_str(), 0), 0);
        EXPECT_EQ(Ask({{1, "1"}, {2, abcdef}, {3, copy}, {6, "1"}}), kIoError);
        EXPECT_EQ(Ask({{1, "1"}, {2, abcdef}, {3, copy}, {4, "1"}, {6, "1"}}), kNo);
    }
}

TEST_F(FileCompareTest, ModeTwoContentAndItsLimit) {
    const std::string searched = File("searched", "line one\nline two\nline three\n");
    struct Case {
        const char* name;
        std::string content;
        Reply want;
    } cases[] = {
        {"contained across lines", "one\nline t", kYes},
        {"the whole file", "line one\nline two\nline three\n", kYes},
        {"case counts", "LINE", kNo},
        {"absent", "line four", kNo},
        {"longer than the file", "line one\nline two\nline three\n\n", kNo},
        {"empty", "", kYes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask({{1, "2"}, {2, searched}, {3, File("content", c.content)}}), c.want)
            << c.name;

    std::string limit(MAX_CONTAINED_FILE_SIZE, 'a');
    limit[12345] = 'b';
    const std::string big = File("big", "x" + limit + "y");
    EXPECT_EQ(Ask({{1, "2"}, {2, big}, {3, File("limit", limit)}}), kYes) << "exactly 8 MiB";
    EXPECT_EQ(Ask({{1, "2"}, {2, big}, {3, File("over", limit + "y")}}),
              (Reply{"301", "The size of the second file cannot exceed 8Mb"}));
}

TEST_F(FileCompareTest, ModeThreeCaseWordsAndReads) {
    const std::string text = File("log", "Disk error: volume full\nERR2 then err\n");
    struct Case {
        const char* name;
        const char *string, *caseSensitive, *wholeWord;
        Reply want;
    } cases[] = {
        {"as written", "error", "1", "0", kYes},
        {"other case, case-sensitive", "ERROR", "1", "0", kNo},
        {"other case, folded", "ERROR", "0", "0", kYes},
        {"part of a word", "erro", "0", "0", kYes},
        {"part of a word, whole words", "erro", "0", "1", kNo},
        {"followed by a colon", "error", "1", "1", kYes},
        {"at the start of the file", "Disk", "1", "1", kYes},
        {"last word, folded", "ERR", "0", "1", kYes},
        {"last word of the file", "err", "1", "1", kYes},
        {"before a digit", "ERR", "1", "1", kNo},
        {"empty string", "", "1", "0", kIoError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask({{1, "3"}, {2, text}, {3, c.string}, {4, c.caseSensitive}, {5, c.wholeWord}}),
                  c.want)
            << c.name;

    // Folding is ASCII only: accented Latin-1 letters keep their case. (Parameters are
    // trimmed of bytes above 127 at their ends, so the accent sits inside the string.)
    const std::string latin = File("latin", "CAF\xc9S [ok]\n");
    EXPECT_EQ(Ask({{1, "3"}, {2, latin}, {3, "caf\xe9s"}, {4, "0"}}), kNo);
    EXPECT_EQ(Ask({{1, "3"}, {2, latin}, {3, "caf\xc9s"}, {4, "0"}}), kYes);
    EXPECT_EQ(Ask({{1, "3"}, {2, latin}, {3, "{ok}"}, {4, "0"}}), kNo);

    // The agent's first read fills its window: the string's length plus one block. A
    // string across that end is found; "err" at or next to it is judged by the file's true
    // neighbours, which lie in the other read.
    const std::string needle = "straddling";
    std::string big(2 * SEARCH_BLOCK, '.');
    big.replace(needle.size() + SEARCH_BLOCK - 4, needle.size(), needle);
    EXPECT_EQ(Ask({{1, "3"}, {2, File("straddle", big)}, {3, needle}, {4, "1"}}), kYes);

    const size_t end = 3 + SEARCH_BLOCK;
    for (size_t at : {end - 4, end - 3, end - 2, end}) {
        struct Variant {
            const char* name;
            char before, after;
            Reply want;
        } variants[] = {
            {"errx", ' ', 'x', kNo}, {"xerr:", 'x', ':', kNo}, {" err ", ' ', ' ', kYes}};
        for (const Variant& v : variants) {
            std::string content(end + 100, '.');
            content.replace(at, 3, "err");
            content[at - 1] = v.before;
            content[at + 3] = v.after;
            EXPECT_EQ(Ask({{1, "3"}, {2, File("edge", content)}, {3, "err"}, {4, "1"}, {5, "1"}}),
                      v.want)
                << v.name << " at " << at;
        }
    }
}
