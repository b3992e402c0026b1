// IPv4 sockets, name resolution, address and error texts, and the address-list filter.
#include "net/iplib.h"

#include <arpa/inet.h>
#include <ctype.h>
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

pthread_mutex_t iplib_mutex = PTHREAD_MUTEX_INITIALIZER;

const char* const ipErrMsg[8] = {
    "Winsock error",                           // -7
    "Connection error",                        // -6
    "Cannot read data",                        // -5
    "Cannot send data",                        // -4
    "Cannot create socket",                    // -3
    "Cannot resolve host name to IP address",  // -2
    "Cannot init WinSock",                     // -1
    "Timeout",                                 //  0
};

namespace {

const char kResolveFailed[] = "Cannot resolve server name to IP address";
const char kBadAddress[] = "Name resolution error: unknown address structure";
const char kTimeout[] = "Timeout";

// Keeps a broken pipe from killing the process when a peer has gone away.
#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t& m_;
};

// Owns one descriptor until released.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner() {
        if (fd_ >= 0) close(fd_);
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class AddrInfoOwner {
public:
    explicit AddrInfoOwner(addrinfo* ai) : ai_(ai) {}
    ~AddrInfoOwner() {
        if (ai_) freeaddrinfo(ai_);
    }
    AddrInfoOwner(const AddrInfoOwner&) = delete;
    AddrInfoOwner& operator=(const AddrInfoOwner&) = delete;

private:
    addrinfo* ai_;
};

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd reports one of events, at most timeoutMs (negative: no limit).
// Returns 1 when ready, 0 on time-out, -1 on failure with errno set. A signal does not
// shorten the wait.
int WaitFd(int fd, short events, int64_t timeoutMs) {
    const int64_t deadline = timeoutMs >= 0 ? NowMs() + timeoutMs : 0;
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - NowMs();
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
            if (timeoutMs >= 0 && NowMs() < deadline) continue;  // woke early
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

// Descriptors 0-2 are kept for standard streams, and 0 is the failure value of TcpListen.
int MoveAboveStdio(int fd) {
    if (fd > 2) return fd;
#ifdef F_DUPFD_CLOEXEC
    // Close-on-exec from the start: a command started on another thread meanwhile must not
    // inherit the socket.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
#else
    int moved = fcntl(fd, F_DUPFD, 3);
#endif
    int saved = errno;
    close(fd);
    if (moved < 0) {
        errno = saved;
        return -1;
    }
    fcntl(moved, F_SETFD, FD_CLOEXEC);
    return moved;
}

// A socket that child processes do not inherit and that never raises SIGPIPE.
int OpenSocket(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 && errno == EINVAL) fd = socket(domain, type, protocol);
#else
    int fd = socket(domain, type, protocol);
#endif
    if (fd < 0) return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd = MoveAboveStdio(fd);
    if (fd < 0) return -1;
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
    return fd;
}

// First IPv4 address of name. Returns 1 with *ip (network order), 0 when the lookup fails
// (*gaiErr set), -1 when the answer is not a 4-byte address.
int LookupIPv4(const char* name, unsigned* ip, int* gaiErr) {
    *gaiErr = 0;
    if (!name) {
        *gaiErr = EAI_NONAME;
        return 0;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        *gaiErr = rc;
        return 0;
    }
    AddrInfoOwner owner(res);
    if (!res) {
        *gaiErr = EAI_NONAME;
        return 0;
    }
    if (res->ai_family != AF_INET || res->ai_addr == nullptr ||
        res->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return -1;
    sockaddr_in sin;
    memcpy(&sin, res->ai_addr, sizeof(sin));
    *ip = sin.sin_addr.s_addr;
    return 1;
}

String GaiText(int code) {
    char buf[256];
    {
        MutexLock lock(iplib_mutex);
        const char* t = gai_strerror(code);
        snprintf(buf, sizeof(buf), "%s", t ? t : "Unknown resolver error");
    }
    return String(buf);
}

bool ValidPort(int port) { return port >= 0 && port <= 65535; }

// Destination address for host:port. Returns 1, or -2 with err set.
int BuildAddr(const char* host, int port, sockaddr_in& sa, String& err) {
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    unsigned ip = 0;
    int r = GetHostIP(host, &ip, err);
    if (r != 1) return r;
    sa.sin_addr.s_addr = ip;
    return 1;
}

// Sends all len bytes, waiting for room at most timeoutMs in all when the socket is
// non-blocking. Returns 1, 0 on time-out, -1 on failure with errno set.
int SendAll(int fd, const char* p, int len, int timeoutMs) {
    const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, static_cast<size_t>(len - sent), kSendFlags);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t left = deadline - NowMs();
            int w = left > 0 ? WaitFd(fd, POLLOUT, left) : 0;
            if (w < 0) return -1;
            if (w == 0) return 0;
            continue;
        }
        if (n == 0) errno = EIO;
        return -1;
    }
    return 1;
}

ssize_t RecvRetry(int fd, void* buf, int size) {
    ssize_t n;
    do {
        n = recv(fd, buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads the characters of one address text: from start to the next ',' or '-' (or end).
int TextEnd(const char* p, int len, int start) {
    int i = start;
    while (i < len && p[i] != ',' && p[i] != '-') i++;
    return i;
}

String InvalidAddressText(const char* p, int start, int end) {
    String e("Invalid IP address (");
    e.AddData(p + start, end - start);
    e += ") specified";
    return e;
}

// One item of an address list p[pos..len); see getitem. pos moves past the item, except
// when there is none or its first address is invalid.
void ScanItem(const char* p, int len, int& pos, unsigned& from, unsigned& to, String& err) {
    from = 0;
    to = 0;
    int i = pos;
    while (i < len && !(p[i] >= '0' && p[i] <= '9')) i++;
    if (i >= len) return;
    const int start = i;
    int end = TextEnd(p, len, start);
    unsigned a = 0;
    if (!ParseInetAddr(p + start, end - start, &a)) {
        err = InvalidAddressText(p, start, end);
        return;
    }
    from = ntohl(a);
    if (end < len && p[end] == '-' && end + 1 < len) {
        const int start2 = end + 1;
        end = TextEnd(p, len, start2);
        unsigned b = 0;
        if (ParseInetAddr(p + start2, end - start2, &b))
            to = ntohl(b);
        else
            err = InvalidAddressText(p, start2, end);
    }
    pos = end < len ? end + 1 : len;
}

}  // namespace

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

// ---- Name resolution and text conversion ----

int iplib_gethostbyname_r(const char* name, hostent* result, char* buf, unsigned bufLen,
                          hostent** out, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    if (out) *out = nullptr;
    if (!result || !buf || !out) {
        *error = EINVAL;
        return -1;
    }
    unsigned ip = 0;
    int gaiErr = 0;
    int r = LookupIPv4(name, &ip, &gaiErr);
    if (r != 1) {
        *error = r == 0 ? gaiErr : EAI_FAMILY;
        return -1;
    }
    // Layout in buf: address list (2 pointers), alias list (1 pointer), address, name.
    const uintptr_t align = alignof(char*);
    const uintptr_t skip = (align - reinterpret_cast<uintptr_t>(buf) % align) % align;
    const size_t nameLen = strlen(name);
    const size_t need = skip + 3 * sizeof(char*) + 4 + nameLen + 1;
    if (need > bufLen) {
        *error = ERANGE;
        return -1;
    }
    char** lists = reinterpret_cast<char**>(buf + skip);
    char* addr = buf + skip + 3 * sizeof(char*);
    char* hname = addr + 4;
    memcpy(addr, &ip, 4);
    memcpy(hname, name, nameLen + 1);
    lists[0] = addr;
    lists[1] = nullptr;
    lists[2] = nullptr;
    result->h_name = hname;
    result->h_aliases = lists + 2;
    result->h_addrtype = AF_INET;
    result->h_length = 4;
    result->h_addr_list = lists;
    *out = result;
    *error = 0;
    return 0;
}

int GetHostIP(const char* name, unsigned* ip, String& err) {
    err = "";
    unsigned a = 0;
    if (name && ParseInetAddr(name, -1, &a)) {
        if (ip) *ip = a;
        return 1;
    }
    int gaiErr = 0;
    int r = LookupIPv4(name, &a, &gaiErr);
    if (r == 1) {
        if (ip) *ip = a;
        return 1;
    }
    if (ip) *ip = 0;
    err = r == 0 ? kResolveFailed : kBadAddress;
    return -2;
}

unsigned GetMyIP() {
    char name[256];
    if (gethostname(name, 255) != 0) return 0;
    name[254] = '\0';
    unsigned ip = 0;
    String err;
    if (GetHostIP(name, &ip, err) != 1) return 0;
    return ip;
}

char* inet_ntoa_safe(in_addr addr, char* dst, int len) {
    if (!dst || len <= 0) return dst;
    // Formatted here rather than by inet_ntoa, whose static buffer other threads share.
    const uint32_t h = ntohl(addr.s_addr);
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>((h >> 24) & 0xff),
             static_cast<unsigned>((h >> 16) & 0xff), static_cast<unsigned>((h >> 8) & 0xff),
             static_cast<unsigned>(h & 0xff));
    size_t n = strlen(text);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
    return dst;
}

String IP2String(unsigned ip) {
    char buf[24];
    in_addr a;
    a.s_addr = ip;
    return String(inet_ntoa_safe(a, buf, sizeof(buf)));
}

int iplib_strerror_r(int err, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    MutexLock lock(iplib_mutex);
    const char* t = strerror(err);
    if (!t) t = "Unknown error";
    size_t n = strlen(t);
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    memcpy(buf, t, n);
    buf[n] = '\0';
    return 0;
}

String GetErrorStr(int err) {
    char buf[1024];
    iplib_strerror_r(err, buf, sizeof(buf));
    return String(buf);
}

int ParseInetAddr(const char* s, int len, unsigned* ip) {
    if (!s) return 0;
    if (len < 0) {
        size_t n = strlen(s);
        len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    }
    uint32_t parts[4];
    int count = 0;
    int i = 0;
    for (;;) {
        if (i >= len || !(s[i] >= '0' && s[i] <= '9')) return 0;
        int base = 10;
        if (s[i] == '0') {
            i++;
            if (i < len && (s[i] == 'x' || s[i] == 'X')) {
                base = 16;
                i++;
                if (i >= len || !isxdigit(static_cast<unsigned char>(s[i]))) return 0;
            } else {
                base = 8;
            }
        }
        uint64_t val = 0;
        while (i < len) {
            const char c = s[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            if (d >= base) return 0;  // 8 or 9 in an octal part
            val = val * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            if (val > 0xffffffffu) return 0;
            i++;
        }
        if (i < len && s[i] == '.') {
            if (count >= 3 || val > 0xff) return 0;
            parts[count++] = static_cast<uint32_t>(val);
            i++;
            continue;
        }
        parts[count++] = static_cast<uint32_t>(val);
        break;
    }
    // As inet_addr: the number may be followed only by the end or white space.
    if (i < len && s[i] != '\0' && !isspace(static_cast<unsigned char>(s[i]))) return 0;

    uint32_t h = 0;
    const uint32_t last = parts[count - 1];
    switch (count) {
        case 1:
            h = last;
            break;
        case 2:
            if (last > 0xffffffu) return 0;
            h = (parts[0] << 24) | last;
            break;
        case 3:
            if (last > 0xffffu) return 0;
            h = (parts[0] << 24) | (parts[1] << 16) | last;
            break;
        default:
            if (last > 0xffu) return 0;
            h = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | last;
            break;
    }
    if (h == 0xffffffffu) return 0;
    if (ip) *ip = htonl(h);
    return 1;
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
        int w = SendAll(s.get(), static_cast<const char*>(sendBuf), sendLen, timeoutMs);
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
            n = sendto(s.get(), sendBuf, static_cast<size_t>(sendLen), kSendFlags,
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

// ---- TSyncSocket ----

TSyncSocket::TSyncSocket(int protocol_) : sock(-1), protocol(protocol_), lastError() {}

TSyncSocket::~TSyncSocket() { Disconnect(); }

int TSyncSocket::Connect(const char* host, int port, int timeoutMs) {
    Disconnect();
    if (protocol == 1) return PerformConnect(sock, host, port, timeoutMs, lastError);

    sockaddr_in sa;
    int r = BuildAddr(host, port, sa, lastError);
    if (r != 1) return r;
    FdOwner s(OpenSocket(AF_INET, SOCK_DGRAM, 0));
    if (s.get() < 0) {
        lastError = GetErrorStr(errno);
        return -3;
    }
    if (!ValidPort(port)) {
        lastError = GetErrorStr(EINVAL);
        return -6;
    }
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError = GetErrorStr(errno);
        return -6;
    }
    sock = s.release();
    return 1;
}

int TSyncSocket::SendBuf(const char* buf, int len, int /*reserved*/) {
    lastError = "";
    if (len <= 0 || !buf) return 0;
    if (sock < 0) {
        lastError = GetErrorStr(EBADF);
        return -4;
    }
    ssize_t n;
    do {
        n = send(sock, buf, static_cast<size_t>(len), kSendFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        lastError = GetErrorStr(errno);
        return -4;
    }
    return static_cast<int>(n);
}

int TSyncSocket::SendString(const String& s, int reserved) {
    return SendBuf(s.Data(), s.Length(), reserved);
}

int TSyncSocket::ReadString(String& s, int timeoutMs) {
    const int kChunk = 20480;
    lastError = "";
    s = "";
    if (sock < 0 || WaitFd(sock, POLLIN, timeoutMs > 0 ? timeoutMs : 0) <= 0) {
        lastError = kTimeout;
        return 0;
    }
    s.SetLength(kChunk);
    ssize_t n = RecvRetry(sock, s.Data(), kChunk);
    if (n < 0) {
        const int e = errno;
        s.SetLength(0);
        if (e == ETIMEDOUT || e == EAGAIN || e == EWOULDBLOCK) {
            lastError = kTimeout;
            return 0;
        }
        lastError = GetErrorStr(e);
        return -5;
    }
    s.SetLength(static_cast<int>(n));
    return static_cast<int>(n);
}

int TSyncSocket::Connected() {
    if (sock < 0) return 0;
    pollfd p;
    p.fd = sock;
    p.events = POLLIN | POLLOUT;
    p.revents = 0;
    int r = poll(&p, 1, 5);
    if (r < 0 && errno != EINTR) return 0;
    if (r > 0 && (p.revents & POLLNVAL)) return 0;
    return 1;
}

void TSyncSocket::Disconnect() {
    lastError = "";
    if (sock >= 0) {
        close(sock);
        sock = -1;
    }
}

// ---- Address-list filter ----

int islistsetchar(char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == '-' || c == '.' ? 1 : 0;
}

void getitem(String& list, unsigned& from, unsigned& to, String& err) {
    int pos = 0;
    ScanItem(list.Data(), list.Length(), pos, from, to, err);
    if (pos > 0) list.Delete(1, pos);
}

int IPAllowed(unsigned ip, const String& list, String& err) {
    err = "";
    const unsigned h = ntohl(ip);
    const int n = list.Length();
    String items;
    for (int i = 1; i <= n; i++)
        if (islistsetchar(list[i])) items.AddChar(list[i]);

    int answer = 0;
    int pos = 0;
    for (;;) {
        unsigned from = 0, to = 0;
        ScanItem(items.Data(), items.Length(), pos, from, to, err);
        if (from == 0) break;
        if (to != 0) {
            const unsigned lo = from < to ? from : to;
            const unsigned hi = from < to ? to : from;
            if (h >= lo && h <= hi) {
                answer = 1;
                break;
            }
        } else if (h == from) {
            answer = 1;
            break;
        }
    }
    if (err.Length() == 0) {
        for (int i = 1; i <= n; i++) {
            if (!islistsetchar(list[i])) {
                err = String("Illegal character (") + list[i] + ") specified";
                break;
            }
        }
    }
    return answer;
}

int IPAllowed(const char* ip, const String& list, String& err) {
    err = "";
    unsigned a = 0;
    if (!ip || !ParseInetAddr(ip, -1, &a)) return 0;
    return IPAllowed(a, list, err);
}

int IPInFilterList(in_addr peer, const String& filterList) {
    char text[24];
    inet_ntoa_safe(peer, text, sizeof(text));
    const int tl = static_cast<int>(strlen(text));
    const char* p = filterList.Data();
    const int n = filterList.Length();
    int i = 0;
    while (i < n) {
        int start = i;
        while (i < n && p[i] != '\r' && p[i] != '\n') i++;
        if (i - start == tl && memcmp(p + start, text, static_cast<size_t>(tl)) == 0) return 1;
        i++;
    }
    return 0;
}
