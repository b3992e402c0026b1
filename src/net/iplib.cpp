// Sockets: waiting, sending, listening, connecting and one-shot exchanges.
#include "net/iplib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "net/iplib_impl.h"
#include "util/platform.h"

using namespace iplib_impl;

namespace iplib_impl {

const char kTimeout[] = "Timeout";

int OpenSocket(int domain, int type, int protocol) {
    int fd = PlatformSocket(domain, type, protocol);
    if (fd < 0) return -1;
    // Descriptors 0-2 are kept for standard streams, and 0 is the failure value of TcpListen.
    fd = PlatformMoveFdAbove(fd, 2);
    if (fd < 0) return -1;
    PlatformSocketNoSigPipe(fd);
    return fd;
}

ssize_t RecvRetry(int fd, void* buf, int size) {
    ssize_t n;
    do {
        n = recv(fd, buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace iplib_impl

// ---- Waiting and sending ----

int64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int WaitFd(int fd, short events, int64_t timeoutMs) {
    const int64_t deadline = timeoutMs >= 0 ? MonotonicMs() + timeoutMs : 0;
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - MonotonicMs();
            if (left < 0) left = 0;
            waitMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, waitMs);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0) {
            if (timeoutMs >= 0 && MonotonicMs() < deadline) continue;  // woke early
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

int SendAll(int fd, const char* p, int len, int64_t timeoutMs) {
    int sent = 0;
    while (sent < len) {
        // Tried before waiting: the usual send needs no wait at all.
        ssize_t n = PlatformSend(fd, p + sent, static_cast<size_t>(len - sent), 0);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int ready = WaitFd(fd, POLLOUT, timeoutMs);
        if (ready <= 0) return ready;
    }
    return 1;
}

// ---- Listening ----

int TcpListen(const char* host, const char* service, unsigned* addrLen, String& err) {
    err = "";
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        err = GaiText(rc);
        return 0;
    }
    AddrInfoOwner owner(res);

    int fd = -1;
    socklen_t boundLen = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int s = OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) continue;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd = s;
            boundLen = ai->ai_addrlen;
            break;
        }
        shutdown(s, SHUT_RDWR);
        close(s);
    }
    if (fd < 0) {
        err = "socket() or bind() error";
        return 0;
    }
    // A system cuts this to its own limit without an error (NetBSD: kern.somaxconn, 128 by
    // default); connections beyond the queue are retried by the client's system.
    if (listen(fd, 512) != 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        err = "listen() error";
        return 0;
    }
    if (addrLen) *addrLen = static_cast<unsigned>(boundLen);
    return fd;
}

int TcpListen(const char* host, int port, unsigned* addrLen, String& err) {
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    return TcpListen(host, service, addrLen, err);
}

// ---- Connecting and exchanging ----

// Waits (waitMs, -1 without limit) for a connect in progress and takes its outcome: 1
// connected, 0 time-out, -6 refused or failed, with the text in err.
static int FinishConnect(int fd, int waitMs, String& err) {
    int w = WaitFd(fd, POLLOUT, waitMs);
    if (w < 0) {
        err = GetErrorStr(errno);
        return -6;
    }
    if (w == 0) {
        err = kTimeout;
        return 0;
    }
    int pending = 0;
    socklen_t plen = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) != 0) pending = errno;
    if (pending != 0) {
        err = GetErrorStr(pending);
        return -6;
    }
    return 1;
}

int PerformConnect(int& sock, const char* host, int port, int timeoutMs, String& err) {
    err = "";
    sock = -1;
    sockaddr_in sa;
    int r = BuildAddr(host, port, sa, err);
    if (r != 1) return r;
    if (!ValidPort(port)) {
        err = GetErrorStr(EINVAL);
        return -6;
    }
    FdOwner s(OpenSocket(AF_INET, SOCK_STREAM, 0));
    if (s.get() < 0) {
        err = GetErrorStr(errno);
        return -3;
    }
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&sa);

    if (timeoutMs == 0) {
        if (connect(s.get(), addr, sizeof(sa)) != 0) {
            if (errno != EINTR) {
                err = GetErrorStr(errno);
                return -6;
            }
            // An interrupted connect goes on in the background: wait for its outcome.
            r = FinishConnect(s.get(), -1, err);
            if (r != 1) return r;
        }
        sock = s.release();
        return 1;
    }

    int flags = fcntl(s.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        err = String("ioctl error - ") + GetErrorStr(errno);
        return -3;
    }
    if (connect(s.get(), addr, sizeof(sa)) != 0) {
        const int e = errno;
        if (e != EINPROGRESS && e != EALREADY && e != EISCONN && e != EINTR) {
            err = GetErrorStr(e);
            return -6;
        }
        if (e != EISCONN) {
            r = FinishConnect(s.get(), timeoutMs > 0 ? timeoutMs : 0, err);
            if (r != 1) return r;
        }
    }
    sock = s.release();
    return 1;
}

int TCPConnect(const char* host, int port, int timeoutMs, String& err) {
    int sock = -1;
    int r = PerformConnect(sock, host, port, timeoutMs, err);
    if (sock >= 0) close(sock);
    return r;
}

int SendReceiveTCPPacket(const char* host, int port, int timeoutMs, void* sendBuf,
                         void* recvBuf, int sendLen, int recvSize, String& err) {
    int fd = -1;
    int r = PerformConnect(fd, host, port, timeoutMs, err);
    if (r != 1) return r;
    FdOwner s(fd);

    if (sendLen > 0 && sendBuf) {
        // A time-out below 0 waits for nothing here, as for the connect and the answer.
        int w = SendAll(s.get(), static_cast<const char*>(sendBuf), sendLen,
                        timeoutMs > 0 ? timeoutMs : (timeoutMs < 0 ? 0 : -1));
        if (w < 0) {
            err = GetErrorStr(errno);
            return -4;
        }
        if (w == 0) {
            err = kTimeout;
            return 0;
        }
    }
    if (recvSize > 0 && recvBuf) {
        if (WaitFd(s.get(), POLLIN, timeoutMs > 0 ? timeoutMs : 0) <= 0) {
            err = kTimeout;
            return 0;
        }
        ssize_t n = RecvRetry(s.get(), recvBuf, recvSize);
        if (n < 0) {
            if (errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK) {
                err = kTimeout;
                return 0;
            }
            err = GetErrorStr(errno);
            return -5;
        }
        return static_cast<int>(n);
    }
    return 1;
}

int SendReceiveUDPPacket(const char* host, int port, int timeoutSec, void* sendBuf,
                         void* recvBuf, int sendLen, int recvSize, String& err) {
    err = "";
    sockaddr_in sa;
    int r = BuildAddr(host, port, sa, err);
    if (r != 1) return r;
    FdOwner s(OpenSocket(AF_INET, SOCK_DGRAM, 0));
    if (s.get() < 0) {
        err = GetErrorStr(errno);
        return -3;
    }
    int result = 0;
    if (sendLen > 0 && sendBuf) {
        if (!ValidPort(port)) {
            err = GetErrorStr(EINVAL);
            return -4;
        }
        ssize_t n;
        do {
            n = PlatformSendTo(s.get(), sendBuf, static_cast<size_t>(sendLen), 0,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            err = GetErrorStr(errno);
            return -4;
        }
        result = static_cast<int>(n);
    }
    if (recvSize > 0 && recvBuf) {
        const int64_t waitMs = timeoutSec > 0 ? static_cast<int64_t>(timeoutSec) * 1000 : 0;
        if (WaitFd(s.get(), POLLIN, waitMs) <= 0) {
            err = kTimeout;
            return 0;
        }
        sockaddr_in from;
        socklen_t fromLen = sizeof(from);
        ssize_t n;
        do {
            n = recvfrom(s.get(), recvBuf, static_cast<size_t>(recvSize), 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK) {
                err = kTimeout;
                return 0;
            }
            err = GetErrorStr(errno);
            return -5;
        }
        result = static_cast<int>(n);
    }
    err = "";
    return result;
}
