// File system facts.
#include "util/platform.h"

#include <dirent.h>
#include <errno.h>
#include <sys/statvfs.h>

int PlatformFreeSpace(const char* path, double& totalBytes, double& freeBytes,
                      double& availableBytes) {
    struct statvfs st;
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    if (statvfs(path, &st) != 0) return 0;
    // f_frsize is the unit of the block counts; old systems leave it 0 and count in f_bsize.
    const double unit =
        st.f_frsize != 0 ? static_cast<double>(st.f_frsize) : static_cast<double>(st.f_bsize);
    totalBytes = static_cast<double>(st.f_blocks) * unit;
    freeBytes = static_cast<double>(st.f_bfree) * unit;
    availableBytes = static_cast<double>(st.f_bavail) * unit;
    return 1;
}

int PlatformDirEntryType(const struct dirent* e) {
    // d_type is no POSIX field; where the system has it, a file system may still leave it
    // unknown.
#if defined(DT_DIR) && defined(DT_REG) && defined(DT_LNK) && defined(DT_UNKNOWN)
    switch (e->d_type) {
        case DT_DIR: return 'd';
        case DT_REG: return 'f';
        case DT_LNK: return 'l';
        case DT_UNKNOWN: return 0;
        default: return 'o';
    }
#else
    (void)e;
    return 0;
#endif
}
