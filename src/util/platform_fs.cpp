// File system facts.
#include "util/platform.h"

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
    const double unit = st.f_frsize != 0 ? static_cast<double>(st.f_frsize)
                                         : static_cast<double>(st.f_bsize);
    totalBytes = static_cast<double>(st.f_blocks) * unit;
    freeBytes = static_cast<double>(st.f_bfree) * unit;
    availableBytes = static_cast<double>(st.f_bavail) * unit;
    return 1;
}
