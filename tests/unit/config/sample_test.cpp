// The shipped sample settings file: every key, and it loads cleanly once the three
// required values are filled in.
#include "config_fixture.h"

#include <algorithm>
#include <map>

namespace {

class SampleTest : public TempDirTest {};

TEST_F(SampleTest, HoldsEveryKeyAndLoadsWithoutWarnings) {
    std::string sample = ReadFile(std::string(ZIB_TEST_DATA) + "/../../dist/zib.cfg");
    ASSERT_FALSE(sample.empty());

    // Fill in the required values the way an operator does, and collect the keys.
    std::istringstream in(sample);
    std::string line, filled;
    std::map<std::string, int> keys;  // how often each key stands in the sample
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && line[0] != ';' && eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            keys[key]++;
            if (key == "zibpath") line = "zibpath=" + agent;
            if (key == "password") line = "password=sample";
        }
        filled += line + "\n";
    }
    // Each key of the table once, and no key the agent does not know.
    for (const auto& k : keys) EXPECT_NE(FindSettingKey(k.first.c_str()), nullptr) << k.first;
    for (int i = 0; i < SettingTableSize; i++) {
        const char* key = SettingTable[i].key;
        if (!key) continue;
        EXPECT_EQ(keys.count(key) ? keys.at(key) : 0, 1) << key;
    }

    WriteFile(cfg, filled);
    TZIBSettings s = Fresh();
    String msg;
    ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(Str(msg), "");
    EXPECT_EQ(s.port, 1055);
    EXPECT_EQ(s.executeAction, 0);

    // Every key of the save set is there: a save appends no line.
    ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);
    std::string saved = ReadFile(cfg);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'),
              std::count(filled.begin(), filled.end(), '\n'));
}

}  // namespace
