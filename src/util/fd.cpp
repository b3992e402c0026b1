/*
 * Swaps and closes the handles of three owner classes and wraps open, write and read in loops that
 * hide EINTR. The owners' destructors end in Reset or Close here. The loops own nothing, so
 * OpenFd's caller must close its result.
 */
#include "util/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void TFd::Reset(int fd) {
    // Passing the descriptor already held keeps it open, since fd_ would otherwise name a closed
    // one.
    if (fd_ >= 0 && fd_ != fd) close(fd_);
    fd_ = fd;
}

bool TFolder::Open(const char* path) {
    // Closing first keeps closedir from overwriting the errno that opendir leaves for the caller.
    Close();
    dir_ = opendir(path == nullptr || *path == '\0' ? "." : path);
    return dir_ != nullptr;
}

void TFolder::Close() {
    if (dir_ != nullptr) closedir(dir_);
    dir_ = nullptr;
}

void TFile::Reset(FILE* f) {
    if (f_ != nullptr && f_ != f) std::fclose(f_);
    f_ = f;
}

int OpenFd(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (w == 0) {
            errno = EIO;
            return 0;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 1;
}

ptrdiff_t ReadFull(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file gives a count below n, 6 of 10 say, so callers must compare.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ptrdiff_t>(got);
}

ptrdiff_t ReadSome(int fd, void* data, size_t n) {
    for (;;) {
        const ssize_t r = read(fd, data, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}
