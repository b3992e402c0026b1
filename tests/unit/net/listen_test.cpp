// Listening on every address of both families: the dual-stack socket, the pair of an IPv6-only
// and an IPv4 socket where the system refuses it, and accepting on either of them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/iplib.h"
#include "support/peers.h"
#include "support/strings.h"

namespace {

// A failed fcntl returns -1, which has every bit set, so a closed descriptor would read as true;
// pass an open one.
bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// O_NONBLOCK is a status flag of the open file and is read with F_GETFL, whereas close-on-exec
// belongs to the descriptor and needs F_GETFD.
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Asks the kernel for the local address. sockaddr_storage has room for either family, and -1 on
// failure matches neither AF_INET nor AF_INET6.
int FamilyOf(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? sa.ss_family : -1;
}

// Gives 1 for a socket limited to IPv6, 0 for a dual-stack one and -1 when the option cannot be
// read, so a failed query is not mistaken for dual stack.
int V6Only(int fd) {
    int on = -1;
    socklen_t len = sizeof(on);
    return getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len) == 0 ? on : -1;
}

// Closes what the test listened on, whichever way it ends.
struct TListened {
    TListenSockets socks;
    // ASSERT_ macros and GTEST_SKIP return from the test body at once, so closing has to happen in
    // a destructor rather than in the last lines of a test.
    ~TListened() { CloseListenSockets(socks); }
};

// Connects to host:port and has AcceptAny take it. Returns the peer's family, -1 on failure.
int ConnectAndAccept(const TListenSockets& socks, const char* host, int port) {
    String err;
    int client = -1;
    // The kernel completes the handshake from the listen backlog, so the connect can finish before
    // AcceptAny is called and one thread can play both sides.
    if (PerformConnect(client, host, port, 2000, err) != 1) {
        ADD_FAILURE() << host << ": " << Str(err);
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const int conn = AcceptAny(socks, reinterpret_cast<sockaddr*>(&peer), &len, 1, 2000);
    // Closed before the result is looked at, so the failure path below does not leak it. The
    // accepted side keeps its descriptor and peer address.
    close(client);
    if (conn < 0) {
        ADD_FAILURE() << host << ": accept: " << strerror(errno);
        return -1;
    }
    // On Linux an accepted socket does not inherit these flags from the listening one, so they
    // have to be set on each new connection.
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
    // Starts non-empty so that the empty text checked below proves that a successful call clears
    // it.
    String err("stale");
    unsigned addrLen = 0;
    // A null host means all addresses, and port 0 lets the system pick a free port. The result is
    // the number of sockets opened.
    ASSERT_EQ(TcpListen(nullptr, 0, l.socks, &addrLen, err, refuse), 2) << Str(err);
    EXPECT_EQ(Str(err), "");
    ASSERT_EQ(l.socks.count, 2);
    EXPECT_EQ(FamilyOf(l.socks.fd[0]), AF_INET6);
    EXPECT_EQ(V6Only(l.socks.fd[0]), 1);
    EXPECT_EQ(FamilyOf(l.socks.fd[1]), AF_INET);
    // With both families in play the reported length is that of the larger IPv6 address, so a
    // buffer of that size holds a peer from either socket.
    EXPECT_EQ(addrLen, sizeof(sockaddr_in6));
    // Runs over the whole fd array rather than up to count, which relies on the assert above that
    // both sockets are there.
    for (int fd : l.socks.fd) {
        EXPECT_GT(fd, 2);
        EXPECT_TRUE(CloseOnExec(fd));
        // Two threads may both see a connection that only one of them gets.
        EXPECT_TRUE(NonBlocking(fd));
    }
    const int port = peers::PortOf(l.socks.fd[0]);
    ASSERT_GT(port, 0);
    // The system picks a port once, for the first socket; the second must be bound to that same
    // number, or clients of one family would find nothing there.
    EXPECT_EQ(peers::PortOf(l.socks.fd[1]), port);

    // Comes before the skip so that the IPv4 half is still tested on a host without ::1.
    EXPECT_EQ(ConnectAndAccept(l.socks, "127.0.0.1", port), AF_INET);
    if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    EXPECT_EQ(ConnectAndAccept(l.socks, "::1", port), AF_INET6);
    // IPv4 once more after IPv6: serving one socket must not leave the other one unattended.
    EXPECT_EQ(ConnectAndAccept(l.socks, "127.0.0.1", port), AF_INET);
}

TEST(TcpListenAll, DualStackWhereTheSystemAllowsIt) {
    if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    TListened l;
    String err;
    const int count = TcpListen(nullptr, 0, l.socks, nullptr, err);
    ASSERT_GE(count, 1) << Str(err);
    // Two sockets mean that the call fell back to the pair, so the dual-stack checks below do not
    // apply.
    if (count == 2) GTEST_SKIP() << "this system refuses the dual-stack socket";
    EXPECT_EQ(FamilyOf(l.socks.fd[0]), AF_INET6);
    EXPECT_EQ(V6Only(l.socks.fd[0]), 0);
    const int port = peers::PortOf(l.socks.fd[0]);
    // Both clients arrive through the same single socket, yet each must be reported with its own
    // family.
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
    // On Linux a listening socket blocks a second bind to its port even with SO_REUSEADDR, so the
    // conflict does not depend on that option.
    ASSERT_EQ(listen(held, 1), 0);
    const int port = peers::PortOf(held);
    TListenOptions refuse;
    refuse.refuseDualStack = true;
    // The default options meet the conflict at the dual-stack socket, which also covers IPv4. With
    // refuseDualStack the IPv6 socket can bind and the failure comes from the IPv4 one.
    for (const TListenOptions& options : {TListenOptions(), refuse}) {
        TListened l;
        String err;
        EXPECT_EQ(TcpListen(nullptr, port, l.socks, nullptr, err, options), 0);
        EXPECT_EQ(Str(err), "socket() or bind() error: all addresses port " + std::to_string(port) +
                                ": " + strerror(EADDRINUSE));
        // A count of 0 tells the caller that there is nothing to use or close, even if one of the
        // two sockets had been opened on the way.
        EXPECT_EQ(l.socks.count, 0);
    }
    close(held);
}

TEST(AcceptAny, WaitsTakesTurnsAndTimesOut) {
    TListenOptions refuse;
    refuse.refuseDualStack = true;
    TListened l;
    String err;
    // The pair is required here, since taking turns needs two separate accept queues.
    ASSERT_EQ(TcpListen(nullptr, 0, l.socks, nullptr, err, refuse), 2) << Str(err);
    const int port = peers::PortOf(l.socks.fd[0]);
    const bool v6 = peers::HaveIPv6Loopback();

    // Nothing comes: EAGAIN after the wait.
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const int64_t start = MonotonicMs();
    EXPECT_EQ(AcceptAny(l.socks, reinterpret_cast<sockaddr*>(&peer), &len, 1, 100), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Ten milliseconds of slack allow for coarse clocks and timer rounding.
    EXPECT_GE(MonotonicMs() - start, 90);

    // Connections waiting on both sockets: neither family waits behind the other.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    // Two clients per family but just two accepts. If the first accept gives AF_INET, one IPv4
    // connection is still queued, so a scan that restarted at the same socket would give AF_INET
    // again and fail the check below.
    int clients[4];
    const char* hosts[4] = {"127.0.0.1", "127.0.0.1", "::1", "::1"};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(PerformConnect(clients[i], hosts[i], port, 2000, err), 1) << Str(err);
    // Both queues hold their connections before the first accept.
    for (int fd : l.socks.fd) ASSERT_EQ(WaitFd(fd, POLLIN, 2000), 1);
    int families[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        // The length is both input and output: an accept overwrites it with the size of the peer's
        // address, so it is reset to the full buffer before each call.
        len = sizeof(peer);
        const int conn = AcceptAny(l.socks, reinterpret_cast<sockaddr*>(&peer), &len, 1, 2000);
        ASSERT_GE(conn, 0) << strerror(errno);
        // The raw family is enough here, because the IPv6 socket of the pair takes no mapped IPv4
        // clients.
        families[i] = peer.ss_family;
        close(conn);
    }
    EXPECT_NE(families[0], families[1]);
    for (int fd : clients) close(fd);
}

// Sockets an earlier image left open are taken over only when they are what the settings
// would listen on now; otherwise they are left to the caller, which listens anew.
TEST(TcpListenAdopt, TakesOnlyListeningSocketsBoundAsTheSettingsSay) {
    TListened wildcard, one;
    String err;
    // May open one socket or two depending on the system, which is why the wildcard cases below
    // use count instead of a fixed number.
    ASSERT_GT(TcpListen(nullptr, 0, wildcard.socks, nullptr, err), 0) << Str(err);
    ASSERT_EQ(TcpListen("127.0.0.1", 0, one.socks, nullptr, err), 1) << Str(err);
    const int wildPort = peers::PortOf(wildcard.socks.fd[0]);
    const int onePort = peers::PortOf(one.socks.fd[0]);
    // A bound TCP socket that does not listen, a UDP socket on the same port, a pipe.
    const int bound = socket(AF_INET, SOCK_STREAM, 0), udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in loop{};
    loop.sin_family = AF_INET;
    loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&loop), sizeof(loop)), 0);
    const int boundPort = peers::PortOf(bound);
    // Set after the first bind, which needed port 0 to get a free one. TCP and UDP have separate
    // port spaces, so the UDP bind does not clash with the listener.
    loop.sin_port = htons(static_cast<uint16_t>(onePort));
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&loop), sizeof(loop)), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // One call of TcpListenAdopt: the host and port of the settings, the descriptors offered, and
    // how many must be taken, where 0 means that the whole offer is refused.
    struct Case {
        const char* what;
        const char* host;
        int port;
        std::vector<int> fds;
        int taken;
    } cases[] = {
        {"the wildcard, as opened", nullptr, wildPort,
         std::vector<int>(wildcard.socks.fd, wildcard.socks.fd + wildcard.socks.count),
         wildcard.socks.count},
        {"one address, as opened", "127.0.0.1", onePort, {one.socks.fd[0]}, 1},
        {"another port", "127.0.0.1", onePort + 1, {one.socks.fd[0]}, 0},
        {"another address", "127.0.0.2", onePort, {one.socks.fd[0]}, 0},
        {"the wildcard asked for one address", "127.0.0.1", wildPort,
         std::vector<int>(wildcard.socks.fd, wildcard.socks.fd + wildcard.socks.count), 0},
        {"one address asked for the wildcard", nullptr, onePort, {one.socks.fd[0]}, 0},
        {"bound, not listening", "127.0.0.1", boundPort, {bound}, 0},
        {"a datagram socket", "127.0.0.1", onePort, {udp}, 0},
        {"a pipe", "127.0.0.1", onePort, {pipeFds[0]}, 0},
        {"a standard stream", "127.0.0.1", onePort, {0}, 0},
        {"one socket twice", "127.0.0.1", onePort, {one.socks.fd[0], one.socks.fd[0]}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Open across exec, as a restart leaves them.
        for (int fd : c.fds)
            if (fd > 2) fcntl(fd, F_SETFD, 0);
        // Not a TListened: the descriptors stay owned by the test, and closing them here would
        // take them away from later cases.
        TListenSockets out;
        unsigned addrLen = 0;
        EXPECT_EQ(TcpListenAdopt(c.host, c.port, c.fds.data(), static_cast<int>(c.fds.size()), out,
                                 &addrLen),
                  c.taken);
        // It is all or nothing: a listening socket offered twice gives 0, not 1.
        EXPECT_EQ(out.count, c.taken);
        for (int i = 0; i < out.count; i++) {
            EXPECT_EQ(out.fd[i], c.fds[static_cast<size_t>(i)]);
            // The flag was cleared just above, so finding it set shows that adoption restored it.
            EXPECT_TRUE(CloseOnExec(out.fd[i]));
        }
        if (c.taken) {
            EXPECT_GT(addrLen, 0u);
        }
        // Refused descriptors are put back to close-on-exec as well, so each case leaves the
        // shared ones as it found them.
        for (int fd : c.fds)
            if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    close(bound);
    close(udp);
    close(pipeFds[0]);
    close(pipeFds[1]);
}
