// Owners of descriptors, open folders and stdio streams, and the loops every writer and
// reader of a descriptor needs. One set for the whole agent, so that every descriptor is
// closed exactly once on every path and every short write is treated alike.
//
// Conventions as in the rest of util/: return codes, errno kept for the caller where a
// function says so, nothing logs.
#ifndef ZIB_UTIL_FD_H
#define ZIB_UTIL_FD_H

#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <sys/types.h>

// Owns one descriptor (-1: none) and closes it when it goes or is replaced.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    TFd(TFd&& o) noexcept : fd_(o.Release()) {}
    TFd& operator=(TFd&& o) noexcept {
        if (this != &o) Reset(o.Release());
        return *this;
    }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes fd.
    void Reset(int fd = -1);

private:
    int fd_;
};

// Owns one open folder; closed when the object goes.
class TFolder {
public:
    TFolder() = default;
    ~TFolder() { Close(); }
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;

    // Opens path ("" or null: the working directory); false with errno when it cannot be.
    // A folder held before is closed first.
    bool Open(const char* path);
    // The next entry ("." and ".." included), or null at the end or on a read error.
    struct dirent* Next() {
        return readdir(dir_);
    }
    // The folder's descriptor, for the *at() calls on its entries.
    int Fd() const { return dirfd(dir_); }
    void Close();

private:
    DIR* dir_ = nullptr;
};

// Owns one stdio stream; closed when the object goes.
class TFile {
public:
    explicit TFile(FILE* f = nullptr) : f_(f) {}
    ~TFile() { Reset(); }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    FILE* Get() const { return f_; }
    void Reset(FILE* f = nullptr);

private:
    FILE* f_;
};

// open() retried after a signal, always close-on-exec. The descriptor, or -1 with errno.
int OpenFd(const char* path, int flags, mode_t mode = 0);

// Writes all n bytes at fd, again after a signal or a short write. 1 when all went; 0 with
// errno when a write failed, or with EIO when the system took nothing (a write of 0 bytes
// would otherwise be retried for ever). n == 0 writes nothing and gives 1.
int WriteAll(int fd, const void* data, size_t n);

// Reads until n bytes are in, the end of the file, or an error; again after a signal. The
// bytes read, or -1 with errno on an error (what was read before is then lost).
ptrdiff_t ReadFull(int fd, void* data, size_t n);

// One read of up to n bytes, again after a signal: 0 at the end, -1 with errno.
ptrdiff_t ReadSome(int fd, void* data, size_t n);

#endif
