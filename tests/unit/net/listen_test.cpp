// Listening on every address of both families: the dual-stack socket, the pair of an IPv6-only
// and an IPv4 socket where the system refuses it, and accepting on either of them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "net/iplib.h"
#include "support/peers.h"
#include "support/strings.h"

namespace {

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int FamilyOf(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? sa.ss_family : -1;
}

int V6Only(int fd) {
    int on = -1;
    socklen_t len = sizeof(on);
    return getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len) == 0 ? on : -1;
}

// Closes what the test listened on, whichever way it ends.
struct TListened {
    TListenSockets socks;
    ~TListened() { CloseListenSockets(socks); }
};

// Connects to host:port and has AcceptAny take it. Returns the peer's family, -1 on failure.
int ConnectAndAccept(const TListenSockets& socks, const char* host, int port) {
    String err;
    int client = -1;
    if (PerformConnect(client, host, port, 2000, err) != 1) {
        ADD_FAILURE() << host << ": " << Str(err);
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const int conn = AcceptAny(socks, reinterpret_cast<sockaddr*>(&peer), &len, 1, 2000);
    close(client);
    if (conn < 0) {
        ADD_FAILURE() << host << ": accept: " << strerror(errno);
        return -1;
    }
    EXPECT_TRUE(CloseOnExec(conn));
    EXPECT_TRUE(NonBlocking(conn));
    TIPAddr addr;
    EXPECT_EQ(IPAddrFromSockaddr(reinterpret_cast<sockaddr*>(&peer), len, addr), 1);
    close(conn);
    return addr.family;
}

}  // namespace

TEST(TcpListenAll, RefusedDualStackGivesTwoSocketsOnOnePortServingBothFamilies) {
    TListenOptions refuse;
    refuse.refuseDualStack = true;
    TListened l;
    String err("stale");
    unsigned addrLen = 0;
    ASSERT_EQ(TcpListen(nullptr, 0, l.socks, &addrLen, err, refuse), 2) << Str(err);
    EXPECT_EQ(Str(err), "");
    ASSERT_EQ(l.socks.count, 2);
    EXPECT_EQ(FamilyOf(l.socks.fd[0]), AF_INET6);
    EXPECT_EQ(V6Only(l.socks.fd[0]), 1);
    EXPECT_EQ(FamilyOf(l.socks.fd[1]), AF_INET);
    EXPECT_EQ(addrLen, sizeof(sockaddr_in6));
    for (int fd : l.socks.fd) {
        EXPECT_GT(fd, 2);
        EXPECT_TRUE(CloseOnExec(fd));
        // Two threads may both see a connection that only one of them gets.
        EXPECT_TRUE(NonBlocking(fd));
    }
    const int port = peers::PortOf(l.socks.fd[0]);
    ASSERT_GT(port, 0);
    EXPECT_EQ(peers::PortOf(l.socks.fd[1]), port);

    EXPECT_EQ(ConnectAndAccept(l.socks, "127.0.0.1", port), AF_INET);
    if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    EXPECT_EQ(ConnectAndAccept(l.socks, "::1", port), AF_INET6);
    EXPECT_EQ(ConnectAndAccept(l.socks, "127.0.0.1", port), AF_INET);
}

TEST(TcpListenAll, DualStackWhereTheSystemAllowsIt) {
    if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    TListened l;
    String err;
    const int count = TcpListen(nullptr, 0, l.socks, nullptr, err);
    ASSERT_GE(count, 1) << Str(err);
    if (count == 2) GTEST_SKIP() << "this system refuses the dual-stack socket";
    EXPECT_EQ(FamilyOf(l.socks.fd[0]), AF_INET6);
    EXPECT_EQ(V6Only(l.socks.fd[0]), 0);
    const int port = peers::PortOf(l.socks.fd[0]);
    EXPECT_EQ(ConnectAndAccept(l.socks, "127.0.0.1", port), AF_INET);
    EXPECT_EQ(ConnectAndAccept(l.socks, "::1", port), AF_INET6);
}

TEST(TcpListenAll, APortTakenForIPv4IsNoHalfListen) {
    // Held on the IPv4 wildcard: the IPv6 socket alone would bind, and must not be kept.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(held, 1), 0);
    const int port = peers::PortOf(held);
    TListenOptions refuse;
    refuse.refuseDualStack = true;
    for (const TListenOptions& options : {TListenOptions(), refuse}) {
        TListened l;
        String err;
        EXPECT_EQ(TcpListen(nullptr, port, l.socks, nullptr, err, options), 0);
        EXPECT_EQ(Str(err), "socket() or bind() error");
        EXPECT_EQ(l.socks.count, 0);
    }
    close(held);
}

TEST(AcceptAny, WaitsTakesTurnsAndTimesOut) {
    TListenOptions refuse;
    refuse.refuseDualStack = true;
    TListened l;
    String err;
    ASSERT_EQ(TcpListen(nullptr, 0, l.socks, nullptr, err, refuse), 2) << Str(err);
    const int port = peers::PortOf(l.socks.fd[0]);
    const bool v6 = peers::HaveIPv6Loopback();

    // Nothing comes: EAGAIN after the wait.
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const int64_t start = MonotonicMs();
    EXPECT_EQ(AcceptAny(l.socks, reinterpret_cast<sockaddr*>(&peer), &len, 1, 100), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(MonotonicMs() - start, 90);

    // Connections waiting on both sockets: neither family waits behind the other.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    int clients[4];
    const char* hosts[4] = {"127.0.0.1", "127.0.0.1", "::1", "::1"};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(PerformConnect(clients[i], hosts[i], port, 2000, err), 1) << Str(err);
    // Both queues hold their connections before the first accept.
    for (int fd : l.socks.fd) ASSERT_EQ(WaitFd(fd, POLLIN, 2000), 1);
    int families[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        len = sizeof(peer);
        const int conn = AcceptAny(l.socks, reinterpret_cast<sockaddr*>(&peer), &len, 1, 2000);
        ASSERT_GE(conn, 0) << strerror(errno);
        families[i] = peer.ss_family;
        close(conn);
    }
    EXPECT_NE(families[0], families[1]);
    for (int fd : clients) close(fd);
}
