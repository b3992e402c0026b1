// Loopback peers for the socket tests: each runs on 127.0.0.1 (or ::1, given AF_INET6) in a
// thread of its own and stops and closes everything when destroyed.
#ifndef ZIB_TESTS_SUPPORT_PEERS_H
#define ZIB_TESTS_SUPPORT_PEERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "util/platform.h"

namespace peers {

inline sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline sockaddr_in6 Loopback6(int port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    return sa;
}

// A socket of type bound to the loopback address of family (AF_INET: 127.0.0.1, AF_INET6:
// ::1, that family only), -1 when the system cannot.
inline int BoundSocket(int type, int port = 0, int family = AF_INET) {
    int fd = socket(family, type, 0);
    if (fd < 0) return -1;
    int r;
    if (family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 sa = Loopback6(port);
        r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else {
        sockaddr_in sa = Loopback(port);
        r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int PortOf(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// True when this host can bind ::1 (IPv6 loopback configured).
inline bool HaveIPv6Loopback() {
    int fd = BoundSocket(SOCK_STREAM, 0, AF_INET6);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Waits for readable data at most ms; true when some is there (or the peer closed).
inline bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// One chunk of what the peer sent, empty on time-out or close.
inline std::string RecvSome(int fd, int ms = 2000) {
    if (!Readable(fd, ms)) return std::string();
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads until total bytes have arrived, the peer closes, or ms pass without data.
inline size_t RecvCount(int fd, size_t total, int ms = 5000) {
    size_t got = 0;
    char buf[65536];
    while (got < total && Readable(fd, ms)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

inline void SendText(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = PlatformSend(fd, s.data() + off, s.size() - off, 0);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// True when the peer closed its end within ms.
inline bool PeerClosed(int fd, int ms) {
    char buf[256];
    while (Readable(fd, ms)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
    return false;
}

// The thread of a peer serving fd, and the pipe that stops it: Start runs serve(revents)
// each time poll reports fd, until Stop (or the destructor) asks it to end and joins it. The
// owner of fd calls Stop before closing fd.
class PeerThread {
public:
    PeerThread() = default;
    ~PeerThread() { Stop(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    bool Start(int fd, std::function<void(short)> serve) {
        if (fd < 0 || pipe(stop_) != 0) return false;
        thread_ = std::thread([this, fd, serve] {
            for (;;) {
                pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (poll(p, 2, -1) < 0) continue;
                if (p[1].revents) return;
                if (p[0].revents) serve(p[0].revents);
            }
        });
        return true;
    }
    void Stop() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int& fd : stop_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Runs a thread that accepts connections one at a time and hands each to onConn, which
// may keep the descriptor until it returns; the descriptor is closed afterwards.
class TcpPeer {
public:
    explicit TcpPeer(std::function<void(int)> onConn, int family = AF_INET, int backlog = 16)
        : onConn_(std::move(onConn)) {
        fd_ = BoundSocket(SOCK_STREAM, 0, family);
        if (fd_ >= 0 && listen(fd_, backlog) == 0 &&
            thread_.Start(fd_, [this](short revents) { Serve(revents); }))
            port_ = PortOf(fd_);
    }
    ~TcpPeer() {
        thread_.Stop();
        if (fd_ >= 0) close(fd_);
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void Serve(short revents) {
        if (!(revents & POLLIN)) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        onConn_(c);
        close(c);
    }

    std::function<void(int)> onConn_;
    int fd_ = -1;
    int port_ = -1;
    std::atomic<int> accepted_{0};
    PeerThread thread_;
};

// A UDP port on loopback that answers every datagram with "re:" and its bytes.
class UdpEcho {
public:
    explicit UdpEcho(int family = AF_INET) {
        fd_ = BoundSocket(SOCK_DGRAM, 0, family);
        if (thread_.Start(fd_, [this](short) { Serve(); })) port_ = PortOf(fd_);
    }
    ~UdpEcho() {
        thread_.Stop();
        if (fd_ >= 0) close(fd_);
    }
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    int port() const { return port_; }

private:
    void Serve() {
        char buf[2048];
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }

    int fd_ = -1;
    int port_ = -1;
    PeerThread thread_;
};

// A bound descriptor that never reads or answers: for TCP (not listening) connects are
// refused, for UDP datagrams are swallowed.
class HeldPort {
public:
    explicit HeldPort(int type, int family = AF_INET)
        : fd_(BoundSocket(type, 0, family)), port_(fd_ >= 0 ? PortOf(fd_) : -1) {}
    ~HeldPort() {
        if (fd_ >= 0) close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

}  // namespace peers

#endif
