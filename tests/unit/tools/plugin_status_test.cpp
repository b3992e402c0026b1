// The plugin status line for reply texts the agent can send but a test agent hardly makes:
// labels that need quotes, bytes that would break the line, overlong values.
#include <gtest/gtest.h>

#include <string>

#include "support/strings.h"
#include "tools/plugin.h"

namespace {

std::string Status(const std::string& reply, int& state, const char* warning = nullptr) {
    TPluginCheck check;
    String error;
    if (warning) {
        EXPECT_EQ(ParsePluginRange(warning, check.warning, error), 1);
        check.warningText = warning;
    }
    String line;
    state = PluginStatus(check, S(reply), line);
    return Str(line);
}

TEST(PluginStatus, LinesAndLabels) {
    struct {
        const char* reply;
        const char* warning;
        int state;
        const char* line;
    } cases[] = {
        // Bare numbers are labelled by their line; a right-aligned 64-bit value is trimmed.
        {"200\n  1234\n0.5000\n\r", nullptr, psOk, "ZIB OK - 1234, 0.5000 | value1=1234 value2=0.5000"},
        {"200\n  1234\n0.5000\n\r", "1000", psWarning,
         "ZIB WARNING - 1234, 0.5000 | value1=1234;1000; value2=0.5000"},
        // Names with blanks or quotes are quoted, a quote doubled; '=' in a value is no label.
        {"200\nOpen files=12\nit's=3\na=b=4\n\r", nullptr, psOk,
         "ZIB OK - Open files=12, it's=3, a=b=4 | 'Open files'=12 'it''s'=3"},
        // '|' and control bytes cannot split the line or start performance data.
        {"200\nx|y\tz\n\r", nullptr, psOk, "ZIB OK - x/y z"},
        // CR LF line ends, and a reply without values.
        {"200\r\n7\r\n\r", nullptr, psOk, "ZIB OK - 7 | value1=7"},
        {"200\n\r", nullptr, psOk, "ZIB OK - no values"},
        {"200\n\r", "5", psUnknown, "ZIB UNKNOWN - no numeric value in the reply"},
        // Failures carry the code and the agent's message, and no performance data.
        {"301\nFile does not exist\n5\n\r", "1", psCritical, "ZIB CRITICAL - 301 File does not exist, 5"},
        {"302\n\r", nullptr, psUnknown, "ZIB UNKNOWN - 302"},
        {"", nullptr, psUnknown, "ZIB UNKNOWN - empty reply"},
    };
    for (const auto& c : cases) {
        int state = -1;
        EXPECT_EQ(Status(c.reply, state, c.warning), c.line) << c.reply;
        EXPECT_EQ(state, c.state) << c.reply;
    }
}

TEST(PluginStatus, LongTextIsCutBeforeThePerformanceData) {
    int state = -1;
    std::string line = Status("200\n" + std::string(5000, 'a') + "\n42\n\r", state);
    EXPECT_EQ(state, psOk);
    size_t bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos);
    EXPECT_LE(bar, 1100u);
    EXPECT_EQ(line.substr(bar - 3, 3), "...");
    EXPECT_EQ(line.substr(bar), " | value2=42");
}

}  // namespace
