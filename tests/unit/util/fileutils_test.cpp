/*
 * Checks the file helpers against real files: path splitting, queries that follow links, directory
 * searches, temporary names and unique ids. Tests that touch the disk share a fixture that gives
 * each a new folder under /tmp and afterwards restores the working directory and the TMPDIR and
 * TMP variables. Searches go mostly through a helper that runs one from the first entry to its
 * close and returns names with attributes, so a test compares whole sets and not the order of
 * reading. Leaks of directory streams are found by watching the lowest free descriptor number.
 */
#include "support/strings.h"
#include "util/fileutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Callback for the tear-down's walk. remove() takes files and empty folders alike; a result other
// than 0 ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void Touch(const std::string& path, const std::string& content = "") {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The lowest free descriptor: a directory stream left open by a search shows up as a
// higher number here.
int LowestFreeFd() {
    // POSIX gives open() the lowest unused number; closing it at once leaves the count as it was.
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// name -> attributes of every entry a full search reports.
std::map<std::string, int> List(const String& folder, const char* pattern, int attributes) {
    std::map<std::string, int> out;
    TSearchRec rec;
    // An error ends the loop just as the end of the folder does, so a folder that cannot be
    // searched gives an empty map.
    for (int r = FindFirst(folder, pattern, attributes, rec); r == 0; r = FindNext(rec))
        out[rec.Name] = rec.Attr;
    FindClose(rec);
    return out;
}

std::set<std::string> Names(const std::map<std::string, int>& m) {
    std::set<std::string> s;
    for (const auto& e : m) s.insert(e.first);
    return s;
}

// Fixture for the tests that need a disk: a private folder, the starting directory and the two
// environment variables the temporary names depend on.
class FileUtils : public ::testing::Test {
protected:
    void SetUp() override {
        SaveEnv("TMPDIR", savedTmpdir, hadTmpdir);
        SaveEnv("TMP", savedTmp, hadTmp);
        char tmpl[] = "/tmp/zib-fileutils-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    }
    // Leaves the folder before deleting it, as some tests make it the working directory. The walk
    // visits contents before their folder (FTW_DEPTH), because only an empty folder can be
    // removed, and does not follow links (FTW_PHYS), so their targets outside stay untouched.
    void TearDown() override {
        ASSERT_EQ(chdir(oldCwd), 0);
        RestoreEnv("TMPDIR", savedTmpdir, hadTmpdir);
        RestoreEnv("TMP", savedTmp, hadTmp);
        chmod(dir.c_str(), 0700);
        nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    // Copies the value, since the pointer from getenv may not survive a later setenv, and notes
    // whether the variable existed: unset and empty lead to different temporary names.
    static void SaveEnv(const char* name, std::string& value, bool& had) {
        const char* v = getenv(name);
        had = v != nullptr;
        value = v ? v : "";
    }
    static void RestoreEnv(const char* name, const std::string& value, bool had) {
        if (had) setenv(name, value.c_str(), 1);
        else unsetenv(name);
    }
    std::string P(const std::string& rel) const { return dir + "/" + rel; }

    // plain file, hidden file, folder, hidden folder, fifo, links to a file and a folder.
    void MakeMixedFolder() {
        Touch(P("plain"), "12345");
        Touch(P(".hid"));
        ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(P(".hdir").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("plain", P("lnk").c_str()), 0);
        ASSERT_EQ(symlink("sub", P("dlnk").c_str()), 0);
    }

    std::string dir;
    char oldCwd[4096];
    std::string savedTmpdir, savedTmp;
    bool hadTmpdir = false, hadTmp = false;
};

// Splitting cuts after the last '/', so path and name joined give the input again. Removing a
// trailing delimiter takes one only: "a//" becomes "a/", and "/" becomes empty.
TEST(FileUtilsPaths, SplittingAndDelimiters) {
    struct Case {
        const char* in;
        const char* path;
        const char* name;
        const char* withSlash;
        const char* withoutSlash;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt", "/a/b/c.txt/", "/a/b/c.txt"},
        {"c.txt", "", "c.txt", "c.txt/", "c.txt"},
        {"/a/b/", "/a/b/", "", "/a/b/", "/a/b"},
        {"/", "/", "", "/", ""},
        {"", "", "", "/", ""},
        {"a//", "a//", "", "a//", "a/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        String s(c.in);
        EXPECT_EQ(Str(ExtractFilePath(s)), c.path);
        EXPECT_EQ(Str(ExtractFileName(s)), c.name);
        EXPECT_EQ(Str(IncludeTrailingPathDelimiter(s)), c.withSlash);
        EXPECT_EQ(Str(ExcludeTrailingPathDelimiter(s)), c.withoutSlash);
    }

    std::string longName(5000, 'n');
    // The name of 5000 bytes comes back cut to 4095.
    EXPECT_EQ(ExtractFileName(String(("/d/" + longName).c_str())).Length(), 4095);

    String mixed("a/b.c/d");
    // Positions count from 1 and 0 means not found. In "a/b.c/d" the slashes are at 2 and 6 and
    // the dot at 4, so the set "/." gives 6 and "." alone gives 4.
    EXPECT_EQ(LastDelimiter("/.", mixed), 6);
    EXPECT_EQ(LastDelimiter(".", mixed), 4);
    EXPECT_EQ(LastDelimiter("x", mixed), 0);
    EXPECT_EQ(LastDelimiter(nullptr, mixed), 0);
    String withNul;
    withNul.AddData("a\0b", 3);
    EXPECT_EQ(LastDelimiter("/", withNul), 0);  // the delimiter set's terminator never matches

    EXPECT_FALSE(IsPathDelimiter(mixed, 0));
    EXPECT_TRUE(IsPathDelimiter(mixed, 2));
    EXPECT_FALSE(IsPathDelimiter(mixed, 3));
    // An index past the end is answered with false, as is index 0 above.
    EXPECT_FALSE(IsPathDelimiter(String("a/"), 3));
    EXPECT_TRUE(IsPathDelimiter(String("a/"), 2));
    EXPECT_FALSE(IsPathDelimiter(String(), 1));
}

TEST_F(FileUtils, FileQueriesFollowLinks) {
    Touch(P("f"), "hello");
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("f", P("lf").c_str()), 0);
    ASSERT_EQ(symlink("d", P("ld").c_str()), 0);
    ASSERT_EQ(symlink("missing", P("dangling").c_str()), 0);
    // The first time is the last access, the second the last modification; they differ so that the
    // checks below prove FileAge gives the modification time.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P("f").c_str(), times, 0), 0);

    struct Case {
        const char* rel;
        bool file, folder;
        int64_t size;
    } cases[] = {
        {"f", true, false, 5},   {"lf", true, false, 5},         {"d", false, true, -2},
        {"ld", false, true, -2}, {"dangling", false, false, -1}, {"none", false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string p = P(c.rel);
        EXPECT_EQ(FileExists(p.c_str()), c.file);
        EXPECT_EQ(FileExists(String(p.c_str())), c.file);
        EXPECT_EQ(DirectoryExists(p.c_str()), c.folder);
        EXPECT_EQ(DirectoryExists(String(p.c_str())), c.folder);
        // In the table -2 marks a folder, whose size is left unchecked, and -1 is the answer
        // expected for a missing path or a dangling link.
        if (c.size != -2) {
            EXPECT_EQ(FileSize(p.c_str()), c.size);
        }
        if (c.size == -1) {
            EXPECT_EQ(FileAge(p.c_str()), static_cast<time_t>(-1));
        }
    }
    EXPECT_EQ(FileAge(P("f").c_str()), static_cast<time_t>(1234567890));
    EXPECT_EQ(FileAge(P("lf").c_str()), static_cast<time_t>(1234567890));
    EXPECT_FALSE(FileExists(static_cast<const char*>(nullptr)));
    EXPECT_EQ(FileSize(static_cast<const char*>(nullptr)), -1);

    // A path with a NUL byte must not be taken for the shorter path before it.
    String cut(P("f").c_str());
    // As a C string this still reads as the path of "f", which exists. The delete is the dangerous
    // case: it would remove "f", which is why the file is looked for again afterwards.
    cut.AddData("\0x", 2);
    EXPECT_FALSE(FileExists(cut));
    EXPECT_EQ(FileSize(cut), -1);
    EXPECT_EQ(FileAge(cut), static_cast<time_t>(-1));
    EXPECT_FALSE(DeleteFile(cut));
    EXPECT_TRUE(FileExists(P("f").c_str()));

    EXPECT_TRUE(DeleteFile(String(P("f").c_str())));
    EXPECT_FALSE(FileExists(P("f").c_str()));
    EXPECT_FALSE(DeleteFile(P("f").c_str()));
    EXPECT_FALSE(DeleteFile(P("d").c_str()));  // not a file
    EXPECT_TRUE(DirectoryExists(P("d").c_str()));

    ASSERT_EQ(chdir(P("d").c_str()), 0);
    char real[PATH_MAX];
    // The system reports the working directory with links resolved, so the expected path is
    // resolved too, in case /tmp is itself a link.
    ASSERT_NE(realpath(P("d").c_str(), real), nullptr);
    EXPECT_EQ(Str(GetCurrentDir()), real);
}

TEST_F(FileUtils, LargeFileAndTimeAfter2038) {
    const int64_t big = (int64_t(3) << 30) + 7;  // past both the signed and unsigned 32-bit range
    int fd = open(P("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes next to no disk space where sparse
    // files are supported. Its 3221225479 bytes would read as -1073741817 in a signed 32-bit size.
    int rc = ftruncate(fd, static_cast<off_t>(big));
    close(fd);
    if (sizeof(off_t) < 8 || rc != 0) GTEST_SKIP() << "no sparse files over 2 GiB here";
    EXPECT_EQ(FileSize(P("big").c_str()), big);
    TSearchRec rec;
    ASSERT_EQ(FindFirst(String(dir.c_str()), "big", faAnyFile, rec), 0);
    EXPECT_EQ(rec.Size, big);
    EXPECT_EQ(sizeof(rec.Size), 8u);

    if (sizeof(time_t) < 8) GTEST_SKIP() << "32-bit time_t";
    const time_t late = static_cast<time_t>(4102444800LL);  // 2100-01-01
    struct timespec times[2] = {{late, 0}, {late, 0}};
    struct stat st;
    // A file system may accept the call and store another time, so the time is read back before
    // anything is concluded from it.
    if (utimensat(AT_FDCWD, P("big").c_str(), times, 0) != 0 || stat(P("big").c_str(), &st) != 0 ||
        st.st_mtime != late)
        GTEST_SKIP() << "file system cannot hold times after 2038";
    EXPECT_EQ(FileAge(P("big").c_str()), late);
    ASSERT_EQ(FindFirst(String(dir.c_str()), "big", faAnyFile, rec), 0);
    EXPECT_EQ(rec.Time, late);
}

TEST_F(FileUtils, AttributesAndFilters) {
    MakeMixedFolder();
    String folder(dir.c_str());

    // Besides the links, this fixes how attributes combine: .hdir carries both the folder and the
    // hidden bit, while "." and ".." do not count as hidden in spite of their dot.
    std::map<std::string, int> all = List(folder, "*", faAnyFile);
    std::map<std::string, int> expected = {
        {".", faDirectory},   {"..", faDirectory}, {".hdir", faDirectory | faHidden},
        {".hid", faHidden},   {"fifo", faSysFile}, {"plain", 0},
        {"sub", faDirectory},
    };
    EXPECT_EQ(all, expected);  // no symbolic link, even when every attribute is asked for

    // An entry is reported when all its attributes are in the mask. The mask only adds to plain
    // files, whose attributes are 0: faDirectory still yields "plain", and faHidden alone leaves
    // out .hdir because its folder bit is not allowed.
    struct Case {
        int attributes;
        std::set<std::string> names;
    } cases[] = {
        {faDirectory, {".", "..", "plain", "sub"}},
        {0, {"plain"}},
        {faAnyFile & ~faDirectory, {".hid", "fifo", "plain"}},
        {faHidden, {".hid", "plain"}},
        {faHidden | faDirectory, {".", "..", ".hdir", ".hid", "plain", "sub"}},
        {faAnyFile | faSymLink, {".", "..", ".hdir", ".hid", "fifo", "plain", "sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(Names(List(folder, "*", c.attributes)), c.names);
        // a trailing '/' changes nothing
        EXPECT_EQ(Names(List(String((dir + "/").c_str()), "*", c.attributes)), c.names);
    }

    TSearchRec rec;
    ASSERT_EQ(FindFirst(folder, "plain", 0, rec), 0);
    EXPECT_EQ(rec.Size, 5);
    EXPECT_TRUE(S_ISREG(rec.Mode));
    struct stat st;
    ASSERT_EQ(stat(P("plain").c_str(), &st), 0);
    EXPECT_EQ(rec.Time, st.st_mtime);
    EXPECT_EQ(rec.Mode, st.st_mode);

    // An empty folder is the working directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(Names(List(String(), "*", faAnyFile & ~faDirectory)),
              (std::set<std::string>{".hid", "fifo", "plain"}));
}

// Entries are examined relative to the open folder: an entry whose whole path would be too
// long for the system is still found, and its times are its own.
TEST_F(FileUtils, SearchExaminesEntriesInTheOpenFolder) {
    // Folders of at most 200 bytes each, down to a path 100 bytes short of the limit.
    std::string deep = dir;
    // Each step adds a '/' and up to 200 bytes; the last takes just what is left. The condition
    // keeps that rest at 1 or more, so no folder gets an empty name. With a PATH_MAX of 4096 the
    // path ends at 3995 or 3996 bytes, and '/' plus the 250-byte name brings it to at least 4246.
    while (deep.size() + 1 < (size_t)PATH_MAX - 100) {
        const size_t left = (size_t)PATH_MAX - 100 - deep.size() - 1;
        deep += "/" + std::string(left < 200 ? left : 200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    const std::string name(250, 'f');
    const int fdDeep = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fdDeep, 0);
    // The tear-down's walk cannot name the file: it goes with the folder's descriptor, on
    // every way out of the test.
    struct TRemove {
        int fd;
        const std::string& name;
        // Runs when the test body ends, before TearDown, so the deepest folder is empty by the
        // time the walk comes to remove it. If the file was never created, unlinkat just fails.
        ~TRemove() {
            unlinkat(fd, name.c_str(), 0);
            close(fd);
        }
    } remove{fdDeep, name};
    // Created through the folder's descriptor, as open() with the whole path would fail with
    // ENAMETOOLONG.
    const int f = openat(fdDeep, name.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "abc", 3), 3);
    close(f);
    struct stat st;
    ASSERT_EQ(fstatat(fdDeep, name.c_str(), &st, 0), 0);
    ASSERT_GT(deep.size() + 1 + name.size(), (size_t)PATH_MAX);  // the whole path is too long

    TSearchRec rec;
    ASSERT_EQ(FindFirst(String(deep.c_str()), String(name.c_str()), faAnyFile, rec), 0);
    EXPECT_EQ(std::string(rec.Name), name);
    EXPECT_EQ(rec.Size, 3);
    EXPECT_EQ(rec.Attr, 0);  // a plain file the agent may write
    EXPECT_EQ(rec.Time, st.st_mtime);
    EXPECT_EQ(rec.ChangeTime, st.st_ctime);
    FindClose(rec);
}

TEST_F(FileUtils, PatternsMatchLikeTheShell) {
    for (const char* n : {"plain", "sub.txt", ".dot", "a*b", "axb", "b1", "b2", "bz"}) Touch(P(n));
    String folder(dir.c_str());
    struct Case {
        const char* pattern;
        std::set<std::string> names;
    } cases[] = {
        {"p*", {"plain"}},
        {"?lain", {"plain"}},
        {"*.txt", {"sub.txt"}},
        {"b[0-9]", {"b1", "b2"}},
        {"b[!0-9]", {"bz"}},
        {"a\\*b", {"a*b"}},  // a backslash quotes the next byte
        {"a*b", {"a*b", "axb"}},
        {"?dot", {".dot"}},  // a leading dot is an ordinary byte
        {"*dot", {".dot"}},
        {"PLAIN", {}},  // case matters
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Names(List(folder, c.pattern, faAnyFile)), c.names);
    }

    // 255 bytes is the longest name common Linux file systems take, so the record must hold that
    // many and a terminating NUL.
    std::string longest(255, 'L');
    Touch(P(longest));
    TSearchRec rec;
    ASSERT_EQ(FindFirst(folder, "LL*", faAnyFile, rec), 0);
    EXPECT_EQ(std::string(rec.Name), longest);
}

// FindFirst gives 0 for a match, -1 when nothing matches and a positive error number when the
// folder cannot be searched. Callers can thus tell an empty result from a failure.
TEST_F(FileUtils, SearchResultsAndErrors) {
    Touch(P("file"));
    TSearchRec rec;
    EXPECT_EQ(FindFirst(String(P("missing").c_str()), "*", faAnyFile, rec), ENOENT);
    EXPECT_FALSE(rec.IsOpen());
    EXPECT_EQ(FindFirst(String(P("file").c_str()), "*", faAnyFile, rec), ENOTDIR);
    String nul(dir.c_str());
    nul.AddData("\0", 1);
    // The folder name cut at its NUL would be valid, so a positive result shows that the name was
    // refused, not shortened.
    EXPECT_GT(FindFirst(nul, "*", faAnyFile, rec), 0);

    EXPECT_EQ(FindFirst(String(dir.c_str()), "nomatch*", faAnyFile, rec), -1);
    EXPECT_FALSE(rec.IsOpen());  // a search that found nothing is already closed
    EXPECT_EQ(FindNext(rec), -1);

    ASSERT_EQ(FindFirst(String(dir.c_str()), "file", faAnyFile, rec), 0);
    EXPECT_TRUE(rec.IsOpen());
    EXPECT_EQ(FindNext(rec), -1);
    EXPECT_EQ(FindNext(rec), -1);
    EXPECT_TRUE(rec.IsOpen());  // open until FindClose
    FindClose(rec);
    EXPECT_FALSE(rec.IsOpen());
    // Closing a record that is already closed is allowed.
    FindClose(rec);
}

TEST_F(FileUtils, DirectoryStreamIsReleasedOnEveryPath) {
    for (const char* n : {"a", "b", "c"}) Touch(P(n));
    String folder(dir.c_str());
    // Taken before any search is open; each block below must bring the lowest free number back to
    // it.
    const int baseline = LowestFreeFd();

    {  // destroyed while open, without FindClose
        TSearchRec rec;
        ASSERT_EQ(FindFirst(folder, "*", faAnyFile, rec), 0);
        EXPECT_NE(LowestFreeFd(), baseline);
    }
    EXPECT_EQ(LowestFreeFd(), baseline);

    {  // a new search on an open record replaces the old stream
        TSearchRec rec;
        // The record is never closed between rounds. If the old stream were not released, 49
        // descriptors would still be open after the FindClose below.
        for (int i = 0; i < 50; i++) ASSERT_EQ(FindFirst(folder, "*", faAnyFile, rec), 0);
        FindClose(rec);
        EXPECT_EQ(LowestFreeFd(), baseline);
    }

    {  // a copy describes the entry but cannot close or continue the original's search
        TSearchRec rec;
        std::set<std::string> seen;
        ASSERT_EQ(FindFirst(folder, "*", 0, rec), 0);
        seen.insert(rec.Name);
        {
            TSearchRec copy(rec);
            EXPECT_FALSE(copy.IsOpen());
            EXPECT_STREQ(copy.Name, rec.Name);
            EXPECT_EQ(FindNext(copy), -1);
            TSearchRec assigned;
            ASSERT_EQ(FindFirst(folder, "*", 0, assigned), 0);
            assigned = rec;  // releases the stream it had
            EXPECT_FALSE(assigned.IsOpen());
        }
        while (FindNext(rec) == 0) seen.insert(rec.Name);
        // The full set shows that copying the record, and using and destroying the copies, neither
        // moved nor closed the original's search.
        EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));

        TSearchRec moved(std::move(rec));
        EXPECT_FALSE(rec.IsOpen());
        EXPECT_TRUE(moved.IsOpen());
        TSearchRec target;
        ASSERT_EQ(FindFirst(folder, "*", 0, target), 0);
        // The target already has a search of its own: that stream must be closed and the moved one
        // taken over. The descriptor check after the block would show either one left open.
        target = std::move(moved);
        EXPECT_TRUE(target.IsOpen());
        EXPECT_FALSE(moved.IsOpen());
    }
    EXPECT_EQ(LowestFreeFd(), baseline);

    // The answer carries the folder part of the argument, not just the name. Both the hit and the
    // miss must close the search inside, which the next descriptor check covers.
    EXPECT_EQ(Str(GetFirstMatchedFile(String(P("b").c_str()))), P("b"));
    EXPECT_EQ(Str(GetFirstMatchedFile(String(P("zz*").c_str()))), "");
    EXPECT_EQ(LowestFreeFd(), baseline);
}

// While only a folder and a link match "mess*" the answer is empty, although the link's target is
// a regular file. Once "messages" exists, it is chosen over both.
TEST_F(FileUtils, FirstMatchedFileSkipsFoldersAndLinks) {
    ASSERT_EQ(mkdir(P("mess").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc/passwd", P("messlink").c_str()), 0);
    EXPECT_EQ(Str(GetFirstMatchedFile(String(P("mess*").c_str()))), "");
    Touch(P("messages"));
    EXPECT_EQ(Str(GetFirstMatchedFile(String(P("mess*").c_str()))), P("messages"));
    EXPECT_EQ(Str(GetFirstMatchedFile(String(P("nothere/mess*").c_str()))), "");
    EXPECT_EQ(Str(GetFirstMatchedFile(String((dir + "/").c_str()))), "");  // empty pattern

    ASSERT_EQ(chdir(dir.c_str()), 0);  // no '/': the working directory, a relative answer
    EXPECT_EQ(Str(GetFirstMatchedFile("mess*")), "messages");
}

// Root passes every write access test, so the read-only bit is checked by a child that
// has given up root. Exit codes: 0 right, 1 wrong, 2 cannot drop, 3 folder unreachable.
int RunUnprivileged(const std::function<int()>& check) {
    if (geteuid() != 0) return check();
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // _exit ends the child without running the exit handlers or flushing the output buffers it
        // inherited from the test program.
        _exit(check());
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal counts as wrong, so a crash in
    // the check is not taken for a skip.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

TEST_F(FileUtils, ReadOnlyEntries) {
    Touch(P("open"));
    Touch(P("locked"));
    ASSERT_EQ(mkdir(P("rodir").c_str(), 0555), 0);
    ASSERT_EQ(chmod(P("open").c_str(), 0666), 0);
    ASSERT_EQ(chmod(P("locked").c_str(), 0444), 0);
    // mkdtemp makes the folder with mode 0700, which would shut out the unprivileged child.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    String folder(dir.c_str());
    int rc = RunUnprivileged([&folder]() {
        TSearchRec probe;
        if (FindFirst(folder, "*", faAnyFile, probe) > 0) return 3;
        std::map<std::string, int> all = List(folder, "*", faAnyFile);
        // Looking up a missing name in the map also gives 0, so the first comparison alone does
        // not prove that "open" was found; the count in the second search does.
        bool right = all["open"] == 0 && all["locked"] == faReadOnly &&
                     all["rodir"] == (faReadOnly | faDirectory);
        std::set<std::string> writable = Names(List(folder, "*", faAnyFile & ~faReadOnly));
        right = right && writable.count("open") == 1 && writable.count("locked") == 0 &&
                writable.count("rodir") == 0;
        return right ? 0 : 1;
    });
    if (rc == 2 || rc == 3) GTEST_SKIP() << "cannot test as an unprivileged user here";
    EXPECT_EQ(rc, 0);
}

// Four threads search the same folder while drawing ids. Each writes only to its own element of
// ids, and the outer vector keeps its size, so no lock is needed.
TEST_F(FileUtils, ConcurrentSearchesAndUniqueIds) {
    MakeMixedFolder();
    String folder(dir.c_str());
    const std::set<std::string> expected = Names(List(folder, "*", faAnyFile));
    std::atomic<int> wrong{0};
    std::vector<std::vector<long>> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 200; i++) {
                if (Names(List(folder, "*", faAnyFile)) != expected) wrong++;
                ids[t].push_back(GetUniqueThreadID());
            }
            for (int i = 0; i < 5000; i++) ids[t].push_back(GetUniqueThreadID());
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    std::set<long> all;
    size_t total = 0;
    for (const auto& v : ids) {
        total += v.size();
        all.insert(v.begin(), v.end());
    }
    // 4 threads times 200 + 5000 calls give 20800 ids; a single duplicate would make the set
    // smaller than the total.
    EXPECT_EQ(all.size(), total);

    // pid in the upper half, a small call counter in the lower.
    uint32_t id = static_cast<uint32_t>(GetUniqueThreadID());
    // Unsigned arithmetic wraps at 32 bits, so pid bits shifted out at the top do not disturb the
    // difference.
    uint32_t counter = id - (static_cast<uint32_t>(getpid()) << 16);
    // This call comes after the 20800 above, so the counter must be larger than that; the margin
    // of 1000 leaves room for ids drawn earlier in the same process.
    EXPECT_GT(counter, total);
    EXPECT_LT(counter, total + 1000);
}

TEST_F(FileUtils, TempNamesWithoutAName) {
    setenv("TMPDIR", dir.c_str(), 1);
    char buf[512];
    ASSERT_EQ(gettempfilename(buf, sizeof(buf), nullptr), 1);
    long id = 0;
    char tail[8] = {0};
    std::string prefix = dir + "/tmp-";
    ASSERT_EQ(std::string(buf).compare(0, prefix.size(), prefix), 0) << buf;
    ASSERT_EQ(sscanf(buf + prefix.size(), "%ld-%7s", &id, tail), 2) << buf;
    EXPECT_STREQ(tail, "0");
    // Builds the name again from the parsed id, which rules out padding or extra characters that
    // sscanf would let through. The form is folder, "/tmp-", id, "-", candidate number.
    EXPECT_EQ(std::string(buf), prefix + std::to_string(id) + "-0");

    // The next call takes the next id; anything already holding a candidate's name,
    // a folder or a dangling link included, is passed over.
    std::string next = prefix + std::to_string(id + 1) + "-";
    Touch(next + "0");
    ASSERT_EQ(mkdir((next + "1").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (next + "2").c_str()), 0);
    // Each call uses up one id, also when it fails. The names prepared below rely on this, so a
    // call added or dropped here shifts id2 and id3.
    ASSERT_EQ(gettempfilename(buf, sizeof(buf), nullptr), 1);
    EXPECT_EQ(std::string(buf), next + "3");

    // A candidate that no longer fits the buffer ends the search: with "-0" to "-999"
    // taken, "-1000" is one byte too long.
    std::string id2 = std::to_string(id + 2);
    for (int n = 0; n < 1000; n++) Touch(prefix + id2 + "-" + std::to_string(n));
    size_t fit = (prefix + id2 + "-1000").size();  // no room left for the NUL
    // The folder with its '/' may take at most the buffer size less 16, or the call is refused
    // before it tries a name. The rest of the name is "tmp-", the id and "-1000", 9 characters
    // plus the id, so ids of 7 or more characters reach the case meant here.
    if (fit - (dir.size() + 1) >= 16) {
        std::vector<char> small(fit, 'Z');
        EXPECT_EQ(gettempfilename(small.data(), static_cast<int>(fit), nullptr), 0);
        // On failure the buffer holds an empty string, not the last candidate tried.
        EXPECT_EQ(small[0], '\0');
    } else {
        ASSERT_EQ(gettempfilename(buf, sizeof(buf), nullptr), 1);  // keep the id sequence
    }

    // Every one of the 1999 candidates taken: no name.
    std::string id3 = std::to_string(id + 3);
    for (int n = 0; n < 1999; n++) Touch(prefix + id3 + "-" + std::to_string(n));
    ASSERT_EQ(gettempfilename(buf, sizeof(buf), nullptr), 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(gettempfilename(buf, sizeof(buf), nullptr), 1);  // the next id is free again
    EXPECT_EQ(std::string(buf), prefix + std::to_string(id + 4) + "-0");
}

// With a name given, TMPDIR is used first, then TMP, then ".". A TMPDIR that is set but empty
// still counts, which gives "/n". In a buffer of 20, "/d/" and 16 characters make 19 bytes and the
// NUL fills it; one character more is refused.
TEST_F(FileUtils, TempNamesWithAName) {
    char buf[80];
    const std::string at48 = "/" + std::string(46, 'a');  // with its '/': 48 = 64 - 16
    const std::string at49 = at48 + "a";
    struct Case {
        const char* tmpdir;  // nullptr: unset
        const char* tmp;
        int size;
        const char* name;
        int result;
        std::string out;
    } cases[] = {
        {"/var/tmp", "/ignored", 64, "tmpzib-42.txt", 1, "/var/tmp/tmpzib-42.txt"},
        {nullptr, "/t", 64, "n", 1, "/t/n"},
        {nullptr, nullptr, 64, "n", 1, "./n"},
        {"", nullptr, 64, "n", 1, "/n"},
        {at48.c_str(), nullptr, 64, "n", 1, at48 + "/n"},
        {at49.c_str(), nullptr, 64, "n", 0, ""},
        {"/d", nullptr, 16, "n", 0, ""},                                    // no prefix fits in 16
        {"/d", nullptr, 20, "0123456789abcdef", 1, "/d/0123456789abcdef"},  // exactly fills
        {"/d", nullptr, 20, "0123456789abcdefg", 0, ""},                    // would be cut: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1);
        else unsetenv("TMPDIR");
        if (c.tmp) setenv("TMP", c.tmp, 1);
        else unsetenv("TMP");
        // The filler shows how far the function writes. The largest size in the table is 64 and
        // buf has 80 bytes, so the byte just past the given size can always be read.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(gettempfilename(buf, c.size, c.name), c.result);
        EXPECT_EQ(std::string(buf), c.out);
        EXPECT_EQ(buf[c.size], 'Z');  // nothing past the buffer it was given
    }

    memset(buf, 'Z', sizeof(buf));
    // 16 is the smallest size that is worked with: at 16 a failure still empties the buffer, as
    // the table shows, while at 15 nothing is written.
    EXPECT_EQ(gettempfilename(buf, 15, "n"), 0);
    EXPECT_EQ(gettempfilename(buf, 15, nullptr), 0);
    EXPECT_EQ(buf[0], 'Z');  // too small a buffer is left alone
    EXPECT_EQ(gettempfilename(nullptr, 512, "n"), 0);
}

}  // namespace
