// Sockets against real peers on 127.0.0.1: listening, connecting, TCP and UDP exchanges
// and the synchronous socket.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/strings.h"
#include "net/iplib.h"
#include "support/peers.h"
#include "util/platform.h"

namespace {

const char* kHost = "127.0.0.1";

// Copied into a string at once, since a later strerror call may overwrite the buffer it returns.
std::string SysText(int e) { return std::string(strerror(e)); }

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Answers one chunk with "re:" and the chunk.
void Answer(int fd) { peers::SendText(fd, "re:" + peers::RecvSome(fd)); }

// Keeps the connection open without a word until the client goes away.
void Silent(int fd) { peers::PeerClosed(fd, 5000); }

// Returning from the handler ends the connection, so the client reads end of stream without having
// received a byte.
void CloseAtOnce(int) {}

TEST(TcpListen, ListensAcceptsAndReportsAddressLength) {
    // Non-empty at the start, so the empty text below shows that success clears it.
    String err("stale");
    unsigned addrLen = 0;
    TListenSockets socks;
    ASSERT_EQ(TcpListen(kHost, 0, socks, &addrLen, err), 1);
    const int fd = socks.fd[0];
    ASSERT_GT(fd, 2);
    EXPECT_EQ(Str(err), "");
    EXPECT_EQ(addrLen, sizeof(sockaddr_in));
    EXPECT_TRUE(CloseOnExec(fd));
    const int port = peers::PortOf(fd);
    ASSERT_GT(port, 0);

    // The connection waits in the backlog until the accept below, so no second thread is needed.
    EXPECT_EQ(TCPConnect(kHost, port, 1000, err), 1) << Str(err);
    sockaddr_in peer{};
    // Uses the length reported by TcpListen as the buffer size for accept, which is how a caller
    // that does not know the family would use it.
    socklen_t len = addrLen;
    int c = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_GE(c, 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The EXPECT above does not stop the test, so c may still be -1 here.
    if (c >= 0) close(c);
    close(fd);
}

TEST(TcpListen, Failures) {
    // A port held by another listening socket.
    peers::HeldPort held(SOCK_STREAM);
    ASSERT_EQ(listen(held.fd(), 1), 0);
    String err;
    TListenSockets socks;
    // The failure names the address, the port and the system's reason.
    const std::string service = std::to_string(held.port());
    // Built from strerror rather than a literal, because the wording of the reason depends on the
    // system.
    const std::string inUse = std::string("socket() or bind() error: ") + kHost + " port " +
                              service + ": " + strerror(EADDRINUSE);
    EXPECT_EQ(TcpListen(kHost, held.port(), socks, nullptr, err), 0);
    EXPECT_EQ(Str(err), inUse);
    EXPECT_EQ(socks.count, 0);

    // The service form with the same port.
    EXPECT_EQ(TcpListen(kHost, service.c_str(), socks, nullptr, err), 0);
    EXPECT_EQ(Str(err), inUse);

    // A host that does not resolve: the resolver's own text.
    EXPECT_EQ(TcpListen("no-such-host.invalid", 0, socks, nullptr, err), 0);
    // The resolver's wording varies between systems; the test asks for some text, and below that
    // it lacks the prefix of bind errors.
    EXPECT_GT(err.Length(), 0);
    EXPECT_EQ(Str(err).find("socket() or bind() error"), std::string::npos);
}

TEST(PerformConnect, ConnectsAndHandsOverTheSocket) {
    peers::TcpPeer server(Silent);
    // Time-out 0 covers the blocking connect, 1000 the one with a limit; both must hand over a
    // connected socket.
    for (int timeoutMs : {0, 1000}) {
        String err("stale");
        // Neither a descriptor nor the -1 used for failure, so the check below shows that the call
        // wrote the variable.
        int sock = -7;
        EXPECT_EQ(PerformConnect(sock, kHost, server.port(), timeoutMs, err), 1);
        EXPECT_EQ(Str(err), "");
        ASSERT_GT(sock, 2);
        EXPECT_TRUE(CloseOnExec(sock));
        // Non-blocking only when a time-out was given.
        EXPECT_EQ((fcntl(sock, F_GETFL) & O_NONBLOCK) != 0, timeoutMs != 0);
        close(sock);
    }
}

TEST(PerformConnect, RefusedAndUnresolved) {
    peers::HeldPort closed(SOCK_STREAM);  // bound, not listening: connects are refused
    for (int timeoutMs : {0, 1000}) {
        String err;
        // Starts as 0, which is a valid descriptor: if a failed call left it untouched, a caller
        // closing it would close standard input.
        int sock = 0;
        // The connect step failing gives -6 and puts the system's reason in err; a name that does
        // not resolve gives -2 with a fixed text.
        EXPECT_EQ(PerformConnect(sock, kHost, closed.port(), timeoutMs, err), -6);
        EXPECT_EQ(Str(err), SysText(ECONNREFUSED));
        EXPECT_EQ(sock, -1);
        EXPECT_EQ(TCPConnect(kHost, closed.port(), timeoutMs, err), -6);
        EXPECT_EQ(Str(err), SysText(ECONNREFUSED));
    }
    String err;
    int sock = 0;
    EXPECT_EQ(PerformConnect(sock, "no-such-host.invalid", 80, 1000, err), -2);
    EXPECT_EQ(Str(err), "Cannot resolve server name to IP address");
    EXPECT_EQ(sock, -1);
    // Above the 16-bit limit of 65535. Cut to 16 bits it would become 4464, so the call has to
    // fail rather than try that other port.
    EXPECT_EQ(PerformConnect(sock, kHost, 70000, 1000, err), -6);
    EXPECT_EQ(sock, -1);
}

TEST(PerformConnect, TimesOutWhenTheHandshakeIsNotAnswered) {
    // A listener with a full accept queue lets further handshakes go unanswered.
    int lfd = peers::BoundSocket(SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    // Even with a backlog of 0 Linux still queues a connection, so the first connects may succeed.
    ASSERT_EQ(listen(lfd, 0), 0);
    const int port = peers::PortOf(lfd);
    std::vector<int> open;
    // Starts as success so that the loop runs. It ends at the first connect that fails, or after
    // eight attempts.
    int result = 1;
    String err;
    for (int i = 0; i < 8 && result == 1; i++) {
        int sock = -1;
        result = PerformConnect(sock, kHost, port, 200, err);
        // Kept open so that the accept queue stays full for the following attempts.
        if (sock >= 0) open.push_back(sock);
    }
    // A time-out is 0, distinct from the negative codes for a refused connect or an unresolved
    // name.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Str(err), "Timeout");
    for (int s : open) close(s);
    close(lfd);
}

TEST(SendReceiveTCPPacket, Exchanges) {
    peers::TcpPeer server(Answer);
    char reply[64];
    String err("stale");
    char ping[] = "ping";

    memset(reply, 0, sizeof(reply));
    // The answer is the 3 bytes of "re:" plus the 4 sent, so 7. Nothing ends the received bytes
    // with a zero, hence the explicit length in the comparison below.
    EXPECT_EQ(SendReceiveTCPPacket(kHost, server.port(), 2000, ping, reply, 4, sizeof(reply), err),
              7);
    EXPECT_EQ(std::string(reply, 7), "re:ping");
    EXPECT_EQ(Str(err), "");

    // One receive of at most recvSize bytes.
    memset(reply, 0, sizeof(reply));
    // Of the 7 bytes on the way the call takes the first 3. The zeroed buffer ends the text, so it
    // can be read as a C string.
    EXPECT_EQ(SendReceiveTCPPacket(kHost, server.port(), 2000, ping, reply, 4, 3, err), 3);
    EXPECT_EQ(std::string(reply), "re:");

    // Nothing to receive: 1 once sent.
    EXPECT_EQ(SendReceiveTCPPacket(kHost, server.port(), 2000, ping, reply, 4, 0, err), 1);
    EXPECT_EQ(Str(err), "");
}

TEST(SendReceiveTCPPacket, SendsLargeDataWhole) {
    // 4 MiB is far more than a single send is likely to take, so the call has to keep sending
    // until all of it is out.
    const size_t total = 4 * 1024 * 1024;
    peers::TcpPeer server(
        [&](int fd) { peers::SendText(fd, std::to_string(peers::RecvCount(fd, total))); });
    std::vector<char> data(total, 'z');
    char reply[32] = {0};
    String err;
    // The peer replies with the number of bytes it counted, in decimal. A complete send therefore
    // reads back as "4194304", and a send cut short would show a smaller number or no reply.
    int n = SendReceiveTCPPacket(kHost, server.port(), 5000, data.data(), reply,
                                 static_cast<int>(total), sizeof(reply) - 1, err);
    ASSERT_GT(n, 0) << Str(err);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), std::to_string(total));
}

TEST(SendReceiveTCPPacket, PeerClosesOrStaysSilent) {
    char reply[64];
    String err("stale");
    {
        peers::TcpPeer server(CloseAtOnce);
        // No data and size 0: nothing is sent and the call goes on to receive. A closed peer gives
        // 0 with an empty err.
        EXPECT_EQ(
            SendReceiveTCPPacket(kHost, server.port(), 2000, nullptr, reply, 0, sizeof(reply), err),
            0);
        EXPECT_EQ(Str(err), "");
    }
    {
        peers::TcpPeer server(Silent);
        char ping[] = "ping";
        EXPECT_EQ(
            SendReceiveTCPPacket(kHost, server.port(), 200, ping, reply, 4, sizeof(reply), err), 0);
        // The result is 0 here as well as for a closed peer, so err is what tells a time-out from
        // the end of the stream.
        EXPECT_EQ(Str(err), "Timeout");
    }
    peers::HeldPort closed(SOCK_STREAM);
    EXPECT_EQ(
        SendReceiveTCPPacket(kHost, closed.port(), 1000, nullptr, reply, 0, sizeof(reply), err),
        -6);
    EXPECT_EQ(Str(err), SysText(ECONNREFUSED));
    EXPECT_EQ(SendReceiveTCPPacket("no-such-host.invalid", 80, 1000, nullptr, reply, 0, 8, err),
              -2);
}

TEST(SendReceiveUDPPacket, Exchanges) {
    peers::UdpEcho echo;
    char reply[64];
    char ping[] = "ping";
    String err("stale");

    memset(reply, 0, sizeof(reply));
    EXPECT_EQ(SendReceiveUDPPacket(kHost, echo.port(), 2, ping, reply, 4, sizeof(reply), err), 7);
    EXPECT_EQ(std::string(reply, 7), "re:ping");
    EXPECT_EQ(Str(err), "");

    // A datagram longer than the receive size is cut.
    memset(reply, 0, sizeof(reply));
    // UDP keeps message boundaries: "re:ping" is cut to "re:pi" and the last two bytes are
    // dropped, not left for a later receive.
    EXPECT_EQ(SendReceiveUDPPacket(kHost, echo.port(), 2, ping, reply, 4, 5, err), 5);
    EXPECT_EQ(std::string(reply), "re:pi");

    // Nothing to receive: the number of bytes sent.
    EXPECT_EQ(SendReceiveUDPPacket(kHost, echo.port(), 2, ping, nullptr, 4, 0, err), 4);
    EXPECT_EQ(Str(err), "");
}

TEST(SendReceiveUDPPacket, NoAnswerAndUnresolved) {
    // The port is bound but nobody answers. On an unbound port the system could reply that it is
    // unreachable, which would end the wait with an error instead of the time-out.
    peers::HeldPort silent(SOCK_DGRAM);
    char reply[64];
    char ping[] = "ping";
    String err;
    EXPECT_EQ(SendReceiveUDPPacket(kHost, silent.port(), 1, ping, reply, 4, sizeof(reply), err), 0);
    EXPECT_EQ(Str(err), "Timeout");
    // The datagram did go out.
    char got[16];
    // MSG_DONTWAIT makes a missing datagram fail the check instead of hanging the test.
    EXPECT_EQ(recv(silent.fd(), got, sizeof(got), MSG_DONTWAIT), 4);

    EXPECT_EQ(SendReceiveUDPPacket("no-such-host.invalid", 9, 1, ping, reply, 4, 8, err), -2);
    EXPECT_EQ(Str(err), "Cannot resolve server name to IP address");
}

TEST(TSyncSocket, TcpSession) {
    // Written by the peer's handler while the test polls it, hence atomic. Declared before the
    // server, so it outlives the handler that refers to it.
    std::atomic<bool> sawClose{false};
    peers::TcpPeer server([&](int fd) {
        Answer(fd);
        sawClose = peers::PeerClosed(fd, 3000);
    });
    {
        // In these tests 1 gives a TCP socket and 2 a UDP one.
        TSyncSocket s(1);
        EXPECT_EQ(s.Connected(), 0);
        ASSERT_EQ(s.Connect(kHost, server.port(), 0), 1) << Str(s.lastError);
        EXPECT_EQ(s.Connected(), 1);
        EXPECT_EQ(s.SendString(String("hello"), 0), 5);
        // An empty send reports 0 bytes and is not an error; the exact answer read below shows
        // that no stray byte reached the peer.
        EXPECT_EQ(s.SendBuf("x", 0, 0), 0);
        String got;
        EXPECT_EQ(s.ReadString(got, 2000), 8);
        EXPECT_EQ(Str(got), "re:hello");
        EXPECT_EQ(Str(s.lastError), "");
    }  // destroyed: the descriptor must be closed
    // Up to 400 waits of 10 ms, about 4 seconds, which outlasts the 3 seconds the handler waits
    // for the close.
    for (int i = 0; i < 400 && !sawClose; i++) PlatformSleepMs(10);
    EXPECT_TRUE(sawClose);
}

TEST(TSyncSocket, TcpReadSeesPeerClose) {
    peers::TcpPeer server(CloseAtOnce);
    TSyncSocket s(1);
    ASSERT_EQ(s.Connect(kHost, server.port(), 1000), 1) << Str(s.lastError);
    // Old content must be replaced by an empty string even when nothing arrives, so a caller
    // cannot take it for new data.
    String got("old");
    EXPECT_EQ(s.ReadString(got, 2000), 0);
    EXPECT_EQ(Str(got), "");
    // The empty error marks an orderly close by the peer; a time-out gives the same result of 0
    // but sets the text.
    EXPECT_EQ(Str(s.lastError), "");
}

TEST(TSyncSocket, TcpReadTimeoutAndDisconnect) {
    peers::TcpPeer server(Silent);
    TSyncSocket s(1);
    ASSERT_EQ(s.Connect(kHost, server.port(), 1000), 1) << Str(s.lastError);
    String got("old");
    EXPECT_EQ(s.ReadString(got, 100), 0);
    EXPECT_EQ(Str(s.lastError), "Timeout");
    EXPECT_EQ(Str(got), "");
    s.Disconnect();
    EXPECT_EQ(s.sock, -1);
    EXPECT_EQ(s.Connected(), 0);
    // Sending without a connection gives -4, while the read below gives 0 and "Timeout", the same
    // as a quiet peer. Connected() is what tells the two apart.
    EXPECT_EQ(s.SendString(String("x"), 0), -4);
    EXPECT_EQ(s.ReadString(got, 10), 0);
    EXPECT_EQ(Str(s.lastError), "Timeout");
}

TEST(TSyncSocket, UdpSession) {
    peers::UdpEcho echo;
    TSyncSocket s(2);
    // Connecting a UDP socket fixes the peer address without exchanging a packet, so success does
    // not mean that anyone is listening.
    ASSERT_EQ(s.Connect(kHost, echo.port(), 0), 1) << Str(s.lastError);
    EXPECT_EQ(s.SendString(String("dgram"), 0), 5);
    String got;
    EXPECT_EQ(s.ReadString(got, 2000), 8);
    EXPECT_EQ(Str(got), "re:dgram");
}

TEST(TSyncSocket, ConnectFailures) {
    peers::HeldPort closed(SOCK_STREAM);
    TSyncSocket tcp(1);
    EXPECT_EQ(tcp.Connect(kHost, closed.port(), 0), -6);
    EXPECT_EQ(Str(tcp.lastError), SysText(ECONNREFUSED));
    // A failed connect leaves no descriptor behind, so the object is in the same state as after
    // Disconnect.
    EXPECT_EQ(tcp.sock, -1);

    TSyncSocket udp(2);
    EXPECT_EQ(udp.Connect("no-such-host.invalid", 514, 0), -2);
    EXPECT_EQ(Str(udp.lastError), "Cannot resolve server name to IP address");
    EXPECT_EQ(udp.sock, -1);
}

}  // namespace

namespace {

// Two connected stream sockets. The sending end is non-blocking, so a full buffer shows up in
// SendAll as a wait, while the other end stays blocking for the reader thread.
struct NonBlockingPair {
    int mine = -1, theirs = -1;
    NonBlockingPair() {
        int sv[2];
        // A constructor cannot use ASSERT_, so on failure both ends stay -1 and each test checks
        // mine before going on.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        mine = sv[0];
        theirs = sv[1];
        fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    }
    ~NonBlockingPair() {
        if (mine >= 0) close(mine);
        if (theirs >= 0) close(theirs);
    }
};

// More than any socket buffer holds, so the sender has to wait for the reader.
const std::string kBig(4 << 20, 'z');

TEST(SendAll, WholeDataToAReaderThatTakesItSlowly) {
    NonBlockingPair p;
    ASSERT_GE(p.mine, 0);
    std::string got;
    // The thread alone touches the string until join, so the test may read it afterwards without a
    // lock.
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < kBig.size()) {
            ssize_t n = recv(p.theirs, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            // A read that fills the 65536-byte buffer keeps the total a multiple of 4 and so
            // brings a pause, which lets the sender's buffer fill up again.
            if (got.size() % 4 == 0) PlatformSleepUs(100);
        }
    });
    EXPECT_EQ(SendAll(p.mine, kBig.data(), static_cast<int>(kBig.size()), 5000), 1);
    // The reader ends at the end of what was sent, also when the send failed midway.
    shutdown(p.mine, SHUT_WR);
    reader.join();
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 4 MiB; the size
    // is enough to see where it stopped.
    EXPECT_TRUE(got == kBig) << got.size() << " bytes arrived";
}

TEST(SendAll, PeerThatTakesNothingOrHasGone) {
    {
        NonBlockingPair p;
        ASSERT_GE(p.mine, 0);
        // The start of the data fits into the socket buffer, then no room appears for 100 ms. The
        // 0 therefore does not mean that nothing was sent.
        EXPECT_EQ(SendAll(p.mine, kBig.data(), static_cast<int>(kBig.size()), 100), 0)
            << "a peer that reads nothing is given up";
    }
    {
        NonBlockingPair p;
        ASSERT_GE(p.mine, 0);
        close(p.theirs);
        // Keeps the destructor from closing the number again, which by then could belong to
        // another descriptor.
        p.theirs = -1;
        // Cleared first so that the value checked below comes from this send and not from an
        // earlier call.
        errno = 0;
        EXPECT_EQ(SendAll(p.mine, "abc", 3, 1000), -1);  // and no SIGPIPE ends the test
        EXPECT_EQ(errno, EPIPE);
    }
    errno = 0;
    EXPECT_EQ(SendAll(-1, "abc", 3, 1000), -1);
    EXPECT_EQ(errno, EBADF);
    // An empty send succeeds even on a bad descriptor, so a result of 1 says nothing about the
    // connection in that case.
    EXPECT_EQ(SendAll(-1, "", 0, 1000), 1) << "nothing to send";
}

}  // namespace
