// The file test functions where the end-to-end tests cannot reach: the checksum's fast path
// against the byte-by-byte register, and walks of a tree that changes while it is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "handlers/disktests.h"
#include "protocol/ciplib.h"
#include "support/strings.h"
#include "support/tempdir.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

TEST(DiskTestsCRC, FastPathGivesTheRegisterOfEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(70000);
    for (unsigned char& c : data) c = (unsigned char)rng();
    TCRC32 ref;
    for (size_t offset = 0; offset < 16; offset++)
        for (size_t n : {0, 1, 7, 15, 16, 17, 31, 33, 255, 4096, 65537}) {
            const uint32_t want = ref.GetBlockCRC((const char*)data.data() + offset, (int)n);
            EXPECT_EQ(UpdateCRC32Fast(0xFFFFFFFFu, data.data() + offset, n), want) << offset << " " << n;
        }
    // Carried across calls like a stream read in pieces.
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t at = 0; at < data.size(); at += 997)
        reg = UpdateCRC32Fast(reg, data.data() + at, std::min<size_t>(997, data.size() - at));
    EXPECT_EQ(reg, ref.GetBlockCRC((const char*)data.data(), (int)data.size()));
}

TEST(DiskTestsCRC, FileAtReadBoundaries) {
    support::TempDir tmp;
    TCRC32 ref;
    for (size_t n : {0, 1, 2047, 2048, 2049, 131071, 131072, 131073, 262144 + 5}) {
        std::string bytes;
        for (size_t i = 0; i < n; i++) bytes += (char)(i * 31 + i / 251);
        const std::string path = tmp.File("f" + std::to_string(n));
        Write(path, bytes);
        uint32_t crc = 0;
        String error = "stale";
        ASSERT_EQ(GetFileCRC(path.c_str(), &crc, error), 1) << n;
        EXPECT_EQ(crc, ref.GetBlockCRC(bytes.data(), (int)n)) << n;
        EXPECT_EQ(Str(error), "");
    }
}

// Entries and subfolders that come and go while the walks read the tree: they are skipped,
// never reported as a failure, and the lasting part is always counted in full.
TEST(DiskTestsWalk, VanishingEntriesAreSkipped) {
    support::TempDir tmp;
    const std::string t = tmp.Path();
    int64_t total = 0;
    int files = 0;
    for (const char* sub : {"/s1", "/s2", "/churn"}) ASSERT_EQ(mkdir((t + sub).c_str(), 0755), 0);
    for (int i = 0; i < 30; i++) {
        const std::string where = i % 3 == 0 ? "/" : i % 3 == 1 ? "/s1/" : "/s2/";
        Write(t + where + "k" + std::to_string(i), std::string((size_t)i + 1, 'k'));
        total += i + 1;
        files++;
    }
    // Empty files and folders only, so the lasting answers do not depend on the race.
    std::atomic<bool> stop(false);
    std::thread churn([&] {
        // Each name lives for half of a round of eight, so the walks meet some of them
        // listed and then gone.
        for (int n = 0; !stop; n++) {
            const std::string d = t + "/churn/d" + std::to_string(n % 8);
            const std::string gone = t + "/churn/d" + std::to_string((n + 4) % 8);
            mkdir(d.c_str(), 0755);
            close(open((d + "/x").c_str(), O_CREAT | O_WRONLY, 0644));
            close(open((t + "/e" + std::to_string(n % 8)).c_str(), O_CREAT | O_WRONLY, 0644));
            unlink((gone + "/x").c_str());
            rmdir(gone.c_str());
            unlink((t + "/e" + std::to_string((n + 4) % 8)).c_str());
        }
    });
    int sizeWrong = 0, countWrong = 0;
    for (int i = 0; i < 300; i++) {
        if (GetFolderSize(S(t), 1) != (double)total) sizeWrong++;
        if (CountFiles(S(t), "*", 1, BiggerThan, 0) != files) countWrong++;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(sizeWrong, 0);
    EXPECT_EQ(countWrong, 0);
}

}  // namespace
