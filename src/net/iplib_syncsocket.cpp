// TSyncSocket: a synchronous socket owned by one thread.
#include "net/iplib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/iplib_impl.h"
#include "util/platform.h"

using namespace iplib_impl;

TSyncSocket::TSyncSocket(int protocol_) : sock(-1), protocol(protocol_), lastError() {}

TSyncSocket::~TSyncSocket() { Disconnect(); }

int TSyncSocket::Connect(const char* host, int port, int timeoutMs) {
    // Drops any earlier socket and clears lastError, so on the datagram path below every early
    // return leaves the object unconnected with sock at -1.
    Disconnect();
    if (protocol == 1) return PerformConnect(sock, host, port, timeoutMs, lastError);

    TDestList dest;
    int r = ResolveHost(host, port, SOCK_DGRAM, dest, lastError);
    if (r != 1) return r;
    int pick = 0;
    // s holds the descriptor until connect has succeeded, and only Release passes it to sock. The
    // failure returns in between never touch sock.
    TFd s(OpenFirstSocket(dest, SOCK_DGRAM, pick));
    if (s.Get() < 0) {
        lastError = GetErrorStr(errno);
        return -3;
    }
    // The port is checked after resolving, so a host that does not resolve is reported with
    // ResolveHost's code even when the port is bad too.
    if (!ValidPort(port)) {
        lastError = GetErrorStr(EINVAL);
        return -6;
    }
    // On a datagram socket this sends nothing. It fixes the peer, which lets SendBuf send without
    // naming an address.
    if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&dest.addr[pick]), dest.len[pick]) !=
        0) {
        lastError = GetErrorStr(errno);
        return -6;
    }
    sock = s.Release();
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
        n = PlatformSend(sock, buf, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        lastError = GetErrorStr(errno);
        return -4;
    }
    // May be less than len, because a single successful send ends the loop.
    return static_cast<int>(n);
}

int TSyncSocket::SendString(const String& s, int reserved) {
    return SendBuf(s.Data(), s.Length(), reserved);
}

int TSyncSocket::SendAllWithin(const char* buf, int len, int timeoutMs) {
    lastError = "";
    if (len <= 0 || !buf) return 0;
    if (sock < 0) {
        lastError = GetErrorStr(EBADF);
        return -4;
    }
    const int flags = fcntl(sock, F_GETFL, 0);
    // The flag is set only if missing and stays set after the return, so later calls on this
    // socket work in non-blocking mode too.
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)) {
        lastError = GetErrorStr(errno);
        return -4;
    }
    const int r = SendAll(sock, buf, len, timeoutMs);
    if (r == 1) return len;
    if (r == 0) {
        lastError = kTimeout;
        return 0;
    }
    lastError = GetErrorStr(errno);
    return -4;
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
        // Saved first, since the string calls that follow may change errno.
        const int e = errno;
        s.SetLength(0);
        if (e == ETIMEDOUT || e == EAGAIN || e == EWOULDBLOCK) {
            lastError = kTimeout;
            return 0;
        }
        lastError = GetErrorStr(e);
        return -5;
    }
    // Cuts the 20480-byte buffer to what arrived. A result of 0 with an empty lastError means end
    // of stream or an empty datagram, while a time-out sets kTimeout.
    s.SetLength(static_cast<int>(n));
    return static_cast<int>(n);
}

int TSyncSocket::Connected() {
    if (sock < 0) return 0;
    return WaitFd(sock, POLLIN | POLLOUT, 5) >= 0 ? 1 : 0;
}

void TSyncSocket::Disconnect() {
    lastError = "";
    if (sock >= 0) {
        close(sock);
        // Marks the socket as gone, so the destructor cannot close the same descriptor twice.
        sock = -1;
    }
}
