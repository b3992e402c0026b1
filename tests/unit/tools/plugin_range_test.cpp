// Threshold ranges of the plugin convention: which values each form alerts on, and the texts
// that are not ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/strings.h"
#include "tools/plugin_range.h"

namespace {

struct TRangeCase {
    const char* text;
    double value;
    int alerts;
};

const TRangeCase kCases[] = {
    // A bare end: outside 0..end.
    {"10", -1, 1},
    {"10", 0, 0},
    {"10", 10, 0},
    {"10", 10.5, 1},
    // start: alerts below start only.
    {"10:", 9.99, 1},
    {"10:", 10, 0},
    {"10:", 1e12, 0},
    // ~:end: minus infinity to end.
    {"~:10", -1e12, 0},
    {"~:10", 10, 0},
    {"~:10", 11, 1},
    // start:end, both ends included.
    {"10:20", 9, 1},
    {"10:20", 10, 0},
    {"10:20", 20, 0},
    {"10:20", 20.01, 1},
    // @ alerts inside, both ends included.
    {"@10:20", 9.9, 0},
    {"@10:20", 10, 1},
    {"@10:20", 15, 1},
    {"@10:20", 20, 1},
    {"@10:20", 21, 0},
    {"@10", 5, 1},
    {"@10", -5, 0},
    // Negative and fractional bounds, a start left out.
    {"-5:-1", -3, 0},
    {"-5:-1", 0, 1},
    {"0.5:1.5", 0.25, 1},
    {"0.5:1.5", 1.5, 0},
    {":10", -0.1, 1},
    {":10", 3, 0},
    // The whole line never alerts, inside out it always does.
    {"~:", -1e300, 0},
    {"@~:", 42, 1},
    // A one-point range.
    {"5:5", 5, 0},
    {"5:5", 5.001, 1},
};

TEST(PluginRange, WhereEachFormAlerts) {
    for (const TRangeCase& c : kCases) {
        TPluginRange r;
        String error;
        ASSERT_EQ(ParsePluginRange(c.text, r, error), 1) << c.text << ": " << Str(error);
        EXPECT_EQ(RangeAlerts(r, c.value), c.alerts) << "range " << c.text << ", value " << c.value;
    }
}

TEST(PluginRange, RejectsWhatIsNotARange) {
    const char* bad[] = {"",     "@",     "~",    "abc",  "10:abc", "1e3",   "10:20:30",
                         "~10",  "20:10", "@5:1", " 10",  "10 ",    "--1",   "1.2.3",
                         "0x10", "nan:",  "%",    "10%%", "5:10%",  "5%:10", "%5"};
    for (const char* text : bad) {
        TPluginRange r;
        r.given = 7;
        String error;
        EXPECT_EQ(ParsePluginRange(text, r, error), 0) << "'" << text << "'";
        EXPECT_GT(error.Length(), 0) << "'" << text << "'";
        EXPECT_EQ(r.given, 7) << "a rejected text leaves the range as it was";
    }
}

// Percentages become the same share of the whole the reply tells; for space left, a bare
// "N%" alerts below N%, as free-space plugins read it, while every other form keeps its sense.
TEST(PluginRange, PercentOfTheWhole) {
    const struct {
        const char* text;
        int freeSpace;
        const char* resolved;  // in units of a whole of 2000
        double value;
        int alerts;
    } cases[] = {
        {"10%", 1, "200:", 199, 1},      {"10%", 1, "200:", 200, 0},
        {"10%", 0, "200", 201, 1},       {"10%:", 1, "200:", 150, 1},
        {"@5%", 1, "@100", 100, 1},      {"@5%", 1, "@100", 101, 0},
        {"~:90%", 0, "~:1800", 1801, 1}, {"12.5%:50%", 1, "250:1000", 1001, 1},
    };
    for (const auto& c : cases) {
        TPluginRange r;
        String error;
        ASSERT_EQ(ParsePluginRange(c.text, r, error), 1) << c.text << ": " << Str(error);
        EXPECT_EQ(r.percent, 1) << c.text;
        EXPECT_EQ(Str(PluginRangeText(r)), c.text) << "the text given comes back";
        TPluginRange whole = PluginRangeOfWhole(r, 2000, c.freeSpace);
        EXPECT_EQ(Str(PluginRangeText(whole)), c.resolved) << c.text;
        EXPECT_EQ(RangeAlerts(whole, c.value), c.alerts) << c.text << " at " << c.value;
    }
}

TEST(PluginRange, NoRangeNeverAlerts) {
    TPluginRange none;
    EXPECT_EQ(RangeAlerts(none, -1e300), 0);
    EXPECT_EQ(RangeAlerts(none, 1e300), 0);
}

TEST(PluginRange, Numbers) {
    struct {
        const char* text;
        int ok;
        double value;
    } cases[] = {{"0", 1, 0},   {"-12", 1, -12}, {"+3.25", 1, 3.25}, {".5", 1, 0.5},
                 {"7.", 1, 7},  {"-", 0, 0},     {".", 0, 0},        {"1e3", 0, 0},
                 {"inf", 0, 0}, {" 1", 0, 0},    {"1,5", 0, 0},      {"", 0, 0}};
    for (const auto& c : cases) {
        double v = -99;
        EXPECT_EQ(ParsePluginNumber(c.text, (int)std::strlen(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    std::string huge(400, '9');
    double v;
    EXPECT_EQ(ParsePluginNumber(huge.c_str(), (int)huge.size(), v), 0) << "overlong text";
}

}  // namespace
