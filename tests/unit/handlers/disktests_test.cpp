// The file test functions where the end-to-end tests cannot reach: the checksum's fast path
// against the byte-by-byte register, and walks of a tree that changes while it is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "handlers/cmd_processor.h"
#include "handlers/disktests.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"
#include "protocol/ciplib.h"
#include "support/strings.h"
#include "support/tempdir.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(support::WriteFile(path, bytes)) << path;
}

TEST(DiskTestsCRC, FastPathGivesTheRegisterOfEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(70000);
    for (unsigned char& c : data) c = (unsigned char)rng();
    TCRC32 ref;
    for (size_t offset = 0; offset < 16; offset++)
        for (size_t n : {0, 1, 7, 15, 16, 17, 31, 33, 255, 4096, 65537}) {
            const uint32_t want = ref.GetBlockCRC((const char*)data.data() + offset, (int)n);
            EXPECT_EQ(UpdateCRC32Fast(0xFFFFFFFFu, data.data() + offset, n), want)
                << offset << " " << n;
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

// What the agent's user may not write to: such subfolders are not walked by a count, and a
// folder without one writable visible entry (not even "." or "..") counts -1 with subfolders,
// as on a file system mounted read-only. Run in a child as an ordinary user, since root may
// write anywhere.
TEST(DiskTestsWalk, FoldersTheAgentMayNotWriteTo) {
    support::TempDir tmp;
    const std::string t = tmp.Path();
    ASSERT_EQ(chmod(t.c_str(), 0777), 0);
    for (const char* p : {"/w", "/ro", "/ro/inner", "/frozen", "/frozen/in"})
        ASSERT_EQ(mkdir((t + p).c_str(), 0700), 0) << p;
    Write(t + "/w/x.log", "xx");
    Write(t + "/ro/y.log", "yyy");
    Write(t + "/ro/inner/z.log", "zzzz");
    Write(t + "/frozen/in/f.log", "f");
    for (const char* p : {"/w", "/ro/inner"}) ASSERT_EQ(chmod((t + p).c_str(), 0777), 0);
    for (const char* p : {"/w/x.log", "/ro/y.log", "/ro/inner/z.log"})
        ASSERT_EQ(chmod((t + p).c_str(), 0666), 0);
    ASSERT_EQ(chmod((t + "/frozen/in/f.log").c_str(), 0444), 0);
    for (const char* p : {"/ro", "/frozen", "/frozen/in"})
        ASSERT_EQ(chmod((t + p).c_str(), 0555), 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        if (access((t + "/ro").c_str(), W_OK) == 0) _exit(77);  // still allowed to write
        TSearchRec rec;
        int roAttr = -1;
        for (int r = FindFirst(S(t), "ro", faAnyFile, rec); r == 0; r = FindNext(rec))
            roAttr = rec.Attr;
        FindClose(rec);
        // The listing marks it read-only too.
        PXRequest list;
        list.text = S(t + "\n*\n1\n0\n");
        ZIBReply listed;
        ProcessInfo_GetFileList(list, listed);
        const bool listedRo = Str(listed.text).find("\nro\n17\n") != std::string::npos;
        char line[256];
        int n = snprintf(line, sizeof line, "%d %d %d %d %d %d %d %.0f", listedRo,
                         CountFiles(S(t), "*.log", 1, AllFiles, 0),
                         CountFiles(S(t + "/ro"), "*", 1, AllFiles, 0),
                         CountFiles(S(t + "/ro"), "*", 0, AllFiles, 0),
                         CountFiles(S(t + "/frozen/in"), "*", 1, AllFiles, 0),
                         CountFiles(S(t + "/frozen/in"), "*", 0, AllFiles, 0), roAttr,
                         GetFolderSize(S(t), 1));
        if (write(out[1], line, (size_t)n) != n) _exit(1);
        _exit(0);
    }
    close(out[1]);
    std::string got;
    char buf[256];
    ssize_t k;
    while ((k = read(out[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)k);
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    for (const char* p : {"/ro", "/frozen", "/frozen/in"}) chmod((t + p).c_str(), 0755);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no ordinary user to run as";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // ro/ is not walked from above; within it ".." is writable, so its files and its writable
    // subfolder count; frozen/in/ has nothing writable at all. Sizes take in everything.
    EXPECT_EQ(got, "1 1 2 1 -1 1 17 10");
}

}  // namespace
