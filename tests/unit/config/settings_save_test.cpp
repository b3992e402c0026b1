// Saving the settings: the in-place rewrite, appended keys, the ".Old" copy, failures, and
// values that must never add a line to the file.
#include "config_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class SaveTest : public TempDirTest {
protected:
    // Loads cfg into s; the load must succeed.
    void Load(TZIBSettings& s) {
        String msg;
        ASSERT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
    }
    // Every line of the text, line ends included.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> r;
        size_t b = 0;
        while (b < text.size()) {
            size_t e = text.find('\n', b);
            e = (e == std::string::npos) ? text.size() : e + 1;
            r.push_back(text.substr(b, e - b));
            b = e;
        }
        return r;
    }
};

// The saved keys a file lacks, as a save appends them: in the order of the table's rows.
std::vector<std::string> AppendedKeys(const std::vector<std::string>& inFile) {
    std::vector<std::string> keys;
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if ((r.flags & sfSaved) && std::find(inFile.begin(), inFile.end(), r.key) == inFile.end())
            keys.push_back(r.key);
    }
    return keys;
}

TEST_F(SaveTest, RewritesInPlaceAndAppendsMissingKeys) {
    const std::string original =
        "# settings\n"
        "Port = 1055\n"
        "password=pw\n"
        "zibpath=" +
        agent +
        "\n"
        "; unknown keys and load-only keys survive\n"
        "colour=blue\n"
        "comment =  old text   \n"
        "tcp= 1 keep this remark\r\n"
        "UDP=\n"
        "tcp=0\n"
        "no equals\n"
        "filteractive=0";  // last line without a line end
    WriteFile(cfg, original);
    TZIBSettings s = Fresh();
    Load(s);
    s.comment = "";
    s.tcp = 0;
    s.udp = 1;
    s.filterActive = 1;
    s.port = 2001;
    String msg;
    ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);

    std::vector<std::string> got = Lines(ReadFile(cfg));
    std::vector<std::string> want = {
        "# settings\n",
        "Port = 2001\r\n",
        "password=pw\r\n",
        "zibpath=" + agent + "\n",
        "; unknown keys and load-only keys survive\n",
        "colour=blue\n",
        "comment =  \r\n",
        "tcp= 0 keep this remark\r\n",
        "UDP=1\r\n",
        "tcp=0\n",
        "no equals\n",
        "filteractive=1\r\n",
    };
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "line " << i;
    // Every save-set key not in the file follows, in order, each ending in CR LF.
    std::vector<std::string> appended(got.begin() + static_cast<long>(want.size()), got.end());
    const std::vector<std::string> order =
        AppendedKeys({"port", "password", "comment", "tcp", "udp", "filteractive"});
    ASSERT_EQ(appended.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) {
        EXPECT_EQ(appended[i].compare(0, order[i].size() + 1, order[i] + "="), 0) << appended[i];
        EXPECT_EQ(appended[i].substr(appended[i].size() - 2), "\r\n") << appended[i];
    }
    for (const char* line : {"host=\r\n", "timeout=4000\r\n", "freespace=1\r\n",
                             "filterlist=127.0.0.1\r\n", "syslogaction=0\r\n"})
        EXPECT_NE(std::find(appended.begin(), appended.end(), line), appended.end()) << line;

    // The previous file stays as ".Old"; no ".New" is left behind.
    EXPECT_EQ(ReadFile(cfg + ".Old"), original);
    EXPECT_FALSE(Exists(cfg + ".New"));

    // What was saved loads back to the same values.
    TZIBSettings r = Fresh();
    Load(r);
    EXPECT_EQ(r.port, 2001);
    EXPECT_EQ(r.tcp, 0);
    EXPECT_EQ(r.udp, 1);
    EXPECT_EQ(r.filterActive, 1);
    EXPECT_EQ(Str(r.comment), "");

    // A second save leaves the first save's file as ".Old" and changes nothing else.
    std::string first = ReadFile(cfg);
    ASSERT_EQ(r.SaveOptions_(msg), 1) << Str(msg);
    EXPECT_EQ(ReadFile(cfg), first);
    EXPECT_EQ(ReadFile(cfg + ".Old"), first);
}

TEST_F(SaveTest, WrittenValuesNeverAddALine) {
    WriteFile(cfg, Required() + "comment=x\nfilterlist=1.1.1.1\n");
    TZIBSettings s = Fresh();
    Load(s);
    // What a remote change could carry: line breaks of every kind, and values so long that
    // their tail would come back as a line of its own.
    s.filterList = "10.0.0.1\r\n10.0.0.2\rzibpath=/evil1\nport=7";
    s.comment = "a\nzibpath=/evil2\r\npassword=x\rtcp=0";
    s.manageAddr = (std::string(1100, '1') + "zibpath=/evil3").c_str();
    s.host = "h";
    s.filterMarks = "11";
    String msg;
    ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);

    std::string text = ReadFile(cfg);
    for (const std::string& line : Lines(text)) {
        EXPECT_LE(line.size(), 1023u);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\r'), line.find_last_of('\r')) << line;  // at most the line end
    }
    EXPECT_NE(text.find("filterlist=10.0.0.1 10.0.0.2 zibpath=/evil1 port=7\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("comment=a zibpath=/evil2 password=x tcp=0\r\n"), std::string::npos);
    std::string manage = "manageaddr=" + std::string(1023 - 2 - 11, '1') + "\r\n";
    EXPECT_NE(text.find(manage), std::string::npos);

    TZIBSettings r = Fresh();
    Load(r);
    EXPECT_EQ(Str(r.zibPath), agent);
    EXPECT_EQ(Str(r.password), "pw");
    EXPECT_EQ(r.port, 1055);
    EXPECT_EQ(r.tcp, 1);
    EXPECT_EQ(Str(r.comment), "a zibpath=/evil2 password=x tcp=0");
    EXPECT_EQ(Str(r.filterList), "10.0.0.1\r\n10.0.0.2\r\nzibpath=/evil1\r\nport=7");
}

TEST_F(SaveTest, LongLinesAreCutTo1023Bytes) {
    // A flag line of 1023 bytes and more: the rewritten piece ends in CR LF within 1023
    // bytes, and the rest of the long line follows as a line of its own.
    std::string tcpLine = "tcp=1" + std::string(1100, ' ') + "tail\n";
    WriteFile(cfg, Required() + tcpLine + "comment=" + std::string(1015, 'c') + "\n");
    TZIBSettings s = Fresh();
    Load(s);
    s.tcp = 0;
    String msg;
    ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);
    std::vector<std::string> lines = Lines(ReadFile(cfg));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[3], "tcp=0" + std::string(1021 - 5, ' ') + "\r\n");
    EXPECT_EQ(lines[4], std::string(1100 - (1023 - 5), ' ') + "tail\n");
    EXPECT_EQ(lines[5], "comment=" + std::string(1021 - 8, 'c') + "\r\n");
}

TEST_F(SaveTest, FailuresLeaveTheFileAlone) {
    TZIBSettings none;
    String msg;
    EXPECT_EQ(none.SaveOptions_(msg), 0);
    EXPECT_EQ(Str(msg), "Configuration file is not specified");

    TZIBSettings s = Fresh();
    EXPECT_EQ(s.SaveOptions_(msg), 0);
    EXPECT_EQ(Str(msg), "Cannot open configuration file '" + cfg + "'");
    EXPECT_FALSE(Exists(cfg));
    EXPECT_FALSE(Exists(cfg + ".New"));

    // A ".New" name that cannot be made (here: a directory is in the way).
    WriteFile(cfg, Required());
    ASSERT_EQ(mkdir((cfg + ".New").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cfg + ".New/x").c_str(), 0700), 0);
    EXPECT_EQ(s.SaveOptions_(msg), 0);
    EXPECT_EQ(Str(msg), "Cannot create new configuration file '" + cfg + ".New'");
    EXPECT_EQ(ReadFile(cfg), Required());
    EXPECT_FALSE(Exists(cfg + ".Old"));
}

// Links planted at the ".New" and ".Old" names (to a file of somebody else, or to nowhere)
// are replaced, never written through.
TEST_F(SaveTest, LinksAtTheNewAndOldNamesAreNeverFollowed) {
    const std::string victim = dir + "/victim";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "links to nowhere" : "links to a file");
        WriteFile(cfg, Required());
        WriteFile(victim, "untouched\n");
        const std::string target = dangling ? dir + "/absent" : victim;
        for (const char* suffix : {".New", ".Old"}) {
            unlink((cfg + suffix).c_str());
            ASSERT_EQ(symlink(target.c_str(), (cfg + suffix).c_str()), 0);
        }
        TZIBSettings s = Fresh();
        Load(s);
        s.comment = "saved";
        String msg;
        ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);
        EXPECT_EQ(ReadFile(victim), "untouched\n");
        EXPECT_FALSE(Exists(dir + "/absent"));
        EXPECT_EQ(ReadFile(cfg + ".Old"), Required());
        struct stat st;
        ASSERT_EQ(lstat((cfg + ".Old").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(lstat((cfg + ".New").c_str(), &st), 0);
        EXPECT_NE(ReadFile(cfg).find("comment=saved\r\n"), std::string::npos);
    }
}

TEST_F(SaveTest, TheSettingsFileExistsWholeAtEveryMoment) {
    WriteFile(cfg, Required());
    TZIBSettings s = Fresh();
    Load(s);
    String msg;
    ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);
    const std::string whole = ReadFile(cfg);
    std::atomic<int> stop(0), missing(0), partial(0), reads(0);
    std::thread reader([&] {
        while (!stop.load()) {
            FILE* f = fopen(cfg.c_str(), "rb");
            if (f == nullptr) {
                missing++;
                continue;
            }
            char buf[4096];
            size_t n = fread(buf, 1, sizeof buf, f);
            fclose(f);
            if (std::string(buf, n) != whole) partial++;
            reads++;
        }
    });
    int saves = 0;
    while (saves < 200 && s.SaveOptions_(msg) == 1) saves++;
    stop = 1;
    reader.join();
    ASSERT_EQ(saves, 200) << Str(msg);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(ReadFile(cfg + ".Old"), whole);
}

TEST_F(SaveTest, NewFileIsNoMoreReadableThanTheOld) {
    WriteFile(cfg, Required());
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    mode_t old = umask(0);
    TZIBSettings s = Fresh();
    Load(s);
    String msg;
    int saved = s.SaveOptions_(msg);
    umask(old);
    ASSERT_EQ(saved, 1) << Str(msg);
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file a save writes keeps the owner, group and mode of the one it replaces (a settings
// file of root:adm 0640 stays so), as the ".Old" copy does. Giving a file away needs root.
TEST_F(SaveTest, KeepsTheOwnerGroupAndModeOfTheFileItReplaces) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    for (const Case& c : {Case{0, 4, 0640}, Case{1, 4, 0640}, Case{65534, 0, 0600}}) {
        SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid << " " << std::oct << c.mode);
        unlink((cfg + ".Old").c_str());
        WriteFile(cfg, Required());
        ASSERT_EQ(chown(cfg.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(cfg.c_str(), c.mode), 0);
        TZIBSettings s = Fresh();
        Load(s);
        String msg;
        ASSERT_EQ(s.SaveOptions_(msg), 1) << Str(msg);
        for (const std::string& path : {cfg, cfg + ".Old"}) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_uid, c.uid) << path;
            EXPECT_EQ(st.st_gid, c.gid) << path;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << path;
        }
    }
}

// An agent that is not root cannot give the file to its owner: it keeps the group when the
// group is its own, else the new file's group (the agent's) gets none of the old group's
// rights. Run in a child that becomes a user of its own (uid 65534).
TEST_F(SaveTest, AnAgentThatCannotKeepTheGroupDropsTheGroupsRights) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    struct Case {
        uid_t fileUid;  // the file is group 4's, with mode
        mode_t mode;
        gid_t agentGid;
        gid_t wantGid;
        mode_t wantMode;
    };
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    for (const Case& c : {Case{0, 0660, 4, 4, 0660}, Case{65534, 0640, 65534, 65534, 0600}}) {
        SCOPED_TRACE(testing::Message()
                     << "file of " << c.fileUid << ", agent's group " << c.agentGid);
        unlink((cfg + ".Old").c_str());
        WriteFile(cfg, Required());
        ASSERT_EQ(chown(cfg.c_str(), c.fileUid, 4), 0);
        ASSERT_EQ(chmod(cfg.c_str(), c.mode), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(c.agentGid) != 0 || setuid(65534) != 0) _exit(2);
            TZIBSettings s = Fresh();
            String msg;
            _exit(s.LoadOptions_(msg) == 1 && s.SaveOptions_(msg) == 1 ? 0 : 1);
        }
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 1000 && done == 0; i++) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the saving child did not end";
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        struct stat st;
        ASSERT_EQ(stat(cfg.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, c.wantGid);
        EXPECT_EQ(st.st_mode & 0777, c.wantMode) << std::oct << (st.st_mode & 0777);
    }
}

}  // namespace
