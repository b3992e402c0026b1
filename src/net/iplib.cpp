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

#include <atomic>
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

int OpenFirstSocket(const TDestList& dest, int type, int& pick) {
    int fd = -1;
    for (pick = 0; pick < dest.count; pick++) {
        fd = OpenSocket(dest.addr[pick].ss_family, type, 0);
        if (fd >= 0) return fd;
    }
    pick = 0;
    return -1;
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

int SendAll(int fd, const char* p, int len, int64_t timeoutMs, int flags) {
    int sent = 0;
    while (sent < len) {
        // Tried before waiting: the usual send needs no wait at all.
        ssize_t n = PlatformSend(fd, p + sent, static_cast<size_t>(len - sent), flags);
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

namespace {

// What a listening IPv6 socket takes besides IPv6 peers.
enum TStack { STACK_DEFAULT, STACK_DUAL, STACK_V6ONLY };

// A listening socket on one address, or -1 with errno. For STACK_DUAL or STACK_V6ONLY the
// socket is not made when the system refuses the option.
int ListenOnAddr(const sockaddr* addr, socklen_t len, int family, TStack stack) {
    TFd s(OpenSocket(family, SOCK_STREAM, 0));
    if (s.Get() < 0) return -1;
    int one = 1;
    setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (stack != STACK_DEFAULT && !PlatformSocketDualStack(s.Get(), stack == STACK_DUAL)) return -1;
    if (bind(s.Get(), addr, len) != 0) {
        const int e = errno;
        shutdown(s.Get(), SHUT_RDWR);
        errno = e;
        return -1;
    }
    // A system cuts this to its own limit without an error (NetBSD: kern.somaxconn, 128 by
    // default); connections beyond the queue are retried by the client's system.
    if (listen(s.Get(), 512) != 0) {
        const int e = errno;
        shutdown(s.Get(), SHUT_RDWR);
        errno = e;
        return -2;
    }
    return s.Release();
}

// A family the system has no sockets of.
bool FamilyMissing(int e) { return e == EAFNOSUPPORT || e == EPROTONOSUPPORT; }

int SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Times the pair is tried again on another port when the system chose the IPv6 socket's
// port and the IPv4 one is taken on it.
const int PAIR_PORT_TRIES = 8;

// An IPv6-only socket on v6 and an IPv4 one on v4 with the same port (the IPv6 socket's when
// the port is left to the system). Returns the count made into out: 2; 1 when the system has
// no IPv4 sockets; 0 with errno when the IPv6 socket could not be had (the IPv4 wildcard
// alone is then tried, as where IPv6 is missing); -1 when the IPv4 one could not be bound
// (its port is taken: both are given up).
int ListenPair(const addrinfo* v6, const addrinfo* v4, TListenSockets& out) {
    sockaddr_in any4;
    memcpy(&any4, v4->ai_addr, sizeof(any4));
    const bool anyPort = any4.sin_port == 0;
    for (int tries = 0; tries < PAIR_PORT_TRIES; tries++) {
        TFd s6(ListenOnAddr(v6->ai_addr, v6->ai_addrlen, AF_INET6, STACK_V6ONLY));
        if (s6.Get() < 0) return 0;
        sockaddr_in6 bound;
        socklen_t boundLen = sizeof(bound);
        if (getsockname(s6.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return -1;
        any4.sin_port = bound.sin6_port;
        const int fd4 = ListenOnAddr(reinterpret_cast<const sockaddr*>(&any4), sizeof(any4),
                                     AF_INET, STACK_DEFAULT);
        if (fd4 < 0 && FamilyMissing(errno)) {
            out.fd[out.count++] = s6.Release();
            return 1;
        }
        if (fd4 < 0 && anyPort && errno == EADDRINUSE) continue;
        if (fd4 < 0) return -1;
        TFd s4(fd4);
        if (!SetNonBlocking(s6.Get()) || !SetNonBlocking(s4.Get())) return -1;
        out.fd[out.count++] = s6.Release();
        out.fd[out.count++] = s4.Release();
        return 2;
    }
    return -1;
}

// What a failed listen was for and why, after the failure's own text: the address (all of
// them for a null host), the port and the system's reason.
String ListenFailure(const char* what, const char* host, const char* service, int e) {
    String text(what);
    text += String(": ") + (host ? host : "all addresses") + " port " + service;
    if (e != 0) text += String(": ") + GetErrorStr(e);
    return text;
}

const addrinfo* FirstOf(const addrinfo* res, int family) {
    for (const addrinfo* ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == family) return ai;
    return nullptr;
}

// Which socket AcceptAny looks at first next time.
std::atomic<unsigned> acceptTurn{0};

}  // namespace

bool TListenSockets::operator==(const TListenSockets& o) const {
    if (count != o.count) return false;
    for (int i = 0; i < count; i++)
        if (fd[i] != o.fd[i]) return false;
    return true;
}

// The addresses to listen on for host (null: every address) and service, as getaddrinfo
// gives them (its code; *res to be freed by the caller). Brackets around an IPv6 address are
// allowed in the host text.
static int ListeningAddresses(const char* host, const char* service, addrinfo** res) {
    String name;
    if (host) {
        name = host;
        if (name.Length() >= 2 && name[1] == '[' && name[name.Length()] == ']')
            name = name.Copy(2, name.Length() - 2);
        name.SetZero();
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    *res = nullptr;
    return getaddrinfo(host ? name.Data() : nullptr, service, &hints, res);
}

int TcpListen(const char* host, const char* service, TListenSockets& out, unsigned* addrLen,
              String& err, const TListenOptions& options) {
    err = "";
    out = TListenSockets();
    addrinfo* res = nullptr;
    int rc = ListeningAddresses(host, service, &res);
    if (rc != 0) {
        err = GaiText(rc);
        return 0;
    }
    AddrInfoOwner owner(res);

    int fd = -1, failure = 0;
    socklen_t boundLen = 0;
    if (!host) {
        // Every address of both families: the IPv6 wildcard taking IPv4 peers too, one socket
        // for the accepting side to watch; where the system refuses that, the IPv6 and the
        // IPv4 wildcards apart; the IPv4 wildcard alone where IPv6 is missing.
        const addrinfo* v6 = FirstOf(res, AF_INET6);
        const addrinfo* v4 = FirstOf(res, AF_INET);
        int refused = options.refuseDualStack;
        if (v6 && !refused) {
            fd = ListenOnAddr(v6->ai_addr, v6->ai_addrlen, AF_INET6, STACK_DUAL);
            if (fd < 0) failure = errno;
            // Refused, as against missing IPv6 or a port in use, which the pair would meet too.
            refused = fd == -1 && !FamilyMissing(errno) && errno != EADDRINUSE;
            if (fd >= 0) boundLen = v6->ai_addrlen;
        }
        if (fd < 0 && v6 && v4 && refused) {
            const int made = ListenPair(v6, v4, out);
            if (made < 0) {
                err = ListenFailure("socket() or bind() error", host, service, errno);
                return 0;
            }
            if (made > 0) {
                if (addrLen) *addrLen = static_cast<unsigned>(v6->ai_addrlen);
                return made;
            }
        }
        if (fd < 0 && v4) {
            fd = ListenOnAddr(v4->ai_addr, v4->ai_addrlen, AF_INET, STACK_DEFAULT);
            if (fd >= 0) boundLen = v4->ai_addrlen;
            // IPv6 missing says less than why the IPv4 wildcard failed.
            else if (failure == 0 || FamilyMissing(failure)) failure = errno;
        }
    } else {
        // What the host names, the first address that binds in the resolver's order.
        for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
            fd = ListenOnAddr(ai->ai_addr, ai->ai_addrlen, ai->ai_family, STACK_DEFAULT);
            if (fd >= 0) boundLen = ai->ai_addrlen;
            else if (failure == 0) failure = errno;
        }
    }
    if (fd < 0) {
        err = ListenFailure(fd == -2 ? "listen() error" : "socket() or bind() error", host, service,
                            failure);
        return 0;
    }
    out.fd[out.count++] = fd;
    if (addrLen) *addrLen = static_cast<unsigned>(boundLen);
    return 1;
}

int TcpListen(const char* host, int port, TListenSockets& out, unsigned* addrLen, String& err,
              const TListenOptions& options) {
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    return TcpListen(host, service, out, addrLen, err, options);
}

bool SockaddrEqual(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(a);
        const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(a);
        const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port &&
               memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
    }
    return false;
}

int TcpListenAdopt(const char* host, int port, const int* fds, int count, TListenSockets& out,
                   unsigned* addrLen) {
    out = TListenSockets();
    if (count < 1 || count > LISTEN_SOCKETS_MAX) return 0;
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo* res = nullptr;
    if (ListeningAddresses(host, service, &res) != 0) return 0;
    AddrInfoOwner owner(res);
    socklen_t firstLen = 0;
    for (int i = 0; i < count; i++) {
        const int fd = fds[i];
        // Above the standard streams, as TcpListen's are, and no two the same.
        if (fd <= 2 || (i > 0 && fd == fds[0])) return 0;
        int type = 0, listening = 0;
        socklen_t optLen = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optLen) != 0 || type != SOCK_STREAM)
            return 0;
        optLen = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening)
            return 0;
        sockaddr_storage bound;
        socklen_t boundLen = sizeof(bound);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return 0;
        bool named = false;
        for (const addrinfo* ai = res; ai && !named; ai = ai->ai_next)
            named = SockaddrEqual(ai->ai_addr, reinterpret_cast<const sockaddr*>(&bound));
        if (!named) return 0;
        if (i == 0) firstLen = boundLen;
    }
    for (int i = 0; i < count; i++) {
        const int flags = fcntl(fds[i], F_GETFD, 0);
        if (flags < 0 || fcntl(fds[i], F_SETFD, flags | FD_CLOEXEC) != 0) return 0;
    }
    for (int i = 0; i < count; i++) out.fd[out.count++] = fds[i];
    if (addrLen) *addrLen = static_cast<unsigned>(firstLen);
    return count;
}

void CloseListenSockets(TListenSockets& socks) {
    for (int i = 0; i < socks.count; i++) {
        shutdown(socks.fd[i], SHUT_RDWR);
        close(socks.fd[i]);
    }
    socks = TListenSockets();
}

int AcceptAny(const TListenSockets& socks, sockaddr* addr, socklen_t* len, int nonBlocking,
              int waitMs) {
    if (socks.count <= 0) {
        errno = EBADF;
        return -1;
    }
    if (socks.count == 1) return PlatformAccept(socks.fd[0], addr, len, nonBlocking);
    pollfd p[LISTEN_SOCKETS_MAX];
    for (int i = 0; i < socks.count; i++) p[i] = pollfd{socks.fd[i], POLLIN, 0};
    const int ready = poll(p, static_cast<nfds_t>(socks.count), waitMs < 0 ? -1 : waitMs);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    const unsigned first = acceptTurn.fetch_add(1, std::memory_order_relaxed);
    for (int k = 0; k < socks.count; k++) {
        const int i = static_cast<int>((first + static_cast<unsigned>(k)) % socks.count);
        if (!(p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
        // Also where the socket failed or was shut down: the accept tells why.
        return PlatformAccept(socks.fd[i], addr, len, nonBlocking);
    }
    errno = EAGAIN;
    return -1;
}

// ---- Connecting and exchanging ----

namespace {

// The outcome of a wait or a send that may time out (1, 0 for the time-out, -1 with errno):
// 1 as it is, 0 with "Timeout", or failCode with the system's text.
int WaitOutcome(int w, int failCode, String& err) {
    if (w > 0) return 1;
    if (w == 0) {
        err = kTimeout;
        return 0;
    }
    err = GetErrorStr(errno);
    return failCode;
}

// The outcome of one receive: the byte count, 0 with "Timeout" where the system says the
// time ran out, or -5 with the system's text.
int ReceiveOutcome(ssize_t n, String& err) {
    if (n >= 0) return static_cast<int>(n);
    if (errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK) {
        err = kTimeout;
        return 0;
    }
    err = GetErrorStr(errno);
    return -5;
}

// How long a lookup may take of a time-out in milliseconds (0 or below: no limit).
int64_t LookupWait(int64_t timeoutMs) { return timeoutMs > 0 ? timeoutMs : -1; }

}  // namespace

// Waits (waitMs, -1 without limit) for a connect in progress and takes its outcome: 1
// connected, 0 time-out, -6 refused or failed, with the text in err.
static int FinishConnect(int fd, int waitMs, String& err) {
    const int w = WaitOutcome(WaitFd(fd, POLLOUT, waitMs), -6, err);
    if (w != 1) return w;
    int pending = 0;
    socklen_t plen = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) != 0) pending = errno;
    if (pending != 0) {
        err = GetErrorStr(pending);
        return -6;
    }
    return 1;
}

namespace {

// One connect attempt to addr (see PerformConnect), with waitMs left of the time-out (-1:
// a blocking connect). Returns 1 with the descriptor in sock, or 0, -3, -6 with err.
int ConnectOne(int& sock, const sockaddr* addr, socklen_t len, int waitMs, String& err) {
    TFd s(OpenSocket(addr->sa_family, SOCK_STREAM, 0));
    if (s.Get() < 0) {
        err = GetErrorStr(errno);
        return -3;
    }
    int r;
    if (waitMs < 0) {
        if (connect(s.Get(), addr, len) != 0) {
            if (errno != EINTR) {
                err = GetErrorStr(errno);
                return -6;
            }
            // An interrupted connect goes on in the background: wait for its outcome.
            r = FinishConnect(s.Get(), -1, err);
            if (r != 1) return r;
        }
        sock = s.Release();
        return 1;
    }

    int flags = fcntl(s.Get(), F_GETFL, 0);
    if (flags < 0 || fcntl(s.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        err = String("ioctl error - ") + GetErrorStr(errno);
        return -3;
    }
    if (connect(s.Get(), addr, len) != 0) {
        const int e = errno;
        if (e != EINPROGRESS && e != EALREADY && e != EISCONN && e != EINTR) {
            err = GetErrorStr(e);
            return -6;
        }
        if (e != EISCONN) {
            r = FinishConnect(s.Get(), waitMs, err);
            if (r != 1) return r;
        }
    }
    sock = s.Release();
    return 1;
}

}  // namespace

int PerformConnect(int& sock, const char* host, int port, int timeoutMs, String& err) {
    err = "";
    sock = -1;
    // The lookup counts against the time-out too: a name server that does not answer leaves
    // the request its time-out, not the resolver's.
    const int64_t deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    TDestList dest;
    int r = ResolveHost(host, port, SOCK_STREAM, dest, err, LookupWait(timeoutMs));
    if (r != 1) return r;
    if (!ValidPort(port)) {
        err = GetErrorStr(EINVAL);
        return -6;
    }
    // The addresses of a name in the resolver's order (IPv6 and IPv4 of one host, say),
    // within the one time-out: each gets an equal share of what is left, so an address that
    // never answers leaves time for the next. The first that connects, else the last failure.
    for (int i = 0; i < dest.count; i++) {
        int waitMs = -1;
        if (timeoutMs != 0) {
            const int64_t left = deadline - MonotonicMs();
            waitMs = left > 0 ? static_cast<int>(left / (dest.count - i)) : 0;
        }
        err = "";
        r = ConnectOne(sock, reinterpret_cast<const sockaddr*>(&dest.addr[i]), dest.len[i], waitMs,
                       err);
        if (r == 1) return r;
    }
    return r;
}

int TCPConnect(const char* host, int port, int timeoutMs, String& err) {
    int sock = -1;
    int r = PerformConnect(sock, host, port, timeoutMs, err);
    if (sock >= 0) close(sock);
    return r;
}

int SendReceiveTCPPacket(const char* host, int port, int timeoutMs, void* sendBuf, void* recvBuf,
                         int sendLen, int recvSize, String& err) {
    int fd = -1;
    int r = PerformConnect(fd, host, port, timeoutMs, err);
    if (r != 1) return r;
    TFd s(fd);

    if (sendLen > 0 && sendBuf) {
        // A time-out below 0 waits for nothing here, as for the connect and the answer.
        int w = SendAll(s.Get(), static_cast<const char*>(sendBuf), sendLen,
                        timeoutMs > 0 ? timeoutMs : (timeoutMs < 0 ? 0 : -1));
        w = WaitOutcome(w, -4, err);
        if (w != 1) return w;
    }
    if (recvSize > 0 && recvBuf) {
        if (WaitFd(s.Get(), POLLIN, timeoutMs > 0 ? timeoutMs : 0) <= 0) {
            err = kTimeout;
            return 0;
        }
        return ReceiveOutcome(RecvRetry(s.Get(), recvBuf, recvSize), err);
    }
    return 1;
}

int SendReceiveUDPPacket(const char* host, int port, int timeoutSec, void* sendBuf, void* recvBuf,
                         int sendLen, int recvSize, String& err) {
    err = "";
    TDestList dest;
    int r = ResolveHost(host, port, SOCK_DGRAM, dest, err,
                        LookupWait(static_cast<int64_t>(timeoutSec) * 1000));
    if (r != 1) return r;
    // Nothing tells whether a datagram arrived: it goes to the first address, in the
    // resolver's order, whose family this host can send from.
    int pick = 0;
    TFd s(OpenFirstSocket(dest, SOCK_DGRAM, pick));
    if (s.Get() < 0) {
        err = GetErrorStr(errno);
        return -3;
    }
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&dest.addr[pick]);
    int result = 0;
    if (sendLen > 0 && sendBuf) {
        if (!ValidPort(port)) {
            err = GetErrorStr(EINVAL);
            return -4;
        }
        ssize_t n;
        do {
            n = PlatformSendTo(s.Get(), sendBuf, static_cast<size_t>(sendLen), 0, to,
                               dest.len[pick]);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            err = GetErrorStr(errno);
            return -4;
        }
        result = static_cast<int>(n);
    }
    if (recvSize > 0 && recvBuf) {
        const int64_t waitMs = timeoutSec > 0 ? static_cast<int64_t>(timeoutSec) * 1000 : 0;
        if (WaitFd(s.Get(), POLLIN, waitMs) <= 0) {
            err = kTimeout;
            return 0;
        }
        sockaddr_storage from;
        socklen_t fromLen = sizeof(from);
        ssize_t n;
        do {
            n = recvfrom(s.Get(), recvBuf, static_cast<size_t>(recvSize), 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
        } while (n < 0 && errno == EINTR);
        result = ReceiveOutcome(n, err);
        if (n < 0) return result;
    }
    err = "";
    return result;
}
