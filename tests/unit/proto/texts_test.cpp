// Request parameters, reply builders and value encodings.
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "proto_test_util.h"
#include "protocol/zib_const.h"

namespace {

// Checks the text layer of the protocol in three parts: reading parameters out of a request,
// building a reply line by line, and the codecs for strings, numbers and booleans. Requests are
// made by setting their text directly, so no connection is involved. Most tests walk a table of
// cases and compare the result as a std::string, which keeps NUL bytes visible to the comparison.
// The time test changes the TZ of the whole process and must put it back before it ends.
PXRequest Params(const std::string& text) {
    PXRequest r;
    r.text = S(text);
    return r;
}

}  // namespace

// Lines count from 1, and a line that is not there reads as empty, just like a blank one. With
// trim set, blanks, control bytes and the byte \xe9 go from both ends of the value.
TEST(Params, PositionalLines) {
    struct Case {
        std::string text;
        int index, trim;
        std::string want;
    } cases[] = {
        {"a\nb\n\r", 1, 1, "a"},
        {"a\nb\n\r", 2, 1, "b"},
        {"a\nb\n\r", 3, 1, ""},  // the CR line trims away
        {"a\nb\n\r", 3, 0, "\r"},
        {"a\nb\n\r", 4, 1, ""},
        {"a\nb\n\r", 9, 1, ""},
        {" a \nb", 0, 0, " a "},  // below 1 means line 1, untrimmed here
        {" a \nb", -5, 1, "a"},
        {"a\n\nc", 2, 0, ""},
        {"a\n\nc", 3, 0, "c"},  // the last line needs no LF
        {"a\nb\n", 3, 0, ""},   // the text ends right after the LF before line 3
        {"", 1, 0, ""},
        {std::string("x\0y\nz", 5), 1, 0, std::string("x\0y", 3)},
        {"\t v \xe9\n", 1, 1, "v"},
    };
    for (const auto& c : cases) {
        // PrintToString shows control bytes and NUL as escapes, so a failing case can be told from
        // its neighbours.
        SCOPED_TRACE("text " + ::testing::PrintToString(c.text) + " index " +
                     std::to_string(c.index));
        EXPECT_EQ(Str(Params(c.text).GetParam(c.index, c.trim)), c.want);
    }
    // The count is the number of line feeds, not of readable lines. Here the CR after the second
    // LF adds nothing, though GetParam(3, 0) does return it.
    EXPECT_EQ(Params("a\nb\n\r").GetParamsCount(), 2);
    EXPECT_EQ(Params("").GetParamsCount(), 0);
    EXPECT_EQ(Params("no line feed").GetParamsCount(), 0);
    EXPECT_EQ(Params("\n\n\n").GetParamsCount(), 3);
}

TEST(Params, NamedLines) {
    // The text mixes lines with and without '=', a repeated key and an empty name. Its last line
    // has no LF, which hides it from the search by name although GetParam by position would read
    // it.
    const PXRequest r =
        Params("first\n key = value one \nkey=second\nempty=\nx==y\n=anon\nlast=not counted");
    EXPECT_EQ(Str(r.GetNamedParam("key")), "value one");  // the first match wins, trimmed
    EXPECT_EQ(Str(r.GetNamedParam("x")), "=y");           // split at the first '='
    EXPECT_EQ(Str(r.GetNamedParam("empty")), "");
    EXPECT_EQ(Str(r.GetNamedParam("")), "anon");
    EXPECT_EQ(Str(r.GetNamedParam("KEY")), "");   // case-sensitive
    EXPECT_EQ(Str(r.GetNamedParam("last")), "");  // the line has no LF
    EXPECT_EQ(Str(r.GetNamedParam("first")), "");
    // A null name finds nothing; it is not taken as the empty name, which would give "anon".
    EXPECT_EQ(Str(r.GetNamedParam(nullptr)), "");
}

// The handlers' parameter readers: the value on success, else the whole "501" answer.
TEST(Params, ReadersAnswer501Themselves) {
    PXRequest req;
    req.text = " 42 \nabc\n\n-7\n";
    struct {
        int n;
        int ok;
        int value;
    } ints[] = {{1, 1, 42}, {2, 0, 0}, {3, 1, 0}, {4, 1, -7}, {9, 1, 0}};
    for (const auto& c : ints) {
        // A failed reader fills the reply, so each case needs a fresh one.
        ZIBReply reply;
        // Starting at 99 proves that the accepted blank and absent lines really store 0 and do not
        // just leave v alone.
        int v = 99;
        EXPECT_EQ(ParamInt(req, c.n, reply, v), c.ok) << c.n;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.n;
            // Success must not touch the reply, since the handler goes on to build its own answer
            // in it.
            EXPECT_EQ(Str(reply.text), "") << c.n;
        } else {
            EXPECT_EQ(Str(reply.text), "501\nWrong parameter") << c.n;
        }
    }
    ZIBReply reply;
    double big = 0;
    // The 64-bit reader hands its value back in a double.
    ASSERT_EQ(ParamInt64(req, 1, reply, big), 1);
    EXPECT_EQ(big, 42.0);
    EXPECT_EQ(ParamInt64(req, 2, reply, big), 0);
    EXPECT_EQ(Str(reply.text), "501\nWrong parameter");

    String text;
    ZIBReply r2;
    ASSERT_EQ(ParamText(req, 2, r2, text, "Path not specified"), 1);
    EXPECT_EQ(Str(text), "abc");
    // Unlike the number readers, ParamText refuses a blank line, and it answers with the message
    // its caller passed in.
    EXPECT_EQ(ParamText(req, 3, r2, text, "Path not specified"), 0);
    EXPECT_EQ(Str(r2.text), "501\nPath not specified");
}

// Each row builds one reply and compares its whole text. The argument type picks the format: an
// int is written bare, while a double given to AddIntParam is rounded and right-aligned to six
// places, so 5.0 becomes five blanks and a 5. Long numbers are cut to 34 characters, the minus
// sign included, before the LF.
TEST(Reply, ValueLines) {
    struct Case {
        const char* what;
        void (*build)(ZIBReply&);
        std::string want;
    } cases[] = {
        {"int", [](ZIBReply& r) { r.AddIntParam(-42); }, "-42\n"},
        {"int extremes",
         [](ZIBReply& r) {
             r.AddIntParam(INT_MIN);
             r.AddIntParam(INT_MAX);
         },
         "-2147483648\n2147483647\n"},
        {"64-bit 5", [](ZIBReply& r) { r.AddIntParam(5.0); }, "     5\n"},
        {"64-bit 123", [](ZIBReply& r) { r.AddIntParam(123.0); }, "   123\n"},
        {"64-bit 1234567", [](ZIBReply& r) { r.AddIntParam(1234567.0); }, "1234567\n"},
        {"64-bit rounds", [](ZIBReply& r) { r.AddIntParam(2.5e9 + 0.7); }, "2500000001\n"},
        {"64-bit cut at 34", [](ZIBReply& r) { r.AddIntParam(std::ldexp(1.0, 120)); },
         "1329227995784915872903807060280344\n"},
        {"real 1.5", [](ZIBReply& r) { r.AddRealParam(1.5); }, "1.5000\n"},
        {"real small", [](ZIBReply& r) { r.AddRealParam(0.25); }, "0.2500\n"},
        {"real negative", [](ZIBReply& r) { r.AddRealParam(-3.14159); }, "-3.1416\n"},
        {"real cut at 34", [](ZIBReply& r) { r.AddRealParam(-std::ldexp(1.0, 120)); },
         "-132922799578491587290380706028034\n"},
        {"bool",
         [](ZIBReply& r) {
             // Any nonzero value counts as true and is written as 1, negative ones too.
             r.AddBoolParam(7);
             r.AddBoolParam(0);
             r.AddBoolParam(-1);
         },
         "1\n0\n1\n"},
        {"string plain", [](ZIBReply& r) { r.AddStringParam("a\nb", 0); }, "a\nb\n"},
        {"string encoded", [](ZIBReply& r) { r.AddStringParam("a\nb\r%", 1); }, "a%0Ab%0D%\n"},
        {"String with NUL encoded",
         [](ZIBReply& r) { r.AddStringParam(S(std::string("a\0\n", 3)), 1); },
         std::string("a\0%0A\n", 6)},
        {"null string", [](ZIBReply& r) { r.AddStringParam(static_cast<const char*>(nullptr), 0); },
         "\n"},
        {"var", [](ZIBReply& r) { r.AddVarParams("%s=%d", "n", 3); }, "n=3\n"},
        {"var 2047 fits", [](ZIBReply& r) { r.AddVarParams("%s", std::string(2047, 'v').c_str()); },
         std::string(2047, 'v') + "\n"},
        {"var 2048 dropped",
         [](ZIBReply& r) {
             // SetResult returns the reply, so a message can be appended right behind the code's
             // LF. The value of 2048 characters is then dropped whole, without even the LF that
             // would have closed the message.
             r.SetResult("200")->text += "msg";
             r.AddVarParams("%s", std::string(2048, 'v').c_str());
         },
         "200\nmsg"},
        {"result then message then value",
         [](ZIBReply& r) {
             // The message has no LF of its own. AddIntParam ends that line first, so the value
             // does not stick to the message.
             r.SetResult("301")->text += "Cannot execute script";
             r.AddIntParam(1);
         },
         "301\nCannot execute script\n1\n"},
        {"no empty line between values",
         [](ZIBReply& r) {
             // Here the text already ends in LF, so the values follow directly.
             r.SetResult("200");
             r.AddIntParam(1);
             r.AddStringParam("s", 0);
         },
         "200\n1\ns\n"},
        {"result replaces text",
         [](ZIBReply& r) {
             // SetResult throws away what was added before it, so a handler has to call it ahead
             // of its values.
             r.AddIntParam(9);
             r.SetResult("500");
         },
         "500\n"},
        {"null result empties",
         [](ZIBReply& r) {
             r.AddIntParam(9);
             r.SetResult(nullptr);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZIBReply r;
        c.build(r);
        EXPECT_EQ(Str(r.text), c.want);
    }
}

TEST(Reply, TimeLines) {
    tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and the line begins with
    // 0503. The order is day, month, year, hour, minute, second, each padded with zeros.
    t.tm_year = 2010 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    ZIBReply r;
    r.AddTimeParam(t);
    EXPECT_EQ(Str(r.text), "05032010070809\n");

    // The time_t form breaks the time down in the local zone.
    const char* oldTz = getenv("TZ");
    // The text getenv points to may change with the next setenv, so it is copied; oldTz itself
    // serves only to tell whether TZ was set.
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ for certain only after tzset, hence the call after each
    // change.
    tzset();
    const time_t utc = 1268550000;  // 14 March 2010 07:00:00 UTC
    r.text = "";
    r.AddTimeParam(utc);
    // EST5 lies five hours behind UTC and has no summer time, so 07:00 becomes 02:00 on the same
    // day.
    setenv("TZ", "EST5", 1);
    tzset();
    r.AddTimeParam(utc);
    // An unset TZ is not the same as an empty one, so it is removed again and not set to "".
    if (oldTz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_EQ(Str(r.text), "14032010070000\n14032010020000\n");
}

// Only CR and LF are escaped. A '%' passes through unchanged, so the decoder has to leave each '%'
// that starts neither escape as it is.
TEST(Codecs, StringEscapes) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"a\nb\rc%d", "a%0Ab%0Dc%d"},
        {"\r\n", "%0D%0A"},
        {"", ""},
        {"100%", "100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(Str(zibEncodeStrings(S(c.plain))), c.encoded);
        // A length of 0 asks the pointer form for the whole C string.
        EXPECT_EQ(Str(zibEncodeStrings(c.plain.c_str(), 0)), c.encoded);
        EXPECT_EQ(Str(zibDecodeStrings(S(c.encoded))), c.plain);
        EXPECT_EQ(Str(zibDecodeStrings(c.encoded.c_str(), 0)), c.plain);
    }
    // The pointer forms stop at n bytes, the String forms take every byte.
    EXPECT_EQ(Str(zibEncodeStrings("a\nb\n", 2)), "a%0A");
    // The explicit length is needed because a std::string made from the literal alone would stop
    // at the NUL.
    EXPECT_EQ(Str(zibEncodeStrings(S(std::string("\0\n", 2)))), std::string("\0%0A", 4));
    // Three bytes cover the first escape only, so the CR is not decoded.
    EXPECT_EQ(Str(zibDecodeStrings("%0A%0D", 3)), "\n");
    EXPECT_EQ(Str(zibDecodeStrings(S(std::string("%0A\0%0D", 7)))), std::string("\n\0\r", 3));

    struct Decode {
        std::string in, out;
    } decodes[] = {
        {"x%0", "x%0"},                         // fewer than three bytes left
        {"%", "%"},      {"%0a%0d", "%0a%0d"},  // lower case is not an escape
        {"%%0A", "%\n"}, {"%0B", "%0B"},       {"%0A%0", "\n%0"},
    };
    // A '%' that starts no escape is copied alone and the scan goes on at the next byte: in "%%0A"
    // the second '%' still begins an LF.
    for (const auto& d : decodes) {
        SCOPED_TRACE(d.in);
        EXPECT_EQ(Str(zibDecodeStrings(S(d.in))), d.out);
    }
    // An escape must lie wholly inside the bytes given.
    EXPECT_EQ(Str(zibDecodeStrings("%0A", 2)), "%0");
    String cut = S("x%0A");
    cut.SetLength(3);
    EXPECT_EQ(Str(zibDecodeStrings(cut)), "x%0");
    // A null pointer gives an empty String even when the length claims five bytes.
    EXPECT_EQ(zibDecodeStrings(nullptr, 5).Length(), 0);
    EXPECT_EQ(zibEncodeStrings(nullptr, 5).Length(), 0);
}

TEST(Codecs, Numbers) {
    struct IntCase {
        const char* in;
        int accepted;
        int value;
    } ints[] = {
        {"12", 1, 12},
        {"-7", 1, -7},
        {"-", 1, 0},
        {"", 1, 0},
        {"007", 1, 7},
        {"12a", 0, 0},
        {" 12", 0, 0},
        {"1.5", 0, 0},
        {"+3", 0, 0},
        {"99999999999999", 1, INT_MAX},
        {"-99999999999999", 1, INT_MIN},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.in);
        // The odd start value shows that a rejected text leaves the output as it was.
        int out = -12345;
        EXPECT_EQ(zibDecodeInt(c.in, &out), c.accepted);
        EXPECT_EQ(out, c.accepted ? c.value : -12345);
        // The call above may have stored a value, so the start value is set again before the
        // String form runs.
        out = -12345;
        EXPECT_EQ(zibDecodeInt(S(c.in), &out), c.accepted);
        EXPECT_EQ(out, c.accepted ? c.value : -12345);
        double d = -1.0;
        // Only acceptance is compared here, as values beyond INT_MAX are clamped for int but kept
        // in a double.
        EXPECT_EQ(zibDecodeInt64(c.in, &d), c.accepted);
        EXPECT_EQ(zibDecodeInt64(S(c.in), &d), c.accepted);
    }
    // Without the output pointer, the plain C conversions.
    EXPECT_EQ(zibDecodeInt(" 12abc"), 12);
    EXPECT_EQ(zibDecodeInt(S("x")), 0);
    EXPECT_EQ(zibDecodeInt("99999999999999"), INT_MAX);
    EXPECT_EQ(zibDecodeInt(static_cast<const char*>(nullptr)), 0);
    // This is 2 to the power 33, so a detour through a 32-bit int would show.
    EXPECT_DOUBLE_EQ(zibDecodeInt64("8589934592"), 8589934592.0);
    // Without the output pointer a fraction is read, whereas the checked form above rejects "1.5".
    EXPECT_DOUBLE_EQ(zibDecodeInt64(S("12.75")), 12.75);
    double big = 0;
    EXPECT_EQ(zibDecodeInt64("123456789012345", &big), 1);
    // The value is below 2 to the power 53, so a double holds it exactly.
    EXPECT_DOUBLE_EQ(big, 123456789012345.0);
    EXPECT_DOUBLE_EQ(zibDecodeReal("1.5e3"), 1500.0);
    EXPECT_DOUBLE_EQ(zibDecodeReal(S("-0.25x")), -0.25);
    // A String decoder reads only the String's own bytes, not what lies after them.
    String cut = S("123456");
    cut.SetLength(2);
    EXPECT_EQ(zibDecodeInt(cut), 12);
}

TEST(Codecs, Booleans) {
    EXPECT_EQ(zibDecodeBool("1"), 1);
    EXPECT_EQ(zibDecodeBool(S("1")), 1);
    // True is exactly the one byte "1": no trimming, no leading zero and no other number.
    for (const char* s : {"true", "01", "1 ", "0", "", "2", " 1"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(zibDecodeBool(s), 0);
        EXPECT_EQ(zibDecodeBool(S(s)), 0);
    }
    EXPECT_EQ(zibDecodeBool(static_cast<const char*>(nullptr)), 0);
}
