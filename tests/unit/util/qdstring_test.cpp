/*
 * Checks a byte string class, its free ASCII helpers and a list of such strings purely through
 * return values and buffer contents. String keeps a pointer and a length, and the terminating zero
 * is written on request by SetZero, so tests compare by length or call SetZero before reading the
 * data as a C string. Positions in strings count from 1, which leaves 0 to mean "not found", while
 * list indexes count from 0. Many cases sit on a boundary: a full block, a null pointer, an empty
 * argument or a position just past the end.
 */
#include "util/qdstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// The explicit length lets embedded zeros through and needs no terminator. A string without a
// buffer has null Data(), which std::string must not be given, so "" stands in.
std::string S(const String& s) { return std::string(s.Data() ? s.Data() : "", s.Length()); }

TEST(String, GrowthPolicyAndFixedCapacity) {
    String s;
    EXPECT_EQ(s.Data(), nullptr);
    for (int i = 0; i < 127; i++) s.AddChar('x');
    s.SetZero();  // 127 bytes fit in one block with room for the terminator
    EXPECT_EQ(s.Length(), 127);
    s.AddChar('y');
    EXPECT_EQ(s.Length(), 128);
    s.SetZero();  // full block: the terminator needs a second one
    EXPECT_EQ(s.Data()[128], '\0');

    // A capacity given at construction is a hard limit: six bytes are cut to three, a further
    // AddChar is dropped, and CopyData is cut the same way.
    String fixed(3);
    fixed.AddData("abcdef");
    EXPECT_EQ(S(fixed), "abc");
    fixed.AddChar('z');
    EXPECT_EQ(S(fixed), "abc");
    fixed.CopyData("wxyz");
    EXPECT_EQ(S(fixed), "wxy");

    // SetZero must allocate even when nothing was ever added, and at least the first 256 bytes
    // must read as zero.
    String never;
    never.SetZero();
    ASSERT_NE(never.Data(), nullptr);
    for (int i = 0; i < 256; i++) ASSERT_EQ(never.Data()[i], '\0');
}

TEST(String, ConcatenationIsExactThenGrowsNormally) {
    String ab("ab");
    String abc = ab + "c";
    EXPECT_EQ(S(abc), "abc");
    abc.SetZero();  // exact size: must enlarge to terminate
    EXPECT_STREQ(abc.Data(), "abc");
    abc += "defghijklmnopqrstuvwxyz";
    abc += 'A';
    abc += String("BC");
    EXPECT_EQ(S(abc), "abcdefghijklmnopqrstuvwxyzABC");
    // The cast selects the C string overload; a null pointer there adds nothing.
    EXPECT_EQ(S(ab + static_cast<const char*>(nullptr)), "ab");
    EXPECT_EQ(S(ab + '!'), "ab!");
    EXPECT_EQ(S(ab + String("cd")), "abcd");
}

TEST(String, CopyAddAndSelfAliasing) {
    String s("hello");
    s.AddData(s.Data(), s.Length());  // appending own bytes survives the reallocation
    EXPECT_EQ(S(s), "hellohello");
    s.CopyData(s.Data(), 3);  // copying from the own start is a no-op
    EXPECT_EQ(S(s), "hellohello");
    s.CopyData("");
    EXPECT_EQ(s.Length(), 0);
    EXPECT_NE(s.Data(), nullptr);  // an empty C string keeps the buffer
    // Unlike "", a null pointer gives up the buffer, so Data() is null again.
    s.CopyData(nullptr);
    EXPECT_EQ(s.Data(), nullptr);
    String withNul;
    withNul.AddData("a\0b", 3);
    EXPECT_EQ(withNul.Length(), 3);
    EXPECT_TRUE(withNul == String(withNul));
    // Comparison has to take the length into account: one that stopped at the first zero byte
    // would call "a\0b" equal to "a".
    EXPECT_FALSE(withNul == "a");
    EXPECT_TRUE(String() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(String("x") != "y");
}

TEST(String, SetLengthAndStrCpy) {
    String s;
    s.SetLength(1024);
    ASSERT_NE(s.Data(), nullptr);
    EXPECT_EQ(s.Data()[1023], '\0');
    s.Data()[0] = 'o';
    s.Data()[1] = 'k';
    s.SetLength(2);
    EXPECT_EQ(S(s), "ok");

    char buf[8] = "zzzzzzz";
    // The size counts the terminator, so 4 leaves room for three characters.
    String("abcdef").StrCpy(buf, 4);
    EXPECT_STREQ(buf, "abc");
    String().StrCpy(buf, 4);
    EXPECT_STREQ(buf, "");
    // A size of -1 lifts the limit; the caller's buffer must then hold the whole text, here 6 + 1
    // of 8 bytes.
    String("abcdef").StrCpy(buf, -1);
    EXPECT_STREQ(buf, "abcdef");
    buf[0] = 'q';
    // With size 0 not even a terminator may be written, which the 'q' marker shows.
    String("abc").StrCpy(buf, 0);
    EXPECT_EQ(buf[0], 'q');
}

TEST(String, PosCopyDelete) {
    String abc("abc");
    EXPECT_EQ(abc.Pos('b'), 2);
    EXPECT_EQ(abc.Pos('z'), 0);
    EXPECT_EQ(String().Pos("a"), 0);
    EXPECT_EQ(abc.Pos(""), 0);
    EXPECT_EQ(abc.Pos("bc"), 2);
    // The second argument skips that many leading bytes, but the result still counts from the
    // start of the string.
    EXPECT_EQ(abc.Pos("c", 1), 3);
    EXPECT_EQ(abc.Pos(String("abcd")), 0);

    String t("abcdef");
    // A count reaching past the end is clipped: from position 3 of six bytes, 100 yields the last
    // four.
    EXPECT_EQ(S(t.Copy(3, 100)), "cdef");
    EXPECT_EQ(S(t.Copy(7, 1)), "");
    EXPECT_EQ(S(t.Copy(2, 0)), "");
    EXPECT_EQ(S(t.Copy(1, 6)), "abcdef");

    struct {
        int start, count;
        const char* want;
    } del[] = {
        {5, 10, "abcd"}, {0, 1, "abcdef"}, {7, 1, "abcdef"}, {2, 0, "abcdef"}, {2, 2, "adef"},
    };
    // Delete clips its count too, so {5, 10} removes just "ef". A start of 0 or 7 lies outside the
    // six bytes and changes nothing.
    for (auto& c : del) {
        String d("abcdef");
        d.Delete(c.start, c.count);
        EXPECT_EQ(S(d), c.want) << c.start << "," << c.count;
    }
}

TEST(String, GetWordFields) {
    // Empty fields count, so "a,,c" has three and the second is "". Numbers below 1 give the first
    // field, numbers past the last give "". INT_MIN matters because subtracting 1 from it would
    // overflow.
    struct {
        const char* text;
        int n;
        const char* want;
    } cases[] = {
        {"a,,c", 1, "a"},  {"a,,c", 2, ""},  {"a,,c", 3, "c"}, {"a,,c", 4, ""},
        {"a,,c", 9, ""},   {"a,,c", 0, "a"}, {"", 1, ""},      {"ab,cd,", 2, "cd"},
        {"ab,cd,", 3, ""}, {",x", 1, ""},    {",x", 2, "x"},   {"a,b", INT_MIN, "a"},
    };
    for (auto& c : cases)
        EXPECT_EQ(S(String(c.text).GetWord(c.n, ',')), c.want) << c.text << " #" << c.n;
}

TEST(String, TrimRemoveRepeatsLowerCase) {
    // The \xE9 literals are split because a hex escape would otherwise take the following "ab" as
    // more digits. Trim strips such bytes at the ends like blanks.
    struct {
        const char* in;
        const char* want;
    } trim[] = {
        {" \t x y \r\n", "x y"},
        {"   ", ""},
        {"\xE9"
         "ab"
         "\xE9",
         "ab"},
        {"x", "x"},
        {"", ""},
    };
    for (auto& c : trim) {
        String s(c.in);
        EXPECT_EQ(S(s.Trim()), c.want);
    }
    EXPECT_EQ(S(String("a   b  c").RemoveRepeats(' ')), "a b c");
    EXPECT_EQ(S(String("   a").RemoveRepeats(' ')), " a");
    EXPECT_EQ(S(String("AbC\xC9z").LowerCase()), "abc\xC9z");  // bytes above 127 untouched
}

TEST(String, ReplaceAll) {
    // cs set to 0 ignores case when matching. An empty search text matches nothing, so the text
    // comes back as it was.
    struct {
        const char* text;
        const char* find;
        const char* repl;
        int cs;
        const char* want;
    } cases[] = {
        {"aa", "a", "b", 1, "bb"},
        {"sh %script%", "%SCRIPT%", "/tmp/s", 0, "sh /tmp/s"},
        {"sh %script%", "%SCRIPT%", "/tmp/s", 1, "sh %script%"},
        {"x\r\n\r\n", "\r\n", "\n", 1, "x\n\n"},
        {"aaa", "aa", "a", 1, "aa"},  // no overlap, replacement not searched again
        {"abc", "", "z", 1, "abc"},
        {"ab", "abc", "z", 1, "ab"},
    };
    for (auto& c : cases) {
        String s(c.text);
        EXPECT_EQ(S(s.ReplaceAll(c.find, c.repl, c.cs)), c.want) << c.text;
        EXPECT_EQ(S(s), c.text);  // receiver unchanged
    }
}

TEST(String, SearchWholeWordAndCase) {
    String s("concatenate Cat");
    // The second argument demands matching case, the third a whole word. Position 4 is the "cat"
    // inside "concatenate", which the whole-word search passes over to reach "Cat" at 13.
    EXPECT_EQ(s.Search("cat", 0, 1), 13);
    EXPECT_EQ(s.Search("cat", 0, 0), 4);
    EXPECT_EQ(s.Search("cat", 1, 1), 0);
    EXPECT_EQ(s.Search("", 0, 0), 0);
    EXPECT_EQ(String().Search("a", 0, 0), 0);
    EXPECT_EQ(String("aab ab").Search("ab", 1, 1), 5);  // overlapping candidates are tried
    EXPECT_EQ(String("x-cat").Search("cat", 1, 1), 3);  // punctuation is a word boundary
}

TEST(Ascii, FreeHelpers) {
    char a[] = "MiXeD\xC9";
    EXPECT_STREQ(strlower(a), "mixed\xC9");
    EXPECT_STREQ(strupper(a), "MIXED\xC9");
    char b[] = "abcd";
    strupper(b, 2);
    EXPECT_STREQ(b, "ABcd");
    EXPECT_EQ(UpCase('q'), 'Q');
    EXPECT_EQ(LoCase('Q'), 'q');
    EXPECT_EQ(LoCase('1'), '1');

    // An empty text passes, since no byte in it fails. The form without a length lets '-' through,
    // while the one with a length refuses it.
    EXPECT_TRUE(isdecimalnum(""));
    EXPECT_TRUE(isdecimalnum("1-2"));
    EXPECT_FALSE(isdecimalnum("12a"));
    EXPECT_FALSE(isdecimalnum("-12", 3));
    EXPECT_TRUE(isdecimalnum("123", 3));
    EXPECT_TRUE(isdecimalnum("x", 0));

    EXPECT_EQ(memposi("xxABC", 5, "abc", 3), 3);
    EXPECT_EQ(mempos("xxABC", 5, "abc", 3), 0);
    EXPECT_EQ(mempos("xxABC", 5, "ABC", 3), 3);
    EXPECT_EQ(mempos("ab", 2, "abc", 3), 0);
    EXPECT_EQ(mempos(nullptr, 2, "a", 1), 0);
    EXPECT_EQ(mempos("a", 1, "a", 0), 0);
}

TEST(TStrList, AddIndexDelete) {
    TStrList l;
    // Both temporaries die at the end of each statement, so reading "128" back later relies on
    // storage the list itself holds.
    for (int i = 0; i < 129; i++) l.Add(String(std::to_string(i).c_str()));
    EXPECT_EQ(l.Count(), 129);
    EXPECT_EQ(S(l[128]), "128");
    l.Clear();
    EXPECT_EQ(l.Count(), 0);

    l.Add("a");
    // An empty string takes a slot like any other entry, and Delete(0) moves it down to index 0.
    l.Add(String());
    l.Add("c");
    EXPECT_EQ(l[1].Length(), 0);
    l.Delete(0);
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(S(l[0]), "");
    EXPECT_EQ(S(l[1]), "c");
    l.DeleteLast();
    EXPECT_EQ(l.Count(), 1);
}

TEST(TStrList, OutOfRangeIsReportedAndHarmless) {
    TStrList l;
    l.Add("only");
    // Errors go to stderr, so the capture must start before the bad calls. The read yields an
    // empty string, the deletion leaves the entry in place, and both messages must carry the
    // method's full signature.
    testing::internal::CaptureStderr();
    String r = l[5];
    l.Delete(-1);
    TStrList empty;
    empty.DeleteLast();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.Length(), 0);
    EXPECT_EQ(l.Count(), 1);
    EXPECT_NE(err.find("qdstring"), std::string::npos);
    EXPECT_NE(err.find("String TStrList::operator[](int)"), std::string::npos);
    EXPECT_NE(err.find("void TStrList::Delete(int)"), std::string::npos);
}

}  // namespace
