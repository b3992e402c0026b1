// Sockets and pipes that child processes never inherit, and sending without SIGPIPE.
#include "util/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "config.h"

namespace {

void SetCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The flag and option exist as names only where the system has them; as plain values here,
// every branch below is compiled on every system.
#if HAVE_MSG_NOSIGNAL
const int kNoSignalFlag = MSG_NOSIGNAL;
#else
const int kNoSignalFlag = 0;
#endif
#if HAVE_SO_NOSIGPIPE
const int kNoSigPipeOption = SO_NOSIGPIPE;
#else
const int kNoSigPipeOption = -1;
#endif
#if HAVE_MSG_MORE
const int kMoreFlag = MSG_MORE;
#else
const int kMoreFlag = 0;
#endif
#if HAVE_SOCK_CLOEXEC
const int kSocketCloexec = SOCK_CLOEXEC;
#else
const int kSocketCloexec = 0;
#endif

// Without a per-call flag: SIGPIPE is blocked around the call, and one raised by it is
// taken off the thread's pending set before the mask is restored, so it is never delivered.
// A SIGPIPE that was already pending stays so (it cannot be told from ours).
template <class Call>
ssize_t WithoutSigPipe(Call call) {
    sigset_t pipeSet, pending, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    if (!wasPending) pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = call();
    const int e = errno;
    if (!wasPending) {
        if (n < 0 && e == EPIPE) {
            timespec zero = {0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    errno = e;
    return n;
}

}  // namespace

int PlatformAccept(int lsock, sockaddr* addr, socklen_t* addrLen, int nonBlocking) {
    int fd;
    // paccept first: it is NetBSD's own call, which NetBSD's accept4 only wraps.
#if HAVE_PACCEPT
    fd = paccept(lsock, addr, addrLen, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    // A kernel older than its C library answers ENOSYS: take the plain path below.
    if (fd >= 0 || errno != ENOSYS) return fd;
#elif HAVE_ACCEPT4
    fd = accept4(lsock, addr, addrLen, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (fd >= 0 || errno != ENOSYS) return fd;
#endif
    fd = accept(lsock, addr, addrLen);
    if (fd >= 0) SetCloseOnExec(fd);
    if (fd >= 0 && nonBlocking) {
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return fd;
}

int PlatformSocket(int domain, int type, int protocol) {
    int fd = -1;
    if (kSocketCloexec != 0) {
        fd = socket(domain, type | kSocketCloexec, protocol);
        // An older kernel rejects the flag in the type.
        if (fd >= 0 || errno != EINVAL) return fd;
    }
    fd = socket(domain, type, protocol);
    if (fd >= 0) SetCloseOnExec(fd);
    return fd;
}

int PlatformSendMoreFlag() { return kMoreFlag; }

int PlatformSocketNoSigPipe(int fd) {
    if (kNoSigPipeOption < 0) return 1;
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, kNoSigPipeOption, &one, sizeof(one)) == 0 ? 1 : 0;
}

int PlatformSocketDualStack(int fd, int on) {
#ifdef IPV6_V6ONLY
    int v6only = on ? 0 : 1;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) == 0 ? 1 : 0;
#else
    // Without the option a system has one behaviour only; a bound IPv6 socket then tells.
    (void)fd;
    (void)on;
    errno = ENOPROTOOPT;
    return 0;
#endif
}

int PlatformSocketQuickAck(int fd) {
#if HAVE_TCP_QUICKACK
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one)) == 0 ? 1 : 0;
#else
    (void)fd;
    return 0;
#endif
}

ssize_t PlatformSend(int fd, const void* buf, size_t len, int flags) {
    if (kNoSignalFlag != 0) return send(fd, buf, len, flags | kNoSignalFlag);
    return WithoutSigPipe([&] { return send(fd, buf, len, flags); });
}

ssize_t PlatformSendTo(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                       socklen_t toLen) {
    if (kNoSignalFlag != 0) return sendto(fd, buf, len, flags | kNoSignalFlag, to, toLen);
    return WithoutSigPipe([&] { return sendto(fd, buf, len, flags, to, toLen); });
}

int PlatformPipe(int fds[2]) {
#if HAVE_PIPE2
    if (pipe2(fds, O_CLOEXEC) == 0) return 0;
    if (errno != ENOSYS) return -1;
#endif
    if (pipe(fds) != 0) return -1;
    SetCloseOnExec(fds[0]);
    SetCloseOnExec(fds[1]);
    return 0;
}

int PlatformMoveFdAbove(int fd, int highest) {
    if (fd < 0 || fd > highest) return fd;
#ifdef F_DUPFD_CLOEXEC
    // Close-on-exec from the start: a command started on another thread meanwhile must not
    // inherit it.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
#else
    int moved = fcntl(fd, F_DUPFD, highest + 1);
#endif
    int saved = errno;
    close(fd);
    if (moved < 0) {
        errno = saved;
        return -1;
    }
    SetCloseOnExec(moved);
    return moved;
}

#if __has_include(<paths.h>)
#include <paths.h>
#endif

const char* PlatformSyslogSocket() {
#ifdef _PATH_LOG
    return _PATH_LOG;
#else
    return "/dev/log";
#endif
}
