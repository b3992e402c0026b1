// File and folder tests through a running agent, against real trees built here: hidden
// entries, links to files, to folders and dangling ones, a fifo, empty folders, files dated
// in the past, the current minute and the future, an empty file, a file of exactly 2048
// bytes, a folder the agent may not write to, a sparse 5 GiB file, a date after 2038, and
// a tree nested as deep as paths allow.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/ciplib.h"
#include "protocol/client.h"
#include "support/process.h"

using namespace e2e;

namespace {

using Lines_t = std::vector<std::string>;

void SetTime(const std::string& path, time_t t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Put(const std::string& path, const std::string& bytes, time_t t) {
    WriteFile(path, bytes);
    SetTime(path, t);
}

// The server's time text of t: DDMMYYYYhhmmss in local time.
std::string TimeText(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d%02d%04d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1,
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A 64-bit quantity as replies write it: right-aligned in at least six characters.
std::string Qty(long long v) {
    std::string s = std::to_string(v);
    return s.size() < 6 ? std::string(6 - s.size(), ' ') + s : s;
}

struct stat LStat(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool Writable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

uint32_t CRC(const std::string& bytes) {
    TCRC32 c;
    return c.GetBlockCRC(bytes.data(), (int)bytes.size());
}

struct Listing {
    std::string folder;
    int count = -1, per = -1;
    std::vector<std::vector<std::string>> entries;
};

Listing ParseListing(const Lines_t& l) {
    Listing out;
    if (l.size() < 4 || l[0] != "200") return out;
    out.folder = l[1];
    out.count = atoi(l[2].c_str());
    out.per = atoi(l[3].c_str());
    for (size_t i = 4; out.per > 0 && i + (size_t)out.per <= l.size(); i += (size_t)out.per)
        out.entries.emplace_back(l.begin() + (long)i, l.begin() + (long)i + out.per);
    EXPECT_EQ(l.size(), 4 + (size_t)out.count * (size_t)out.per);
    return out;
}

// The names of `group` in the order the folder reads them.
std::vector<std::string> InReadOrder(const std::string& folder,
                                     const std::vector<std::string>& group) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    while (d) {
        struct dirent* e = readdir(d);
        if (!e) break;
        for (const std::string& g : group)
            if (g == e->d_name) out.push_back(g);
    }
    if (d) closedir(d);
    return out;
}

class FileTestsTest : public AgentTestBase {
protected:
    void SetUp() override {
        t0 = time(nullptr);
        r = dir_.Path() + "/tree";
        Build();
        config_.Set("unc", "1").Set("foldersize", "1").Set("countfiles", "1");
        config_.Set("fileexists", "1").Set("filecrc", "1");
        Start();
    }
    void TearDown() override {
        chmod((r + "/ro").c_str(), 0755);
        AgentTestBase::TearDown();
    }

    // tree/: a.log 100 B (2 h old), b.log 2048 B (10 min), c.txt 7 B and e.dat 0 B and a
    // fifo (this minute), .hidden.log 10 B (3 h), future.log 5 B (in 2 h), links lnk -> a.log,
    // dlnk -> sub, dangling; folders empty/, sub/ (s1.log 300 B, deep/s2.log 400 B, newest),
    // .hsub/ (h.log 50 B), ro/ (r.log 60 B, not writable).
    void Build() {
        ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
        Put(r + "/a.log", std::string(100, 'a'), t0 - 7200);
        std::string b;
        for (int i = 0; i < 2048; i++) b += (char)(i * 7 + 3);
        Put(r + "/b.log", b, t0 - 600);
        Put(r + "/c.txt", "1234567", t0);
        Put(r + "/e.dat", "", t0);
        ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0644), 0);
        SetTime(r + "/fifo", t0);
        Put(r + "/.hidden.log", std::string(10, 'h'), t0 - 10800);
        Put(r + "/future.log", "fffff", t0 + 7200);
        ASSERT_EQ(symlink("a.log", (r + "/lnk").c_str()), 0);
        ASSERT_EQ(symlink("sub", (r + "/dlnk").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (r + "/dangling").c_str()), 0);
        SetTime(r + "/lnk", t0 + 99999);  // a link is never the newest file
        ASSERT_EQ(mkdir((r + "/empty").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((r + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((r + "/sub/deep").c_str(), 0755), 0);
        Put(r + "/sub/s1.log", std::string(300, 's'), t0 - 7200);
        Put(r + "/sub/deep/s2.log", std::string(400, 'd'), t0 - 7200);
        ASSERT_EQ(mkdir((r + "/.hsub").c_str(), 0755), 0);
        Put(r + "/.hsub/h.log", std::string(50, 'x'), t0);
        ASSERT_EQ(mkdir((r + "/ro").c_str(), 0755), 0);
        Put(r + "/ro/r.log", std::string(60, 'r'), t0);
        ASSERT_EQ(chmod((r + "/ro").c_str(), 0555), 0);
        SetTime(r + "/empty", t0 - 3600);
        SetTime(r + "/.hsub", t0 - 3600);
        SetTime(r + "/ro", t0 - 3600);
        SetTime(r + "/sub/deep", t0 - 60);
        SetTime(r + "/sub", t0 + 60);
    }

    Lines_t Ask(const char* command, const std::vector<std::string>& params) {
        std::vector<String> p;
        for (const std::string& s : params) p.push_back(S(s));
        String reply;
        const int rc = agent().Query(zqBuildRequestText(command, p.data(), (int)p.size()), reply);
        EXPECT_EQ(rc, ZQ_OK) << command << ": " << zqResultText(rc);
        return rc == ZQ_OK ? Lines(reply) : Lines_t();
    }

    // A request whose answer depends on the current minute, asked again if the minute
    // turned while it ran.
    Lines_t AskInOneMinute(const char* command, const std::vector<std::string>& params) {
        Lines_t lines;
        for (int i = 0; i < 3; i++) {
            time_t before = time(nullptr);
            // The files of this minute are dated again, so they stay in the minute asked in.
            for (const char* name : {"/c.txt", "/e.dat", "/fifo"}) {
                struct timespec ts[2] = {{before, 0}, {before, 0}};
                utimensat(AT_FDCWD, (r + name).c_str(), ts, AT_SYMLINK_NOFOLLOW);
            }
            lines = Ask(command, params);
            if (before / 60 == time(nullptr) / 60) break;
        }
        return lines;
    }

    time_t t0 = 0;
    std::string r;
};

// ---- TEST-UNC ----

TEST_F(FileTestsTest, SpaceOfTheFileSystemHoldingAPath) {
    struct statvfs sv;
    ASSERT_EQ(statvfs(r.c_str(), &sv), 0);
    const double unit = sv.f_frsize ? (double)sv.f_frsize : (double)sv.f_bsize;
    const long long total = (long long)((double)sv.f_blocks * unit);
    for (const std::string& path : {r, r + "\\", r + "/a.log"}) {
        Lines_t l = Ask("TEST-UNC", {path});
        ASSERT_EQ(l.size(), 4u) << path;
        EXPECT_EQ(l[0], "200");
        EXPECT_EQ(l[1], Qty(total)) << path;
        const double freeB = atof(l[2].c_str()), avail = atof(l[3].c_str());
        EXPECT_LE(avail, freeB);
        EXPECT_LE(freeB, (double)total);
        EXPECT_NEAR(avail, (double)sv.f_bavail * unit, 256.0 * 1024 * 1024) << path;
    }
    struct Case {
        std::string param;
        Lines_t reply;
    } cases[] = {
        {"", {"501", "Path not specified"}},
        {"  ", {"501", "Path not specified"}},
        {"\\", {"301", strerror(ENOENT)}},
        {r + "/missing\\", {"301", strerror(ENOENT)}},
        {r + "/a.log/x", {"301", strerror(ENOTDIR)}},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask("TEST-UNC", {c.param}), c.reply) << c.param;
}

// ---- TEST-FolderSize: path, subfolders, 6 unused lines, macro flag ----

TEST_F(FileTestsTest, FolderSize) {
    // Files here: a 100, b 2048, c 7, e 0, .hidden 10, future 5, fifo 0.
    struct Case {
        std::string path, recursive, macros;
        Lines_t reply;
    } cases[] = {
        {r, "0", "0", {"200", Qty(2170)}},
        {r + "/", "0", "0", {"200", Qty(2170)}},
        // Below: sub 300 + deep 400, hidden .hsub 50, read-only ro 60; links not followed.
        {r, "1", "0", {"200", Qty(2170 + 300 + 400 + 50 + 60)}},
        {r + "/*.log", "0", "0", {"200", Qty(2163)}},
        {r + "/*.log", "1", "0", {"200", Qty(2163 + 300 + 400 + 50 + 60)}},
        {r + "/*.txt", "1", "0", {"200", Qty(7)}},
        {r + "/a.log", "0", "0", {"200", Qty(100)}},
        {r + "/lnk", "0", "0", {"200", Qty(0)}},
        {r + "/empty", "1", "0", {"200", Qty(0)}},
        {r + "/missing", "0", "0", {"200", Qty(0)}},
        {r + "/missing/", "0", "0", {"301", "Folder/File doesn`t exist or access denied"}},
        {r + "/missing/x", "1", "0", {"301", "Folder/File doesn`t exist or access denied"}},
        {r, "yes", "0", {"200", Qty(2170)}},
        {r + "/dlnk", "1", "0", {"200", Qty(700)}},  // a link named whole is followed
        // Macros: the newest file is future.log; the newest folder of sub/ is deep/.
        {r + "/%newestfile%", "0", "1", {"200", Qty(5)}},
        {r + "/%NewestFile%", "0", "0", {"200", Qty(0)}},
        {r + "/sub/%newestfolder%", "0", "1", {"200", Qty(400)}},
        {r + "/%newestfolder%", "1", "1", {"200", Qty(700)}},
        {r + "/empty/%newestfile%", "0", "1", {"200", Qty(0)}},
    };
    for (const Case& c : cases) {
        Lines_t l = Ask("TEST-FolderSize", {c.path, c.recursive, "", "", "", "", "", c.macros});
        EXPECT_EQ(l, c.reply) << c.path << " recursive " << c.recursive << " macros " << c.macros;
    }
}

// ---- TEST-CountFiles: folder, mask, subfolders, mode, value, 5 unused lines, macro flag ----

TEST_F(FileTestsTest, CountFiles) {
    // A root agent may write to ro/, so the descent takes it in.
    const int ro = Writable(r + "/ro") ? 1 : 0;
    struct Case {
        std::string folder, mask, recursive, mode, value, macros;
        Lines_t reply;
    } cases[] = {
        {r, "*", "0", "0", "", "0", {"200", "7"}},
        {r + "/", "*", "0", "abc", "", "0", {"200", "7"}},
        {r, "*.log", "0", "0", "0", "0", {"200", "4"}},
        // sub/ and sub/deep/ are walked; hidden .hsub/ and read-only ro/ are not.
        {r, "*.log", "1", "0", "0", "0", {"200", std::to_string(6 + ro)}},
        {r, "*", "0", "1", "0", "0", {"200", "3"}},   // older than this minute: a, b, .hidden
        {r, "*", "0", "2", "0", "0", {"200", "1"}},   // newer: future.log
        {r, "*", "0", "1", "60", "0", {"200", "2"}},  // a, .hidden
        {r, "*", "0", "2", "60", "0", {"200", "5"}},  // b, c, e, fifo, future
        {r, "*", "0", "2", "-2147483648", "0", {"200", "0"}},
        {r, "*", "0", "3", "0", "0", {"200", "5"}},  // every non-empty file
        {r, "*", "0", "3", "2047", "0", {"200", "1"}},
        {r, "*", "0", "3", "2048", "0", {"200", "0"}},
        {r, "*", "0", "4", "100", "0", {"200", "5"}},  // c, e, .hidden, future, fifo
        {r, "*", "0", "5", "", "0", {"200", "4"}},     // empty, sub, .hsub, ro; not dlnk
        {r, "*", "1", "5", "", "0", {"200", "5"}},     // and sub/deep
        {r, "s*", "1", "5", "", "0", {"200", "1"}},
        {r, "", "0", "0", "", "0", {"200", "0"}},
        {r + "/empty", "*.log", "0", "0", "", "0", {"200", "0"}},
        {r + "/empty", "*", "1", "0", "", "0", {"200", "0"}},
        {r + "/ro", "*", "1", "0", "", "0", {"200", "1"}},
        {r + "/missing", "*", "0", "0", "", "0", {"301", "Folder doesn`t exist or access denied"}},
        {r + "/missing", "*", "1", "0", "", "0", {"301", "Folder doesn`t exist or access denied"}},
        {r + "/a.log", "*", "0", "0", "", "0", {"301", "Folder doesn`t exist or access denied"}},
        {r, "*", "0", "6", "0", "0", {"501", "Wrong parameter"}},
        {r, "*", "0", "-1", "0", "0", {"501", "Wrong parameter"}},
        {r, "*", "0", "1", "x", "0", {"501", "Wrong parameter"}},
        {r, "*", "0", "1", "1 0", "0", {"501", "Wrong parameter"}},
        // The newest folder is sub/; a macro that selects nothing is looked for literally.
        {r + "/%newestfolder%", "*.log", "0", "0", "", "1", {"200", "1"}},
        {r + "/%newestfolder%",
         "*.log",
         "1",
         "0",
         "",
         "0",
         {"301", "Folder doesn`t exist or access denied"}},
        {r + "/empty/%newestfolder%",
         "*",
         "0",
         "0",
         "",
         "1",
         {"301", "Folder doesn`t exist or access denied"}},
    };
    for (const Case& c : cases) {
        Lines_t l = AskInOneMinute("TEST-CountFiles", {c.folder, c.mask, c.recursive, c.mode,
                                                       c.value, "", "", "", "", "", c.macros});
        EXPECT_EQ(l, c.reply) << c.folder << " mask '" << c.mask << "' recursive " << c.recursive
                              << " mode " << c.mode << " value " << c.value;
    }
}

// ---- TEST-FileExists: path, 5 unused lines, macro flag ----

// The first entry of the folder, in directory order, that matches the pattern and is
// neither a folder nor a link.
std::string FirstMatch(const std::string& folder, const char* pattern) {
    std::string found;
    DIR* d = opendir(folder.c_str());
    while (d && found.empty()) {
        struct dirent* e = readdir(d);
        if (!e) break;
        struct stat st;
        std::string p = folder + "/" + e->d_name;
        if (fnmatch(pattern, e->d_name, 0) == 0 && lstat(p.c_str(), &st) == 0 &&
            !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            found = p;
    }
    if (d) closedir(d);
    return found;
}

TEST_F(FileTestsTest, FileExists) {
    const std::string firstLog = FirstMatch(r, "*.log");
    ASSERT_FALSE(firstLog.empty());
    struct Case {
        std::string path, macros, examined;
    } found[] = {
        {r + "/a.log", "0", r + "/a.log"},
        {r + "/e.dat", "0", r + "/e.dat"},
        {r + "/lnk", "0", r + "/lnk"},            // the link itself
        {r + "/dangling", "0", r + "/dangling"},  // though its target is missing
        {r + "/sub", "0", r + "/sub"},
        {r + "/fifo", "0", r + "/fifo"},
        {r + "/future.log", "0", r + "/future.log"},
        {r + "/*.log", "0", firstLog},
        {r + "/%oldestfile%", "1", r + "/.hidden.log"},
        {r + "/%NEWESTFOLDER%/%newestfile%", "1", r + "/sub/s1.log"},
    };
    for (const Case& c : found) {
        const struct stat st = LStat(c.examined);
        for (int i = 0; i < 3; i++) {
            const time_t before = time(nullptr);
            Lines_t l = Ask("TEST-FileExists", {c.path, "", "", "", "", "", c.macros});
            const time_t after = time(nullptr);
            const long long age = ((long long)before - st.st_mtime) / 60;
            if (age != ((long long)after - st.st_mtime) / 60) continue;  // the minute turned
            Lines_t expected = {
                "200",      Qty(st.st_size), TimeText(st.st_ctime), TimeText(st.st_mtime),
                c.examined, "min",           std::to_string(age)};
            EXPECT_EQ(l, expected) << c.path;
            break;
        }
    }
    struct Missing {
        std::string path, macros;
    } missing[] = {
        {r + "/missing", "1"},       {r + "/*.none", "0"},
        {r + "/missing/*.log", "0"}, {"", "1"},
        {r + "/%oldestfile%", "0"},  {r + "/empty/%newestfile%", "1"},
    };
    for (const Missing& m : missing)
        EXPECT_EQ(Ask("TEST-FileExists", {m.path, "", "", "", "", "", m.macros}),
                  (Lines_t{"301", "no such file or acess denied"}))
            << m.path;
}

// ---- TEST-FileCRC: path ----

TEST_F(FileTestsTest, FileCRC) {
    std::string b;
    for (int i = 0; i < 2048; i++) b += (char)(i * 7 + 3);
    // A content whose register has its top bit set, sent unsigned.
    std::string high = "x";
    while (CRC(high) < 0x80000000u) high += "x";
    WriteFile(r + "/high", high);
    std::string big;
    for (int i = 0; i < 3 * 131072 + 17; i++) big += (char)(i * 131 + i / 7);
    WriteFile(r + "/big", big);
    WriteFile(r + "/check", "123456789");
    ASSERT_EQ(CRC("123456789"), 0x340BC6D9u);
    struct Case {
        std::string path;
        Lines_t reply;
    } cases[] = {
        {r + "/e.dat", {"200", "4294967295"}},
        {r + "/check", {"200", std::to_string(0x340BC6D9u)}},
        {r + "/b.log", {"200", Qty(CRC(b))}},
        {r + "/high", {"200", Qty(CRC(high))}},
        {r + "/big", {"200", Qty(CRC(big))}},
        {r + "/lnk", {"200", Qty(CRC(std::string(100, 'a')))}},
        {"", {"301", "File is not specified"}},
        {r + "/missing", {"301", "Cannot open file"}},
        {r + "/dangling", {"301", "Cannot open file"}},
        {r + "/fifo", {"301", "Cannot open file"}},
        {r + "/sub", {"301", "Read error"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask("TEST-FileCRC", {c.path}), c.reply) << c.path;
}

// ---- sizes beyond 32 bits and dates after 2038 ----

TEST_F(FileTestsTest, FiveGiBSparseFileAndADateAfter2038) {
    const std::string big = dir_.Path() + "/big";
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    const long long huge = 5LL << 30;
    int fd = open((big + "/huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const int truncated = ftruncate(fd, (off_t)huge);
    close(fd);
    if (truncated != 0) GTEST_SKIP() << "no sparse 5 GiB file here";
    const time_t y2040 = (time_t)2209032000LL;  // 1 January 2040
    if (sizeof(time_t) < 8) GTEST_SKIP() << "time_t is 32-bit";
    Put(big + "/later", "12", y2040);
    SetTime(big + "/huge", t0 - 7200);

    EXPECT_EQ(Ask("TEST-FolderSize", {big, "0"}), (Lines_t{"200", Qty(huge + 2)}));
    EXPECT_EQ(Ask("TEST-CountFiles", {big, "*", "0", "3", "2147483647"}), (Lines_t{"200", "1"}));
    EXPECT_EQ(AskInOneMinute("TEST-CountFiles", {big, "*", "0", "2", "0"}), (Lines_t{"200", "1"}));
    EXPECT_EQ(AskInOneMinute("TEST-CountFiles", {big, "*", "0", "1", "0"}), (Lines_t{"200", "1"}));
    Lines_t l = Ask("TEST-FileExists", {big + "/huge"});
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[1], Qty(huge));
    Listing listed =
        ParseListing(Ask("GetFilesList", {big, "", "0", "1", "0", "0", "1", "0", "1"}));
    std::vector<std::vector<std::string>> want = {{"huge", "0", Qty(huge), TimeText(t0 - 7200)},
                                                  {"later", "0", Qty(2), TimeText(y2040)}};
    if (InReadOrder(big, {"huge", "later"})[0] != "huge") std::swap(want[0], want[1]);
    EXPECT_EQ(listed.entries, want);
    l = Ask("TEST-FileExists", {big + "/%newestfile%", "", "", "", "", "", "1"});
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[3], TimeText(y2040));
    EXPECT_EQ(l[4], big + "/later");
    EXPECT_LT(atoll(l[6].c_str()), -(7LL * 365 * 24 * 60));
}

// ---- a tree as deep as paths allow, walked on a session thread ----

class DeepTreeTest : public FileTestsTest {
protected:
    void SetUp() override {}
};

TEST_F(DeepTreeTest, WalkedWithFewDescriptorsAndNoStackOverflow) {
    t0 = time(nullptr);
    r = dir_.Path() + "/deep";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    // Nested one-letter folders "a" up to the path limit, a 3-byte file "f" in each.
    long pathMax = pathconf(r.c_str(), _PC_PATH_MAX);
    if (pathMax <= 0 || pathMax > 65536) pathMax = 4096;
    int fd = open(r.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t len = r.size();
    int levels = 0;
    while (len + 2 + 2 < (size_t)pathMax) {  // "/a" for the folder, "/f" for its file
        ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
        int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        len += 2;
        int f = openat(fd, "f", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "abc", 3), 3);
        close(f);
        levels++;
    }
    close(fd);
    ASSERT_GT(levels, 100);

    // The agent gets fewer descriptors than the tree has levels.
    config_.Set("foldersize", "1").Set("countfiles", "1");
    struct rlimit saved, low;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_LT(64, levels);

    EXPECT_EQ(Ask("TEST-FolderSize", {r, "1"}), (Lines_t{"200", Qty(3LL * levels)}));
    EXPECT_EQ(Ask("TEST-CountFiles", {r, "f", "1", "0", ""}),
              (Lines_t{"200", std::to_string(levels)}));
    EXPECT_EQ(Ask("TEST-CountFiles", {r, "*", "1", "5", ""}),
              (Lines_t{"200", std::to_string(levels)}));
    // Still serving, with no descriptor left behind.
    EXPECT_EQ(Ask("TEST-FolderSize", {r + "/a/a/f", "0"}), (Lines_t{"200", Qty(3)}));
    const int open = support::OpenDescriptors(agent().Pid());
    if (open >= 0) {
        EXPECT_LT(open, 32) << "descriptors open in the agent";
    }
}

// ---- GetFilesList: folder, pattern, subfolders, files, hidden, system, size, change time,
// modification time ----

TEST_F(FileTestsTest, FileListing) {
    const int roAttr = Writable(r + "/ro") ? 16 : 17;
    const int upAttr = Writable(dir_.Path()) ? 16 : 17;
    auto attrOf = [&](const std::string& name) -> std::string {
        if (name == "..") return std::to_string(upAttr);
        if (name == "ro") return std::to_string(roAttr);
        if (name == ".hsub") return "18";
        if (name == "empty" || name == "sub") return "16";
        if (name == ".hidden.log") return "2";
        if (name == "fifo") return "4";
        return "0";
    };
    struct Case {
        std::string pattern, folders, files, hidden, system;
        std::vector<std::string> folderNames, fileNames;  // none are links, none is "."
    } cases[] = {
        {"",
         "1",
         "1",
         "0",
         "0",
         {"..", "empty", "sub", "ro"},
         {"a.log", "b.log", "c.txt", "e.dat", "future.log"}},
        {"*",
         "1",
         "1",
         "1",
         "1",
         {"..", "empty", "sub", "ro", ".hsub"},
         {"a.log", "b.log", "c.txt", "e.dat", "future.log", ".hidden.log", "fifo"}},
        {"*.log",
         "1",
         "1",
         "0",
         "0",
         {"..", "empty", "sub", "ro"},
         {"a.log", "b.log", "future.log"}},
        {"*.log", "yes", "1", "true", "0", {}, {"a.log", "b.log", "future.log"}},
        {"*", "1", "0", "0", "1", {"..", "empty", "sub", "ro"}, {}},
        {"*", "0", "0", "1", "1", {}, {}},
    };
    for (const Case& c : cases) {
        Listing got = ParseListing(Ask(
            "GetFilesList", {r, c.pattern, c.folders, c.files, c.hidden, c.system, "0", "0", "0"}));
        Listing want;
        want.folder = r + "/";
        want.per = 2;
        for (const auto* group : {&c.folderNames, &c.fileNames})
            for (const std::string& name : InReadOrder(r, *group))
                want.entries.push_back({name, attrOf(name)});
        want.count = (int)want.entries.size();
        EXPECT_EQ(got.folder, want.folder);
        EXPECT_EQ(got.count, want.count) << "pattern '" << c.pattern << "'";
        EXPECT_EQ(got.per, 2);
        EXPECT_EQ(got.entries, want.entries) << "pattern '" << c.pattern << "' hidden " << c.hidden;
    }
}

TEST_F(FileTestsTest, FileListingColumnsAndFolders) {
    // Every column: name, attributes, size, status-change time, modification time.
    Listing all =
        ParseListing(Ask("GetFilesList", {r, "b.log", "0", "1", "0", "0", "1", "1", "1"}));
    const struct stat b = LStat(r + "/b.log");
    ASSERT_EQ(all.entries.size(), 1u);
    EXPECT_EQ(all.per, 5);
    EXPECT_EQ(all.entries[0], (std::vector<std::string>{"b.log", "0", Qty(2048),
                                                        TimeText(b.st_ctime), TimeText(t0 - 600)}));
    Listing two = ParseListing(Ask("GetFilesList", {r, "sub", "1", "0", "0", "0", "0", "0", "1"}));
    EXPECT_EQ(two.per, 3);
    bool seen = false;
    for (const auto& e : two.entries)
        if (e[0] == "sub") {
            seen = true;
            EXPECT_EQ(e[2], TimeText(t0 + 60));
        }
    EXPECT_TRUE(seen);

    struct Case {
        std::string asked, listed;
        int count;  // -1: not checked
    } cases[] = {
        {r, r + "/", 12},
        {r + "/", r + "/", 12},
        {r + "/a.log", r + "/", 12},
        {r + "/nosuchfile", r + "/", 12},
        {r + "/no/such", r + "/no/", 0},
        {r + "/no/such/", r + "/no/such/", 0},
        {r + "/empty", r + "/empty/", 1},  // ".." only
        {"", "/", -1},
        {"nowhere-at-all", "/", -1},
    };
    for (const Case& c : cases) {
        Listing l =
            ParseListing(Ask("GetFilesList", {c.asked, "", "1", "1", "1", "1", "0", "0", "0"}));
        EXPECT_EQ(l.folder, c.listed) << c.asked;
        if (c.count >= 0) {
            EXPECT_EQ(l.count, c.count) << c.asked;
        }
    }
}

}  // namespace
