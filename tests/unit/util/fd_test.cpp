// The descriptor owners and the write and read loops every module uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "support/tempdir.h"
#include "util/fd.h"

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Closed once, by whoever holds it last; Release hands it over unclosed.
TEST(Fd, OwnersCloseExactlyWhatTheyHold) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        TFd a(p[0]);
        TFd b(std::move(a));
        EXPECT_FALSE(a.Valid());
        EXPECT_EQ(b.Get(), p[0]);
        b.Reset(p[1]);
        EXPECT_FALSE(IsOpen(p[0]));
        EXPECT_TRUE(IsOpen(p[1]));
        const int kept = b.Release();
        EXPECT_EQ(kept, p[1]);
    }
    EXPECT_TRUE(IsOpen(p[1]));
    { TFd c(p[1]); }
    EXPECT_FALSE(IsOpen(p[1]));

    support::TempDir tmp;
    const int fd = OpenFd(tmp.File("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // never inherited by a child
    TFd owner(fd);
    errno = 0;
    EXPECT_EQ(OpenFd(tmp.File("missing/f").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// All bytes arrive across a pipe that takes them in pieces; nothing to write is no failure;
// a refused write is a failure with the system's reason.
TEST(Fd, WriteAllWritesEverythingOrSaysWhy) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    TFd readEnd(p[0]), writeEnd(p[1]);
    const std::string big(1 << 20, 'z');  // many times what a pipe holds
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ptrdiff_t n;
        while ((n = ReadSome(readEnd.Get(), buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    });
    EXPECT_EQ(WriteAll(writeEnd.Get(), big.data(), big.size()), 1);
    EXPECT_EQ(WriteAll(writeEnd.Get(), "", 0), 1);
    writeEnd.Reset();
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(got, big);

    // Nothing to write succeeds without a write, even on a descriptor that takes none.
    EXPECT_EQ(WriteAll(-1, "x", 0), 1);
    errno = 0;
    EXPECT_EQ(WriteAll(-1, "x", 1), 0);
    EXPECT_EQ(errno, EBADF);
    TFd full(OpenFd("/dev/full", O_WRONLY));
    if (full.Valid()) {
        errno = 0;
        EXPECT_EQ(WriteAll(full.Get(), "x", 1), 0);
        EXPECT_EQ(errno, ENOSPC);
    }
}

// A read of more than the file holds stops at its end; an error is no count.
TEST(Fd, ReadFullStopsAtTheEnd) {
    support::TempDir tmp;
    const std::string path = tmp.File("f");
    {
        TFd w(OpenFd(path.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(WriteAll(w.Get(), "0123456789", 10), 1);
    }
    TFd r(OpenFd(path.c_str(), O_RDONLY));
    char buf[32];
    EXPECT_EQ(ReadFull(r.Get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(ReadFull(r.Get(), buf, sizeof buf), 6);
    EXPECT_EQ(ReadFull(r.Get(), buf, sizeof buf), 0);
    errno = 0;
    EXPECT_EQ(ReadFull(-1, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Fd, FolderListsItsEntriesAndTheWorkingOne) {
    support::TempDir tmp;
    TFd(OpenFd(tmp.File("a").c_str(), O_WRONLY | O_CREAT, 0600));
    TFolder dir;
    ASSERT_TRUE(dir.Open(tmp.Path().c_str()));
    int seen = 0;
    bool sawA = false;
    while (struct dirent* e = dir.Next()) {
        seen++;
        if (std::string(e->d_name) == "a") sawA = true;
    }
    EXPECT_EQ(seen, 3);  // ".", ".." and "a"
    EXPECT_TRUE(sawA);
    struct stat st;
    EXPECT_EQ(fstatat(dir.Fd(), "a", &st, 0), 0);
    errno = 0;
    EXPECT_FALSE(dir.Open(tmp.File("none").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(dir.Open(""));  // the working directory
}

}  // namespace
