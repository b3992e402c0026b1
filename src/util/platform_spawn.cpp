// Starting a program without a copy of this process: posix_spawn, where the system's has all
// a child of the runner needs. The C libraries that have all of it (glibc 2.34 and later,
// FreeBSD 13.1 and later) start the child as a vfork would and hand a failed exec back as the
// result, with the failed child already reaped.
#include "util/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "config.h"

#define ZIB_SPAWN_CHDIR (HAVE_SPAWN_ADDCHDIR || HAVE_SPAWN_ADDCHDIR_NP)
#if HAVE_POSIX_SPAWN_SETSID && HAVE_SPAWN_ADDCLOSEFROM_NP && ZIB_SPAWN_CHDIR
#define ZIB_CAN_SPAWN 1
#include <spawn.h>
#else
#define ZIB_CAN_SPAWN 0
#endif

int PlatformCanSpawnChild() { return ZIB_CAN_SPAWN; }

#if ZIB_CAN_SPAWN

namespace {

// The file actions, the attributes and the copies of low descriptors of one start, released
// however it ends.
class TSpawnSetup {
public:
    TSpawnSetup() {
        actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
        attrOk_ = posix_spawnattr_init(&attr_) == 0;
    }
    ~TSpawnSetup() {
        if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
        if (attrOk_) posix_spawnattr_destroy(&attr_);
        for (int fd : copies_)
            if (fd >= 0) close(fd);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;

    int Ok() const { return actionsOk_ && attrOk_; }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    int copies_[4] = {-1, -1, -1, -1};

private:
    int actionsOk_ = 0;
    int attrOk_ = 0;
};

int AddChdir(posix_spawn_file_actions_t* actions, const char* dir) {
#if HAVE_SPAWN_ADDCHDIR
    return posix_spawn_file_actions_addchdir(actions, dir);
#else
    return posix_spawn_file_actions_addchdir_np(actions, dir);
#endif
}

}  // namespace

int PlatformSpawnChild(const TPlatformChild& child, pid_t& pid) {
    TSpawnSetup s;
    if (!s.Ok()) return ENOMEM;

    // The moves onto 0-3 run in order, so a source among 0-3 could be overwritten before its
    // own turn: such a source is taken from a copy above 3 instead (closed on exec).
    int src[4];
    for (int i = 0; i < 4; ++i) {
        src[i] = child.fd[i];
        if (src[i] < 0 || src[i] > 3) continue;
        s.copies_[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 4);
        if (s.copies_[i] < 0) return errno;
        src[i] = s.copies_[i];
    }
    int rc = 0;
    for (int i = 0; i < 4 && rc == 0; ++i) {
        if (src[i] >= 0) rc = posix_spawn_file_actions_adddup2(&s.actions_, src[i], i);
        else if (i < 3) rc = posix_spawn_file_actions_addclose(&s.actions_, i);
    }
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&s.actions_, child.fd[3] >= 0 ? 4 : 3);
    if (rc == 0 && child.workDir != nullptr) rc = AddChdir(&s.actions_, child.workDir);
    if (rc != 0) return rc;

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = posix_spawnattr_setflags(
        &s.attr_,
        static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr_, &all);
    if (rc != 0) return rc;

    pid_t got = -1;
    rc = posix_spawn(&got, child.path, &s.actions_, &s.attr_, child.argv, child.envp);
    if (rc == 0) pid = got;
    return rc;
}

#else

int PlatformSpawnChild(const TPlatformChild&, pid_t&) { return ENOSYS; }

#endif
