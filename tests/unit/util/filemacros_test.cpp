/*
 * Builds a tree of files, folders and links with fixed modification times and checks which path
 * the macros %newestfile%, %oldestfile%, %newestfolder% and %oldestfolder% turn into. The fixture
 * lays the tree out afresh for each test, and the tests pass paths below its root to the resolver
 * and compare whole strings. The order of the set-up matters: a folder gets its date only after
 * its entries exist, because creating an entry changes the folder's own time. One test resolves
 * paths relative to the working directory and restores it before checking.
 */
#include "support/strings.h"
#include "support/tempdir.h"
#include "util/fileutils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Base time: the tree's dates are offsets from it, so the expected order never depends on the
// clock.
const time_t B = 1600000000;

// Dates the entry itself. Without AT_SYMLINK_NOFOLLOW, dating the link lnk at B + 999 would move
// old.txt to that time and spoil the expected order.
void SetTime(const std::string& path, time_t t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void File(const std::string& path, time_t t) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fclose(f);
    SetTime(path, t);
}

void Dir(const std::string& path, time_t t) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    SetTime(path, t);
}

void Link(const std::string& target, const std::string& path, time_t t) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    SetTime(path, t);
}

// Names of a folder in the order the directory reads them, "." and ".." left out.
std::vector<std::string> ReadOrder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

class FileMacros : public ::testing::Test {
protected:
    void SetUp() override {
        r = tmp.Path() + "/root";
        ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
        // Files with a hidden newest one, a newer folder and links with extreme own times,
        // all of which a file macro must pass over.
        ASSERT_EQ(mkdir((r + "/f").c_str(), 0755), 0);
        File(r + "/f/old.txt", B + 100);
        File(r + "/f/mid.txt", B + 200);
        File(r + "/f/.new", B + 300);
        Dir(r + "/f/zdir", B + 900);
        Link("old.txt", r + "/f/lnk", B + 999);
        Link("mid.txt", r + "/f/lnkold", B + 1);
        // Folders with a hidden newest one, a newer file, links to folders, and "." and ".."
        // dated newest and oldest of all.
        ASSERT_EQ(mkdir((r + "/d").c_str(), 0755), 0);
        Dir(r + "/d/d1", B + 100);
        Dir(r + "/d/d3", B + 300);
        // Made without a date, since adding the two inner files would overwrite it; the B + 500
        // that makes it the newest folder is set after them.
        ASSERT_EQ(mkdir((r + "/d/.d2").c_str(), 0755), 0);
        File(r + "/d/.d2/inner.txt", B + 10);
        File(r + "/d/.d2/inner2.txt", B + 20);
        SetTime(r + "/d/.d2", B + 500);
        File(r + "/d/file", B + 900);
        Link("d1", r + "/d/dl", B + 999);
        Link("d3", r + "/d/dlo", B + 1);
        SetTime(r + "/d", B + 5000);
        ASSERT_EQ(mkdir((r + "/Case").c_str(), 0755), 0);
        File(r + "/Case/MixedName.TXT", B);
        ASSERT_EQ(mkdir((r + "/empty").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((r + "/onlydirs").c_str(), 0755), 0);
        Dir(r + "/onlydirs/s", B);
        ASSERT_EQ(mkdir((r + "/tie").c_str(), 0755), 0);
        File(r + "/tie/one", B);
        File(r + "/tie/two", B);
        File(r + "/tie/three", B);
        // The root is ".." for the folder d, so this date makes ".." the oldest candidate there.
        // It comes last because each mkdir in the root renews its time.
        SetTime(r, B - 5000);
    }

    String Resolve(const std::string& path) { return GetFileUsingSpecialMacros(S(path)); }

    support::TempDir tmp;
    std::string r;
};

TEST_F(FileMacros, ResolvesOrGivesTheWholeArgumentBack) {
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"/f/plain/path.txt", "/f/plain/path.txt"},
        {"/f/%newestfile%", "/f/.new"},
        {"/f/%oldestfile%", "/f/old.txt"},
        {"/d/%newestfolder%", "/d/.d2"},
        {"/d/%OLDESTFOLDER%", "/d/d1"},
        {"/d/%NewestFolder%/%OldestFile%.bak", "/d/.d2/inner.txt.bak"},
        {"/d/%newestfolder%/%newestfile%", "/d/.d2/inner2.txt"},
        {"/Case/%NewestFile%", "/Case/MixedName.TXT"},
        // Nothing selected: the argument as given, macros already resolved included.
        {"/empty/%newestfile%", "/empty/%newestfile%"},
        {"/missing/%NEWESTFILE%", "/missing/%NEWESTFILE%"},
        {"/onlydirs/%oldestfile%", "/onlydirs/%oldestfile%"},
        {"/empty/%oldestfolder%", "/empty/%oldestfolder%"},
        {"/d/%newestfolder%/%newestfolder%", "/d/%newestfolder%/%newestfolder%"},
        {"/f/old.txt/%newestfile%", "/f/old.txt/%newestfile%"},
        {"/f/x-%newestfile%", "/f/x-%newestfile%"},
        {"/f/%newestfil%", "/f/%newestfil%"},
    };
    // Macro names match in any case, while names from the disk keep theirs. For
    // "/d/%NewestFolder%/%OldestFile%.bak" the first macro gives .d2 (B + 500), the second is
    // searched inside it and gives inner.txt (B + 10 against B + 20), and ".bak" is kept behind
    // it.
    for (const Case& c : cases) EXPECT_EQ(Str(Resolve(r + c.path)), r + c.expected) << c.path;
}

// With three equal times, newest and oldest must both give the first entry read, so an equal time
// may not replace the entry already held.
TEST_F(FileMacros, TiesGoToTheEntryReadFirst) {
    std::vector<std::string> order = ReadOrder(r + "/tie");
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(Str(Resolve(r + "/tie/%newestfile%")), r + "/tie/" + order[0]);
    EXPECT_EQ(Str(Resolve(r + "/tie/%oldestfile%")), r + "/tie/" + order[0]);
}

TEST_F(FileMacros, MacroAtTheStartSearchesTheWorkingDirectory) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir((r + "/d").c_str()), 0);
    String got = GetFileUsingSpecialMacros("%newestfolder%/%oldestfile%");
    String none = GetFileUsingSpecialMacros("%newestfolder%/%oldestfolder%");
    // Back to the old directory before the results are checked, so a failed comparison cannot
    // leave later tests in a folder that gets removed.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(Str(got), ".d2/inner.txt");
    EXPECT_EQ(Str(none), "%newestfolder%/%oldestfolder%");
}

TEST_F(FileMacros, DatesAfter2038AreCompared) {
    if (sizeof(time_t) < 8) GTEST_SKIP() << "time_t is 32-bit here";
    // Above 2147483647, the largest signed 32-bit value. Cut to 32 bits it would turn negative,
    // and the files dated around it would look older than the one at B.
    const time_t y2040 = 2209032000;
    ASSERT_EQ(mkdir((r + "/future").c_str(), 0755), 0);
    File(r + "/future/now", B);
    File(r + "/future/later", y2040);
    File(r + "/future/later2", y2040 - 60);
    EXPECT_EQ(Str(Resolve(r + "/future/%newestfile%")), r + "/future/later");
    EXPECT_EQ(Str(Resolve(r + "/future/%oldestfile%")), r + "/future/now");
}

}  // namespace
