// "TEST-TextLog" and "TEST-TextLog2" through a running agent, on real log files that the
// tests append to between checks. The state numbers go back to the agent exactly as a
// server reads them from the previous reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "protocol/zib_const.h"
#include "support/process.h"

using namespace e2e;

namespace {

// A number in the "%6.0f" form: at least six characters, right-aligned digits.
double Number(const std::string& s) {
    // The width is a minimum, so a larger number simply grows: -1 arrives as "    -1", while
    // 2684354572 arrives with no padding at all.
    EXPECT_GE(s.size(), 6u) << "'" << s << "'";
    size_t i = s.find_first_not_of(' ');
    EXPECT_NE(i, std::string::npos);
    // A string of nothing but spaces is kept whole here, so the digit check below fails too,
    // instead of substr throwing on npos.
    std::string digits = s.substr(i == std::string::npos ? 0 : i);
    EXPECT_EQ(digits.find_first_not_of("-0123456789"), std::string::npos) << "'" << s << "'";
    return std::strtod(digits.c_str(), nullptr);
}

// What the server keeps between checks: the three numbers as the reply gave them.
struct TState {
    // A size of 0 makes the check a first contact, so a default TState asks the agent to record
    // where the log ends and report no match. The numbers stay strings so that their padding goes
    // back unchanged.
    std::string position = "0", size = "0", time = "0";
};

// One parsed reply. Fields keep these defaults when the reply is a failure or too short, so a -1
// in more or kind means the flag was not read, as opposed to a 0 sent by the agent.
struct TCheck {
    std::string code, message;  // message: the line after a failure code
    // Start of the matched line plus the 1-based column of the match, or 0 without a match. The
    // start is the byte after the single break byte that ended the line before, and further breaks
    // skipped from there are not added. Resuming at byte 16 with breaks at 16 to 18 and "error
    // two" at 19 gives 16 + 1 = 17. A matching expression counts as column 1.
    double value = 0;
    std::string line;
    int more = -1, kind = -1;
    TState state;
    double current = 0;
};

// Splits a reply by line number: code, value, encoded log line, more flag, position, size, time
// and current size, then the filter kind for "TEST-TextLog2". Format errors are recorded with
// EXPECT, so the caller still gets a result to compare.
TCheck Parse(const String& reply, bool withKind) {
    std::vector<std::string> l = Lines(reply);
    TCheck c;
    c.code = l.empty() ? "" : l[0];
    if (c.code != "200") {
        c.message = l.size() > 1 ? l[1] : "";
        // A failure is exactly the code and one message line, with no state numbers. A caller must
        // not carry the state of such a result into the next check.
        EXPECT_EQ(l.size(), 2u) << Text(reply);
        return c;
    }
    EXPECT_EQ(l.size(), withKind ? 9u : 8u) << Text(reply);
    // EXPECT does not stop the function, so a short reply has to leave here before l[2] to l[7]
    // are indexed.
    if (l.size() < 8) return c;
    c.value = Number(l[1]);
    // The log line travels encoded. It is copied with its length, not as a C string, and decoded
    // before the tests compare it.
    String encoded;
    encoded.CopyData(l[2].data(), (int)l[2].size());
    c.line = Text(zibDecodeStrings(encoded));
    EXPECT_TRUE(l[3] == "0" || l[3] == "1") << l[3];
    c.more = l[3] == "1";
    c.state = {l[4], l[5], l[6]};
    // Run for the format checks alone; the values are dropped because the state is kept as text.
    for (const std::string* n : {&l[4], &l[5], &l[6]}) Number(*n);
    c.current = Number(l[7]);
    if (withKind && l.size() > 8) c.kind = l[8] == "1";
    return c;
}

// Lenient counterpart of Number: strtod skips the padding, and no format is checked. Parse has
// already checked the state numbers that the tests pass in.
double Num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Grows the file in place, as a program writing a log does, so positions from earlier replies
// still point at the same bytes. A failed ASSERT leaves this helper but not the test that called
// it.
void Append(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

// Whole seconds, the unit of the time in the state; -1 when the file cannot be examined.
double MTime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (double)st.st_mtime : -1;
}

double Size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (double)st.st_size : -1;
}

// Long scans (files of gigabytes) get more time than the fixture's query.
const int kLongQueryMs = 300000;

class TextLogTest : public AgentTestBase {
protected:
    void SetUp() override {
        // Set before Start, so that the agent is launched with this setting in its configuration.
        config_.Set("textlog", "1");
        Start();
        log_ = dir_.File("app.log");
    }

    String Ask(const char* command, std::initializer_list<String> params, int timeoutMs = 10000) {
        String reply, error;
        int r = zqQuery("127.0.0.1", agent().Port(), String(kPassword),
                        zqBuildRequestText(command, params), timeoutMs, reply, error);
        // A transport failure is recorded here and the reply is returned as it stands, so Parse
        // may add further failures for the same cause.
        EXPECT_EQ(r, ZQ_OK) << Text(error);
        return reply;
    }

    // "TEST-TextLog" with the state of the previous reply.
    TCheck Log(const std::string& file, const std::string& text, const TState& s, int expr = 0,
               int scanAll = 0, int caseSensitive = 1, int wholeWord = 0, int timeoutMs = 10000) {
        // The order of this list is the protocol: file, text, three state numbers, then the four
        // flags. The state strings go in untouched, and the int flags become "1" or "0".
        String reply =
            Ask("TEST-TextLog",
                {String(file.c_str()), zibEncodeStrings(String(text.c_str())),
                 String(s.position.c_str()), String(s.size.c_str()), String(s.time.c_str()),
                 String(expr ? "1" : "0"), String(scanAll ? "1" : "0"),
                 String(caseSensitive ? "1" : "0"), String(wholeWord ? "1" : "0")},
                timeoutMs);
        return Parse(reply, false);
    }

    // "TEST-TextLog2": filters as {text, expression, case, word}; second used when given.
    TCheck Log2(const TState& s, int scanAll, std::vector<std::string> first,
                std::vector<std::string> second = {}, const char* useSecond = nullptr) {
        // The file is log_ in each call. Filter texts are sent exactly as given, without the
        // encoding step of Log, so a test can place an escape such as "%0A" in the request itself.
        std::vector<String> p = {String(log_.c_str()), String(s.position.c_str()),
                                 String(s.size.c_str()), String(s.time.c_str()),
                                 String(scanAll ? "1" : "0")};
        for (const std::string& f : first) p.push_back(String(f.c_str()));
        // An explicit useSecond wins over the default, which lets a test send a complete second
        // filter while the switch holds something other than "1".
        p.push_back(String(useSecond ? useSecond : second.empty() ? "0" : "1"));
        for (const std::string& f : second) p.push_back(String(f.c_str()));
        String reply, error;
        EXPECT_EQ(zqQuery("127.0.0.1", agent().Port(), String(kPassword),
                          zqBuildRequestText("TEST-TextLog2", p.data(), (int)p.size()), 10000,
                          reply, error),
                  ZQ_OK);
        return Parse(reply, true);
    }

    // First contact with the log as it is now; the state that the next check starts from.
    TState Contact(const std::string& request, std::string file = "") {
        // The request may be a pattern; file is then the real path that the expected size and time
        // are taken from.
        if (file.empty()) file = request;
        TCheck c = Log(request, "error", TState());
        EXPECT_EQ(c.code, "200");
        EXPECT_EQ(c.value, 0);
        // The resume position is the last byte, not the end: "start\n" has 6 bytes and gives 5.
        // The next check therefore begins on the old line break, which it skips, and this is why
        // many expected values below start with 5.
        EXPECT_EQ(Num(c.state.position), Size(file) - 1);
        EXPECT_EQ(Num(c.state.size), Size(file));
        EXPECT_EQ(Num(c.state.time), MTime(file));
        return c.state;
    }

    std::string log_;
};

TEST_F(TextLogTest, FirstContactUnchangedGrowthAndTheMoreFlag) {
    WriteFile(log_, "");
    TCheck empty = Log(log_, "error", TState());
    EXPECT_EQ(empty.state.position, "    -1");
    EXPECT_EQ(empty.state.size, "     0");  // so the next check is a first contact again
    WriteFile(log_, "old error\n");
    TCheck first = Log(log_, "error", empty.state);
    EXPECT_EQ(first.value, 0);  // what the file held is not reported
    EXPECT_EQ(first.line, "");
    EXPECT_EQ(first.more, 0);
    EXPECT_EQ(Num(first.state.position), 9);
    EXPECT_EQ(Num(first.state.size), 10);
    EXPECT_EQ(Num(first.state.time), MTime(log_));
    EXPECT_EQ(first.current, 10);

    TCheck same = Log(log_, "error", first.state);
    EXPECT_EQ(same.value, 0);
    EXPECT_EQ(same.line, "");
    EXPECT_EQ(same.state.position, first.state.position);
    EXPECT_EQ(same.state.size, first.state.size);
    EXPECT_EQ(same.state.time, first.state.time);

    Append(log_, "a error one\nplain\nb error two\n");  // bytes 10..40
    TCheck one = Log(log_, "error", same.state);
    EXPECT_EQ(one.value, 9 + 3);  // the line's length starts at the skipped break
    EXPECT_EQ(one.line, "a error one");
    EXPECT_EQ(one.more, 1);
    // The line fills bytes 10 to 20 and its break is byte 21, so the scan resumes at 22.
    EXPECT_EQ(Num(one.state.position), 22);
    EXPECT_EQ(one.state.size, first.state.size);  // so that the next check cannot skip
    EXPECT_EQ(one.state.time, first.state.time);
    EXPECT_EQ(one.current, 40);

    TCheck two = Log(log_, "error", one.state);
    // Resuming at 22, "plain" and its break take bytes 22 to 27. The next line starts at 28 and
    // "error" is at column 3.
    EXPECT_EQ(two.value, 28 + 3);
    EXPECT_EQ(two.line, "b error two");
    // The flag falls to 0 once no further match follows, and at that point the real size and time
    // enter the state. An unchanged file can then be passed over.
    EXPECT_EQ(two.more, 0);
    EXPECT_EQ(Num(two.state.position), 40);
    EXPECT_EQ(Num(two.state.size), 40);
    EXPECT_EQ(Num(two.state.time), MTime(log_));

    TCheck quiet = Log(log_, "error", two.state);
    EXPECT_EQ(quiet.value, 0);
    EXPECT_EQ(quiet.state.position, two.state.position);

    // Only the time changed: the file is looked at, nothing is read again (a resume position
    // equal to the size is no truncation), and the new time is recorded.
    struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log_.c_str(), ts, 0), 0);
    TCheck touched = Log(log_, "error", quiet.state);
    EXPECT_EQ(touched.value, 0);
    EXPECT_EQ(touched.line, "");
    EXPECT_EQ(Num(touched.state.position), 40);
    EXPECT_EQ(Num(touched.state.size), 40);
    EXPECT_EQ(Num(touched.state.time), 1500000000);
}

TEST_F(TextLogTest, ScanAllReportsTheLastMatch) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    Append(log_, "x error 1\nnothing\nyy error 2\nnothing\n");
    TCheck c = Log(log_, "error", s, 0, 1);
    EXPECT_EQ(c.line, "yy error 2");
    // The appended lines start at bytes 6, 16, 24 and 35. The last match is in the one at 24, at
    // column 4.
    EXPECT_EQ(c.value, 24 + 4);
    EXPECT_EQ(c.more, 0);
    EXPECT_EQ(Num(c.state.position), Size(log_));
    EXPECT_EQ(Num(c.state.size), Size(log_));
    EXPECT_EQ(Num(c.state.time), MTime(log_));
}

TEST_F(TextLogTest, LineEndsBlankLinesAndPositions) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    Append(log_, "one error\r\n\r\nerror two\rthree\n\n\nerror four\n");
    // Byte map of the appended text: "one error" 6 to 14, CR 15, LF 16, CR 17, LF 18, "error two"
    // 19 to 27, CR 28, "three" 29 to 33, LF 34 to 36, "error four" 37 to 46, LF 47. A lone CR ends
    // a line as well, so the second check resumes at 29.
    struct {
        double value;
        const char* line;
        int more;
        double position;
    } expected[] = {
        {5 + 5, "one error", 1, 16},  // CR LF ends it; its LF starts the next line's length
        {16 + 1, "error two", 1, 29},
        {35 + 1, "error four", 0, 48},
    };
    for (const auto& e : expected) {
        TCheck c = Log(log_, "error", s);
        EXPECT_EQ(c.value, e.value) << e.line;
        EXPECT_EQ(c.line, e.line);
        EXPECT_EQ(c.more, e.more) << e.line;
        EXPECT_EQ(Num(c.state.position), e.position) << e.line;
        // Each row depends on the one before it, because the resume position moves on with every
        // check.
        s = c.state;
    }
    EXPECT_EQ(Num(s.size), 48);
}

TEST_F(TextLogTest, PartialLineWaitsForItsBreak) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    Append(log_, "half an err");
    TCheck waiting = Log(log_, "error", s);
    EXPECT_EQ(waiting.value, 0);
    // The position stays at the old break while the size moves on to 17. Moving the position as
    // well would lose "half an err", and the finished line could no longer be reported whole.
    EXPECT_EQ(Num(waiting.state.position), 5);
    EXPECT_EQ(Num(waiting.state.size), Size(log_));
    Append(log_, "or line\n");
    TCheck whole = Log(log_, "error", waiting.state);
    EXPECT_EQ(whole.line, "half an error line");
    EXPECT_EQ(whole.value, 5 + 9);
    EXPECT_EQ(Num(whole.state.position), Size(log_));
}

TEST_F(TextLogTest, TruncatedLogIsReadFromItsStart) {
    WriteFile(log_, "a long first line of the log\nand a second one\n");
    TState s = Contact(log_);
    WriteFile(log_, "x\nnew error\n");  // shorter than the resume position
    // The resume position is 45 but the file now has 12 bytes, so reading starts again at 0. "x"
    // and its break take bytes 0 and 1, which puts "new error" at 2 with the match at column 5.
    TCheck c = Log(log_, "error", s);
    EXPECT_EQ(c.line, "new error");
    EXPECT_EQ(c.value, 2 + 5);
    EXPECT_EQ(Num(c.state.position), 12);
}

TEST_F(TextLogTest, ExpressionsFlagsAndTheLineCut) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    std::string longLine = "ERROR " + std::string(3000, 'x');
    Append(log_, "debug error\nan ERR\n" + longLine + "\ndisk Error\n");
    // All cases start from the same state and scan the same four lines, so the order of the rows
    // does not matter. Without scanAll the first matching line is the one expected: folding case
    // turns the first row's empty result into the long line, cut to 1024 bytes.
    struct {
        const char* text;
        int expr, caseSensitive, wholeWord;
        std::string line;
    } cases[] = {
        {"'error' and not 'debug'", 1, 1, 0, ""},
        {"'error' and not 'debug'", 1, 0, 0, longLine.substr(0, 1024)},
        {"(not 'debug') and ('disk' or 'volume')", 1, 1, 0, "disk Error"},
        {"'error' or bad", 1, 0, 0, ""},  // an expression with an error matches nothing
        {"err", 0, 0, 1, "an ERR"},
        {"Error", 0, 1, 0, "disk Error"},
    };
    for (const auto& k : cases) {
        TCheck c = Log(log_, k.text, s, k.expr, 0, k.caseSensitive, k.wholeWord);
        EXPECT_EQ(c.code, "200");
        EXPECT_EQ(c.line, k.line) << k.text;
        EXPECT_EQ(c.value > 0, !k.line.empty()) << k.text;
    }
}

TEST_F(TextLogTest, LinesLongerThanAReadAreMatchedWhole) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    std::string big = std::string(700000, 'a') + " error";
    Append(log_, big + "\nshort\n" + std::string(600000, 'b') + "\n");
    TCheck plain = Log(log_, "error", s, 0, 0);
    // The 700000 letters and a space put "error" at column 700002. The match lies far beyond the
    // 1024 bytes that come back as the line.
    EXPECT_EQ(plain.value, 5 + 700002);
    EXPECT_EQ(plain.line, big.substr(0, 1024));
    // Text remains after the match, but none of it matches. The flag thus stands for another
    // match, not for unread bytes, and the position goes to the end of the file.
    EXPECT_EQ(plain.more, 0);
    EXPECT_EQ(Num(plain.state.position), Size(log_));
    TCheck expr = Log(log_, "'error' and not 'b'", s, 1, 1);
    // The expression holds for the first long line and fails for the line of b's. Even a scan of
    // everything reports the first line, at column 1.
    EXPECT_EQ(expr.value, 5 + 1);
    EXPECT_EQ(Num(expr.state.position), Size(log_));
}

TEST_F(TextLogTest, FileNamePatternsLinksFoldersAndPipes) {
    WriteFile(dir_.File("other.txt"), "error\n");
    WriteFile(log_, "start\n");
    // The pattern fits app.log but not other.txt, so the state must describe app.log.
    TState s = Contact(dir_.File("ap?.l*"), log_);
    Append(log_, "new error\n");
    EXPECT_EQ(Log(dir_.File("a*.log"), "error", s).line, "new error");
    ASSERT_EQ(symlink(log_.c_str(), dir_.File("link.log").c_str()), 0);
    ASSERT_EQ(mkdir(dir_.File("folder.log").c_str(), 0755), 0);
    // Opening a pipe for reading blocks until a writer appears, and none does here. An agent that
    // opened it would miss the query's time-out instead of answering 301.
    ASSERT_EQ(mkfifo(dir_.File("fifo.log").c_str(), 0644), 0);
    struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"link.log", "File does not exist"},
        {"folder.log", "File does not exist"},
        {"nothing*.log", "File does not exist"},
        {"fifo.log", "File \"fifo.log\" not found"},
    };
    for (const auto& k : cases) {
        TCheck c = Log(dir_.File(k.name), "error", s);
        EXPECT_EQ(c.code, "301") << k.name;
        EXPECT_EQ(c.message, k.message) << k.name;
    }
    EXPECT_EQ(Log(dir_.File("missing-folder/app.log"), "error", s).message, "File does not exist");
}

TEST_F(TextLogTest, BadStateNumbersAndScanFailures) {
    WriteFile(log_, "start\n");
    // One bad number per row, in position, size and time in turn: a trailing letter, a fraction
    // and a plus sign.
    const char* bad[][3] = {{"12x", "1", "1"}, {"1", "1.5", "1"}, {"1", "1", "+3"}};
    for (auto& b : bad) {
        TCheck c = Log(log_, "error", TState{b[0], b[1], b[2]});
        EXPECT_EQ(c.code, "501") << b[0] << b[1] << b[2];
        EXPECT_EQ(c.message, "Wrong parameter");
    }
    // The file is resolved before the state is read.
    EXPECT_EQ(Log(dir_.File("missing.log"), "error", TState{"12x", "1", "1"}).message,
              "File does not exist");
    TCheck empty = Log(log_, "error", TState{"", "", ""});  // empty numbers count as 0
    EXPECT_EQ(empty.code, "200");
    EXPECT_EQ(Num(empty.state.position), 5);

    // The non-zero size keeps this from being a first contact, so the negative position is really
    // used for a seek. A minus sign passes the number check, unlike the plus sign above.
    TCheck seek = Log(log_, "error", TState{"-5", "3", "1"});
    EXPECT_EQ(seek.code, "301");
    EXPECT_EQ(seek.message, "fseek error");

    // A regular file this process cannot read: its own, without permissions; for root, which
    // reads past permissions, a write-only kernel setting.
    std::string locked = log_;
    ASSERT_EQ(chmod(log_.c_str(), 0), 0);
    if (geteuid() == 0) locked = "/proc/sys/vm/drop_caches";
    // The probe opens the file the way a reader would. If that works, or the path is missing, this
    // system cannot produce the error and the case is left out.
    int probe = open(locked.c_str(), O_RDONLY | O_NONBLOCK);
    if (probe >= 0 || access(locked.c_str(), F_OK) != 0) {
        if (probe >= 0) close(probe);
        std::printf("no unreadable regular file here: the \"Cannot open file\" case is skipped\n");
        return;
    }
    TCheck c = Log(locked, "error", TState{"0", "3", "1"});
    EXPECT_EQ(c.code, "301");
    EXPECT_EQ(c.message, "Cannot open file");
}

TEST_F(TextLogTest, SecondFilterAndFilterKind) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    Append(log_, "only warn here\nboth error and warn\n");
    std::vector<std::string> err = {"error", "0", "1", "0"};
    std::vector<std::string> warn = {"'warn' and not 'error'", "1", "1", "0"};
    TCheck a = Log2(s, 0, err, warn);
    EXPECT_EQ(a.code, "200");
    EXPECT_EQ(a.line, "only warn here");
    // The second filter is an expression, so its match counts as column 1.
    EXPECT_EQ(a.value, 5 + 1);
    // Kind is 1 when the first filter matched, and 0 for the second filter or for no match. Value
    // tells those last two apart.
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.more, 1);
    TCheck b = Log2(a.state, 0, err, warn);
    EXPECT_EQ(b.line, "both error and warn");
    // The first line and its break fill bytes 6 to 20, so this line starts at 21 with "error" at
    // column 6.
    EXPECT_EQ(b.value, 20 + 1 + 6);
    EXPECT_EQ(b.kind, 1);
    EXPECT_EQ(b.more, 0);
    EXPECT_EQ(Num(b.state.position), Size(log_));

    TCheck firstOnly = Log2(s, 1, err);  // without the second filter the warn line is not news
    EXPECT_EQ(firstOnly.line, "both error and warn");
    EXPECT_EQ(firstOnly.kind, 1);
    TCheck none = Log2(b.state, 1, err, warn);
    EXPECT_EQ(none.value, 0);
    EXPECT_EQ(none.kind, 0);
    EXPECT_EQ(Log2(TState{"x", "0", "0"}, 0, err).message, "Wrong parameter");
}

// Each filter's text, expression, case and whole-word flags at their own lines, the second
// filter only when line 10 is "1", and the texts decoded.
TEST_F(TextLogTest, FilterParametersAtTheirLines) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    Append(log_, "an ERROR\nerrors\nup 5%0A\n");
    const std::vector<std::string> none = {"nothing", "0", "1", "0"};
    // Each row is chosen so that a flag read from the wrong line changes the result: "an ERROR"
    // needs case folding, "errors" fails as a whole word, and "up 5%0A" would match "%0A" only if
    // the text were left undecoded.
    struct {
        const char* name;
        std::vector<std::string> first, second;
        const char* useSecond;
        std::string line;
        int kind;
    } cases[] = {
        {"case-sensitive", {"error", "0", "1", "0"}, {}, nullptr, "errors", 1},
        {"folded, whole words", {"error", "0", "0", "1"}, {}, nullptr, "an ERROR", 1},
        {"case-sensitive, whole words", {"error", "0", "1", "1"}, {}, nullptr, "", 0},
        {"an expression", {"'error' and not 's'", "1", "0", "0"}, {}, nullptr, "an ERROR", 1},
        {"decoded text", {"%0A", "0", "1", "0"}, {}, nullptr, "", 0},
        {"second, folded, whole words", none, {"error", "0", "0", "1"}, "1", "an ERROR", 0},
        {"second, case-sensitive", none, {"error", "0", "1", "0"}, "1", "errors", 0},
        {"second, an expression", none, {"'errors'", "1", "1", "1"}, "1", "errors", 0},
        {"second, decoded text", none, {"%0A", "0", "1", "0"}, "1", "", 0},
        {"second not in use", none, {"error", "0", "0", "0"}, "true", "", 0},
    };
    for (const auto& k : cases) {
        TCheck c = Log2(s, 0, k.first, k.second, k.useSecond);
        EXPECT_EQ(c.code, "200") << k.name;
        EXPECT_EQ(c.line, k.line) << k.name;
        EXPECT_EQ(c.kind, k.kind) << k.name;
    }
    // Decoded, the text is a line break, which no log line contains. Taken literally it would
    // match "up 5%0A".
    EXPECT_EQ(Log(log_, "%0A", s).line, "") << "the search text of \"TEST-TextLog\" is decoded";
    // "up 5%0A" starts at byte 22 and the match is at column 4.
    EXPECT_EQ(Log(log_, "5%0", s).value, 22 + 4);  // an escape needs three bytes
}

TEST_F(TextLogTest, ResumePositionsPastTwoGibibytes) {
    const double big = 2.5 * 1024 * 1024 * 1024;
    {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file leaves a hole that reads as zero bytes, so the size passes 2 GiB
        // without that much disk space.
        ASSERT_EQ(ftruncate(fd, (off_t)big), 0) << "no sparse files here";
        close(fd);
    }
    Append(log_, "\nfirst error\n");
    TState s = Contact(log_);
    EXPECT_EQ(s.position, "2684354572");  // the whole number, not a 32-bit remainder
    Append(log_, "later error\nand another error\n");
    TCheck c = Log(log_, "error", s, 0, 0);
    EXPECT_EQ(c.line, "later error");
    // The 13 bytes "\nfirst error\n" make the size big + 13 and the resume position big + 12.
    // "error" is at column 7 of the new line.
    EXPECT_EQ(c.value, big + 12 + 7);
    EXPECT_EQ(c.more, 1);
    TCheck d = Log(log_, "error", c.state, 0, 0);
    EXPECT_EQ(d.line, "and another error");
    EXPECT_EQ(Num(d.state.position), Size(log_));
    EXPECT_EQ(Num(d.state.size), Size(log_));
}

TEST_F(TextLogTest, LineOfMoreThanTwoGibibytesInBoundedMemory) {
    WriteFile(log_, "start\n");
    TState s = Contact(log_);
    const double zeros = 2.0 * 1024 * 1024 * 1024 + 4096;
    {
        // Opened without O_TRUNC, so "start\n" survives and ftruncate only extends the file. The
        // zero bytes and the appended " error" form one line starting at byte 6.
        int fd = open(log_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)(6 + zeros)), 0) << "no sparse files here";
        close(fd);
    }
    Append(log_, " error\nnext\n");
    // A peak figure does not fall again, so the difference between the two readings shows how far
    // this one query raised it.
    long before = support::PeakResidentKiB(agent().Pid());
    TCheck c = Log(log_, "error", s, 0, 1, 1, 1, kLongQueryMs);
    EXPECT_EQ(c.code, "200");
    // The zero bytes and a space come before "error", which puts it at column zeros + 2, beyond
    // what a signed 32-bit integer holds.
    EXPECT_EQ(c.value, 5 + zeros + 2);
    // Zero bytes are ordinary line content and have to survive the reply; treating them as
    // terminators would give an empty line.
    EXPECT_EQ(c.line, std::string(1024, '\0'));
    EXPECT_EQ(c.more, 0);
    EXPECT_EQ(Num(c.state.position), Size(log_));
    long after = support::PeakResidentKiB(agent().Pid());
    if (before < 0 || after < 0) {
        std::printf("no peak memory figure on this system: memory use not checked\n");
        return;
    }
    // The limit is 64 MiB for a line of over 2 GiB, so a scan that held the whole line in memory
    // would fail here.
    EXPECT_LT(after - before, 64 * 1024)
        << "peak resident KiB before " << before << ", after " << after;
}

}  // namespace
