// The private folder of temporary files as the setting moves under it: holds keep the folder
// they were taken in, the last one to go takes a left folder with it, and many threads taking
// holds and making files while the setting flips leave one folder and no file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/tempfile.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", static_cast<size_t>(s.Length()));
}
String S(const std::string& s) { return String(s.c_str()); }

bool IsFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries of dir other than "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zib-private-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        a = root + "/a";
        b = root + "/b";
        ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    }
    void TearDown() override { nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    std::string root, a, b;
};

TEST_F(PrivateFolder, HoldsKeepTheirFolderUntilTheLastGoes) {
    TPrivateFolder folder;
    String error;
    ASSERT_EQ(folder.Make(S(a), error), 1) << Str(error);
    const std::string first = Str(folder.Path());
    EXPECT_EQ(first.compare(0, a.size() + 5, a + "/zib."), 0) << first;
    EXPECT_NE(first.find("." + std::to_string(getpid()) + "."), std::string::npos) << first;

    TTempFolderUse same = folder.Use(S(a));
    EXPECT_EQ(Str(same.Path()), first);
    TTempFile file;
    ASSERT_EQ(file.Create(folder.Use(S(a)), "tmp-", "", 1), tcCreated);

    // The setting moves: new holds get a folder under b, the old one stays for its holders.
    TTempFolderUse moved = folder.Use(S(b));
    const std::string second = Str(moved.Path());
    EXPECT_EQ(second.compare(0, b.size() + 5, b + "/zib."), 0) << second;
    EXPECT_EQ(Str(folder.Path()), second);
    EXPECT_EQ(Str(same.Path()), first);
    same.Release();
    EXPECT_TRUE(IsFolder(first)) << "went while a file of a hold was in it";
    file.Remove();
    EXPECT_FALSE(IsFolder(first)) << "stayed after its last hold went";
    EXPECT_TRUE(IsFolder(second));

    // Back to a: a fresh folder there, and the one under b goes at once, nobody holding it.
    moved.Release();
    const std::string third = Str(folder.Use(S(a)).Path());
    EXPECT_EQ(third.compare(0, a.size() + 5, a + "/zib."), 0) << third;
    EXPECT_FALSE(IsFolder(second));

    EXPECT_EQ(folder.Remove(), 1);
    EXPECT_TRUE(Entries(a).empty());
    EXPECT_TRUE(Entries(b).empty());
}

TEST_F(PrivateFolder, RemoveTakesTheFoldersStillHeld) {
    TPrivateFolder folder;
    String error;
    ASSERT_EQ(folder.Make(S(a), error), 1);
    TTempFile held;
    ASSERT_EQ(held.Create(folder.Use(S(a)), "tmp-", "", 1), tcCreated);
    held.Close();  // kept, as a script is while it runs
    folder.Use(S(b)).Release();
    ASSERT_EQ(Entries(a).size(), 1u);
    EXPECT_EQ(folder.Remove(), 1);
    EXPECT_TRUE(Entries(a).empty());
    EXPECT_TRUE(Entries(b).empty());
}

TEST_F(PrivateFolder, WithoutAFolderAHoldNamesTheSetting) {
    TPrivateFolder folder;
    TTempFolderUse use = folder.Use(S(a));
    EXPECT_EQ(Str(use.Path()), a);
    TTempFile f;
    ASSERT_EQ(f.Create(std::move(use), "tmp-", "", 1), tcCreated);
    EXPECT_EQ(std::string(f.Path()).compare(0, a.size() + 5, a + "/tmp-"), 0) << f.Path();
}

// Threads making files through holds while the setting flips and a cleaner removes the
// folder: every file is made, and at the end one folder and no file is left.
TEST_F(PrivateFolder, ManyHoldersWhileTheSettingFlips) {
    TPrivateFolder folder;
    String error;
    ASSERT_EQ(folder.Make(S(a), error), 1);
    std::atomic<int> failed{0}, made{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            while (!stop) {
                TTempFile f;
                if (f.Create(folder.Use(String()), "tmp-", "", 1) != tcCreated) {
                    failed++;
                    continue;
                }
                made++;
                if (f.WriteAll("x", 1) != 1) failed++;
            }
        });
    for (int i = 0; i < 200; i++) {
        folder.Use(S(i % 2 ? a : b)).Release();
        if (i % 50 == 25) RemoveFolderAndFiles(Str(folder.Path()).c_str(), nullptr);
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_GT(made.load(), 0);
    // A file may fail only where the cleaner took its folder between the hold and the write.
    EXPECT_LE(failed.load(), 4 * 6);
    const std::vector<std::string> left = Entries(a), right = Entries(b);
    ASSERT_EQ(left.size() + right.size(), 1u);
    const std::string only = (left.empty() ? b + "/" + right[0] : a + "/" + left[0]);
    EXPECT_EQ(only, Str(folder.Path()));
    EXPECT_TRUE(Entries(only).empty());
    EXPECT_EQ(folder.Remove(), 1);
}

}  // namespace
