// Changing the process's user.
#include "util/platform.h"

#include <grp.h>
#include <unistd.h>

#include "config.h"

int PlatformBecomeUser(uid_t uid, gid_t gid) {
#if HAVE_SETGROUPS
    // The supplementary groups outlive setuid; root's would stay with the new user.
    if (setgroups(0, nullptr) != 0) return 0;
#endif
    if (setgid(gid) != 0 || setuid(uid) != 0) return 0;
    return 1;
}
