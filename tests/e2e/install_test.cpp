// `cmake --install` into a temporary prefix: the installed tree, and the installed agent on
// settings made from the installed sample, asked by the installed client.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"

using namespace e2e;

namespace {

// Each test starts from a fresh install of the build tree, which the fixture puts under a
// temporary folder, and then works on that prefix. One test checks the installed files, their
// modes and the sample settings against dist/zib.cfg in the source tree. The other loads the
// sample's values into a configuration, starts the installed agent on it and queries it. Both read
// the sample as an ordered list of key and value pairs.
bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular-file check comes first because access with X_OK also succeeds on a folder that may
// be searched.
bool IsExecutable(const std::string& path) {
    return IsFile(path) && access(path.c_str(), X_OK) == 0;
}

// key=value lines of a settings text, comments and other lines left out.
std::vector<std::pair<std::string, std::string>> Settings(const std::string& text) {
    // A vector rather than a map keeps the file's order and any repeated key, so two texts can be
    // compared index by index.
    std::vector<std::pair<std::string, std::string>> items;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // Only the first '=' splits a line: "a=b=c" gives key "a" and value "b=c". Blanks around
        // either part are kept.
        if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos) continue;
        items.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return items;
}

// The first line with the key wins. A missing key and a key with an empty value both give "".
std::string Setting(const std::string& text, const std::string& key) {
    for (const auto& kv : Settings(text))
        if (kv.first == key) return kv.second;
    return "";
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A tree set up for the package installs into /etc itself: not into a test's prefix.
        if (ReadFile(std::string(ZIB_BUILD_DIR) + "/CMakeCache.txt")
                .find("ZIB_SYSTEM_LAYOUT:BOOL=ON") != std::string::npos)
            GTEST_SKIP() << "this build tree is set up for the system layout";
        prefix_ = dir_.File("prefix");
        RunResult r =
            e2e::Run({ZIB_CMAKE_COMMAND, "--install", ZIB_BUILD_DIR, "--prefix", prefix_}, 120000);
        // A fatal failure in SetUp keeps the test body from running, so no test looks at a
        // half-made prefix.
        ASSERT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    }

    std::string P(const std::string& rel) const { return prefix_ + "/" + rel; }

    TempDir dir_;
    std::string prefix_;
};

TEST_F(InstallTest, TreeAndServiceFiles) {
    EXPECT_TRUE(IsExecutable(P("sbin/zib")));
    EXPECT_TRUE(IsExecutable(P("bin/zib-query")));
    for (const char* page :
         {"share/man/man1/zib-query.1", "share/man/man5/zib.cfg.5", "share/man/man8/zib.8"})
        EXPECT_TRUE(IsFile(P(page))) << page;

    // The sample names the installed agent and the installed helper scripts.
    const std::string sample = ReadFile(P("etc/zib/zib.cfg.sample"));
    ASSERT_FALSE(sample.empty());
    EXPECT_EQ(Setting(sample, "zibpath"), P("sbin/zib"));
    for (const char* key : {"cpuusagescript", "proclistscript", "proccntscript"}) {
        const std::string script = Setting(sample, key);
        const std::string dir = P("libexec/zib/");
        // A prefix comparison: the trailing slash in dir keeps a sibling such as libexec/zib-old/
        // from matching, and a script path shorter than dir simply compares unequal.
        ASSERT_EQ(script.compare(0, dir.size(), dir), 0) << key << "=" << script;
        EXPECT_TRUE(IsExecutable(script)) << key << "=" << script;
    }
    // Everything else of the sample is copied as it is, comments included.
    const std::string source = ReadFile(std::string(ZIB_SOURCE_DIR) + "/dist/zib.cfg");
    auto installed = Settings(sample);
    auto original = Settings(source);
    // Fatal on purpose: the loop below indexes installed with original's positions and would run
    // past its end if it were shorter.
    ASSERT_EQ(installed.size(), original.size());
    for (size_t i = 0; i < original.size(); i++) {
        const std::string& key = original[i].first;
        EXPECT_EQ(installed[i].first, key);
        // The values of these four keys differ by design and are checked above; their names and
        // positions must still match the source.
        const bool rewritten = key == "zibpath" || key == "cpuusagescript" ||
                               key == "proclistscript" || key == "proccntscript";
        if (!rewritten) {
            EXPECT_EQ(installed[i].second, original[i].second) << key;
        }
    }
    // Collects lines with '#' in the first column, ending each with a newline, so a missing
    // newline at the end of either text makes no difference.
    auto comments = [](const std::string& text) {
        std::string all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '#') all += line + "\n";
        return all;
    };
    EXPECT_EQ(comments(sample), comments(source));

    // The service file of this platform, when it has one.
    const std::string unitDir = ZIB_UNIT_DIR;
    if (!unitDir.empty()) {
        const std::string unitPath = P(unitDir + "/zib.service");
        const std::string unit = ReadFile(unitPath);
        // The newlines on both sides make this match a whole line. The executable is under the
        // prefix, while the settings path stays the absolute /etc one.
        EXPECT_NE(unit.find("\nExecStart=" + P("sbin/zib") + " /etc/zib/zib.cfg\n"),
                  std::string::npos)
            << unit;
        if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
            RunResult v = e2e::Run({"/usr/bin/systemd-analyze", "verify", "--man=no", unitPath});
            EXPECT_TRUE(v.exited && v.code == 0) << v.out << v.err;
        } else {
            std::printf("systemd-analyze is missing: the unit is not verified\n");
        }
    }
}

TEST_F(InstallTest, InstalledAgentAnswersTheInstalledClient) {
    const std::string sample = ReadFile(P("etc/zib/zib.cfg.sample"));
    ASSERT_FALSE(sample.empty());
    AgentConfig config(dir_);
    for (const auto& kv : Settings(sample)) config.Set(kv.first, kv.second);
    // What an administrator sets before the first start, and the test's own folder.
    const int port = FreePort();
    // These come after the sample's values so that they replace them.
    config.Set("port", std::to_string(port)).Set("password", kPassword).Set("host", "127.0.0.1");
    config.Set("tmpdir", dir_.Path());
    ASSERT_EQ(Setting(sample, "zibpath"), P("sbin/zib"));

    Agent agent(dir_, config, {"-i"}, P("sbin/zib"));
    ASSERT_TRUE(agent.WaitListening()) << agent.Output() << agent.ErrorOutput();
    RunResult r = e2e::Run({P("bin/zib-query"), "-p", std::to_string(port), "GetInfo"}, 20000,
                           {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Including the newline makes the whole first line "200"; a reply starting with "2000" would
    // fail.
    EXPECT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
    // ZIB_VERSION must be a string literal, since it is joined to its neighbours at compile time.
    EXPECT_NE(r.out.find("\nAgentVersion=" ZIB_VERSION "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPort=" + std::to_string(port) + "\n"), std::string::npos) << r.out;

    // The helper scripts as the installed sample names them.
    for (const char* command : {"TEST-CPU", "GetProcessesList"}) {
        // None of the overrides above touches the script keys, so they still hold the paths under
        // libexec/zib.
        RunResult h = e2e::Run({P("bin/zib-query"), "-p", std::to_string(port), command}, 20000,
                               {{"ZIB_PASSWORD", kPassword}});
        EXPECT_EQ(h.code, 0) << command << ": " << h.out << h.err;
        EXPECT_EQ(h.out.compare(0, 4, "200\n"), 0) << command << ": " << h.out;
    }
}

}  // namespace
