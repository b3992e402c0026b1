// The agent's private folder of temporary files through a running agent: it follows a new
// "tmpdir" after "ReloadCfg" (the old folder going once its last script has ended), it is made
// again when a cleaner removed it, and a start removes what killed agents of this user left,
// and nothing else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "protocol/zib_const.h"

using namespace e2e;

namespace {

using Lines_t = std::vector<std::string>;

bool IsFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A process id that no process has: that of a child that has ended and been reaped.
pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

class TempFolderTest : public AgentTestBase {
protected:
    Lines_t Ask(const char* command, std::initializer_list<String> params) {
        String reply;
        const int r = agent().Query(command, params, reply);
        EXPECT_EQ(r, ZQ_OK) << command << ": " << zqResultText(r);
        return r == ZQ_OK ? Lines(reply) : Lines_t();
    }
    // The folder a shell script of the agent was written to, after making the file started
    // (when given) and sleeping seconds.
    std::string ScriptFolder(int seconds = 0, const std::string& started = "") {
        const std::string script = (started.empty() ? "" : "touch '" + started + "'; ") + "sleep " +
                                   std::to_string(seconds) +
                                   "; echo \"scriptres:$(dirname \"$0\")\"";
        Lines_t r = Ask("TEST-ShellScript",
                        {"/bin/sh %script%", zibEncodeStrings(S(script)), "", "30", "0"});
        if (r.size() < 2 || r[0] != "200" || r[1].compare(0, 10, "scriptres:") != 0)
            return "unexpected reply";
        return r[1].substr(10);
    }
};

TEST_F(TempFolderTest, FollowsTheSettingAfterReload) {
    const std::string first = dir_.File("first"), second = dir_.File("second");
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    config_.Set("tmpdir", first).Set("shellscript", "1");
    Start();
    const std::string old = PrivateFolderIn(first);
    ASSERT_NE(old, "");
    EXPECT_EQ(ScriptFolder(), old);

    // A script that still runs in the old folder while the setting moves.
    std::string slowFolder;
    const std::string started = dir_.File("started");
    std::thread slow([&] { slowFolder = ScriptFolder(3, started); });
    if (!WaitUntil([&] { return access(started.c_str(), F_OK) == 0; }, 10000 * kSlowBuild)) {
        slow.join();
        FAIL() << "the slow script never started";
    }
    config_.Set("tmpdir", second);
    ASSERT_TRUE(config_.Write(agent().ConfigPath()));
    EXPECT_EQ(Ask("ReloadCfg", {}).at(0), "200");

    const std::string now = ScriptFolder();
    EXPECT_EQ(now, PrivateFolderIn(second));
    EXPECT_EQ(now.compare(0, second.size() + 1, second + "/"), 0) << now;
    EXPECT_TRUE(IsFolder(old)) << "the old folder went while a script still ran there";
    slow.join();
    EXPECT_EQ(slowFolder, old);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(old); }, 5000 * kSlowBuild))
        << "the old folder stayed after its last script ended";
    EXPECT_TRUE(agent().WaitForOutput("Temporary folder now " + now));
    EXPECT_EQ(ScriptFolder(), now);
}

TEST_F(TempFolderTest, MadeAgainAfterACleanerRemovedIt) {
    config_.Set("shellscript", "1");
    Start();
    const std::string folder = PrivateFolderIn(dir_.Path());
    ASSERT_NE(folder, "");
    ASSERT_EQ(ScriptFolder(), folder);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    EXPECT_EQ(ScriptFolder(), folder);
    EXPECT_TRUE(IsFolder(folder));
    EXPECT_TRUE(agent().WaitForOutput("Temporary folder " + folder + " was removed: made again"));

    // Where another took its name meanwhile, a fresh folder of its own.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    const std::string fresh = ScriptFolder();
    EXPECT_NE(fresh, folder);
    EXPECT_EQ(fresh.compare(0, dir_.Path().size() + 5, dir_.Path() + "/zib."), 0) << fresh;
    EXPECT_TRUE(FilesIn(folder).empty());
    EXPECT_TRUE(agent().WaitForOutput("was replaced: now " + fresh));
}

// An upgrade after a cleaner removed the folder: its files go into the folder made again, and
// the new executable is installed.
TEST_F(TempFolderTest, UpgradeAfterACleanerRemovedTheFolder) {
    const std::string zibPath = dir_.File("zib");
    const std::string original = ReadFile(ZIB_BINARY);
    ASSERT_FALSE(original.empty());
    WriteFile(zibPath, original);
    ASSERT_EQ(chmod(zibPath.c_str(), 0755), 0);
    config_.Set("zibpath", zibPath).Set("timeout", "4000");
    agent_.reset(new Agent(dir_, config_, {"-i"}, zibPath));
    ASSERT_TRUE(agent().WaitListening()) << agent().Output();
    const std::string folder = PrivateFolderIn(dir_.Path());
    ASSERT_EQ(rmdir(folder.c_str()), 0);

    const std::string next = original + std::string("\n-- upgraded build --\n");
    const std::string nextPath = dir_.File("zib-next");
    WriteFile(nextPath, next);
    RunResult sent = e2e::Run(
        {ZIB_QUERY_BINARY, "-p", std::to_string(agent().Port()), "-t", "10", "--upgrade", nextPath},
        30000, {{"ZIB_PASSWORD", kPassword}});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_TRUE(agent().WaitForOutput("Temporary folder " + folder + " was removed: made again"));
    EXPECT_TRUE(agent().WaitForOutput("Upgrade installed", 20000)) << agent().Output();
    EXPECT_EQ(ReadFile(zibPath), next);
}

// Only entries whose name, type and owner prove them the agent's own, of a process that is
// gone, go at start.
TEST_F(TempFolderTest, StartRemovesLeftoversOfKilledAgentsOnly) {
    const std::string dead = std::to_string(DeadPid());
    const std::string live = std::to_string(getpid());
    const std::string zibPath = dir_.File("bin/zib");
    ASSERT_EQ(mkdir(dir_.File("bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(ZIB_BINARY, zibPath.c_str()), 0);
    config_.Set("zibpath", zibPath);

    auto folder = [&](const std::string& name, bool withFile) {
        const std::string path = dir_.File(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        if (withFile) WriteFile(path + "/zib__.upd", "left");
        return path;
    };
    const std::vector<std::string> go = {
        folder("zib." + dead + ".aB3xYz", true),
        folder("zib." + dead + ".000000", false),
        dir_.File("bin/zib.new" + dead),
    };
    WriteFile(go[2], "half a copy");
    std::vector<std::string> stay = {
        folder("zib." + live + ".aB3xYz", true),  // a running process's
        folder("zib.aB3xYz", true),               // no process id to check
        folder("zib." + dead + ".aB3xY", true),   // not a name the agent makes
        folder("zib." + dead + ".aB3xYz.old", true),
        folder("zib.0" + dead + ".aB3xYz", true),
        folder("zib." + dead + ".other", true),
        dir_.File("zib." + dead + ".fIlE00"),  // a file, not a folder
        dir_.File("bin/zib.new" + live),
        dir_.File("bin/zib.new" + dead + "x"),
        dir_.File("bin/other.new" + dead),
    };
    for (size_t i = 6; i < stay.size(); i++) WriteFile(stay[i], "x");
    const std::string foreign = folder("zib." + dead + ".nObOdY", true);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    stay.push_back(foreign);
    const std::string link = dir_.File("zib." + dead + ".LiNkEd");
    ASSERT_EQ(symlink(stay[0].c_str(), link.c_str()), 0);
    stay.push_back(link);

    Start();
    for (const std::string& p : go) EXPECT_FALSE(Exists(p)) << p << " was left";
    for (const std::string& p : stay) EXPECT_TRUE(Exists(p)) << p << " was removed";
    EXPECT_TRUE(Exists(stay[0] + "/zib__.upd"));
    EXPECT_TRUE(agent().WaitForOutput("Removed " + go[0] + ", left by process " + dead));
    // The agent's own folder is there, named after it.
    int own = 0;
    const std::string prefix = "zib." + std::to_string(agent().Pid()) + ".";
    for (const std::string& n : FilesIn(dir_.Path()))
        if (n.compare(0, prefix.size(), prefix) == 0 && IsFolder(dir_.File(n))) own++;
    EXPECT_EQ(own, 1);
}

}  // namespace
