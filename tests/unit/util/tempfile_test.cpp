// Temporary files in a shared folder: exclusive creation, owner-only permissions, removal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/tempfile.h"

namespace {

// remove() unlinks files and rmdirs directories, so one callback serves both; a nonzero result
// stops the nftw walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class TempFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to
        // a literal.
        char tmpl[] = "/tmp/zib-tempfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps
    // the walk from following the links planted by a test.
    void TearDown() override { nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    std::string dir;
};

TEST_F(TempFile, CreatesOwnerOnlyFilesAndRemovesThem) {
    // Declared outside the block so the name outlives f and can be checked after its destructor
    // has run.
    std::string path;
    {
        TTempFile f;
        ASSERT_EQ(f.Create(dir.c_str(), "tmpzib-", ".txt", 0), 1);
        path = f.Path();
        EXPECT_EQ(path.compare(0, dir.size() + 8, dir + "/tmpzib-"), 0) << path;
        EXPECT_EQ(path.substr(path.size() - 4), ".txt");
        struct stat st;
        // lstat does not follow links, so a symlink here would fail the S_ISREG check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
        ASSERT_EQ(f.WriteAll("abc", 3), 1);
        f.Close();
        EXPECT_EQ(access(path.c_str(), F_OK), 0);  // closing keeps the file
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // going removes it
}

TEST_F(TempFile, NeverUsesAnExistingNameOrPlantedLink) {
    // Every name of the next number planted as links to a victim file, but the first.
    TTempFile probe;
    ASSERT_EQ(probe.Create(dir.c_str(), "tmp-", "", 1), 1);
    std::string first = probe.Path();  // ".../tmp-<id>-0"
    std::string stem = first.substr(0, first.size() - 1);
    // Skips dir and the five characters of "/tmp-"; stol stops at the next dash, so ".../tmp-41-"
    // gives 41.
    long id = std::stol(stem.substr(dir.size() + 5));
    std::string victim = dir + "/victim";
    {
        int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // The next object draws the next number of this process.
    std::string next = dir + "/tmp-" + std::to_string(id + 1) + "-";
    ASSERT_EQ(symlink(victim.c_str(), (next + "0").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (next + "1").c_str()), 0);  // dangling
    TTempFile f;
    ASSERT_EQ(f.Create(dir.c_str(), "tmp-", "", 1), 1);
    // Suffixes 0 and 1 are taken by links, so Create has to move on to 2.
    EXPECT_EQ(std::string(f.Path()), next + "2");
    ASSERT_EQ(f.WriteAll("x", 1), 1);
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Opening a dangling link with plain O_CREAT would have created its target.
    EXPECT_NE(access((dir + "/nowhere").c_str(), F_OK), 0);
}

TEST_F(TempFile, FailuresAreReported) {
    TTempFile f;
    // The overlong path yields 0, distinct from the -1 with errno for a missing directory below.
    EXPECT_EQ(f.Create((dir + "/" + std::string(500, 'd')).c_str(), "tmp-", "", 1), 0);
    EXPECT_FALSE(f.Exists());
    EXPECT_EQ(f.Create((dir + "/missing").c_str(), "tmp-", "", 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(f.Exists());
}

}  // namespace
