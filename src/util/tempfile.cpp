#include "util/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fileutils.h"

namespace {

const int kNames = 1999;

}  // namespace

TTempFile::TTempFile() : fd_(-1) { path_[0] = '\0'; }

TTempFile::~TTempFile() { Remove(); }

int TTempFile::Create(const String& dir, const char* prefix, const char* suffix,
                      int numbered) {
    Remove();
    // A NUL inside the folder's name would name another folder.
    if (dir.Length() > 0 && std::memchr(dir.Data(), 0, static_cast<size_t>(dir.Length())))
        return 0;
    String folder(dir);
    folder.SetZero();
    const char* d = folder.Length() > 0 ? folder.Data() : ".";
    const char* sep = d[std::strlen(d) - 1] == '/' ? "" : "/";
    if (prefix == nullptr) prefix = "";
    if (suffix == nullptr) suffix = "";

    int flags = O_RDWR | O_CREAT | O_EXCL;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW;
#endif
    long id = GetUniqueThreadID();
    char candidate[TEMPFILE_PATH_SIZE];
    for (int n = 0; n < kNames; ++n) {
        int k = numbered ? std::snprintf(candidate, sizeof candidate, "%s%s%s%ld-%d%s", d, sep,
                                         prefix, id, n, suffix)
                         : std::snprintf(candidate, sizeof candidate, "%s%s%s%ld%s", d, sep,
                                         prefix, id, suffix);
        if (k < 0 || k >= static_cast<int>(sizeof candidate)) return 0;
        int fd;
        do {
            fd = open(candidate, flags, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
            fd_ = fd;
            std::memcpy(path_, candidate, static_cast<size_t>(k) + 1);
            return 1;
        }
        if (errno != EEXIST) return -1;
        if (!numbered) id = GetUniqueThreadID();
    }
    return 0;
}

int TTempFile::WriteAll(const char* data, int n) {
    if (fd_ < 0) return 0;
    int done = 0;
    while (done < n) {
        ssize_t w = write(fd_, data + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        done += static_cast<int>(w);
    }
    return 1;
}

void TTempFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void TTempFile::Remove() {
    Close();
    if (path_[0] != '\0') unlink(path_);
    path_[0] = '\0';
}
