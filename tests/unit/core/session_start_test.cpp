// Handing an accepted connection to a session thread, including when no thread can be made.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/agentstatus.h"
#include "core/session_pool.h"
#include "util/platform.h"
#include "support/wait.h"

namespace {

int FailingCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

template <class Pred>
bool WaitFor(Pred pred) {
    return support::WaitUntil(pred, 5000);
}

struct SocketPair {
    int agentEnd = -1, peerEnd = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            agentEnd = fds[0];
            peerEnd = fds[1];
        }
    }
    ~SocketPair() {
        if (peerEnd >= 0) close(peerEnd);
    }
};

}  // namespace

TEST(StartSession, ThreadFailureClosesTheConnectionAndCountsNothing) {
    SocketPair pair;
    ASSERT_GE(pair.agentEnd, 0);
    const int active = AgentStatus.ActiveConnections, opened = AgentStatus.OpenedConnections;
    in_addr peer;
    peer.s_addr = htonl(0x7f000001);
    // A thread that an earlier test in this process left parked would take the connection.
    if (ParkedSessionThreads() > 0) GTEST_SKIP() << "a session thread is parked already";
    EXPECT_EQ(StartSession(pair.agentEnd, peer, FailingCreate), 0);
    // Closed, nothing sent; a connection left open fails the test, it does not hang it.
    timeval tv = {5, 0};
    setsockopt(pair.peerEnd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(read(pair.peerEnd, &c, 1), 0);
    EXPECT_EQ(AgentStatus.ActiveConnections, active);
    EXPECT_EQ(AgentStatus.OpenedConnections, opened);
}

TEST(StartSession, SessionCountsWhileItRunsAndEndsWhenThePeerCloses) {
    SocketPair pair;
    ASSERT_GE(pair.agentEnd, 0);
    ASSERT_EQ(AgentStatus.ActiveConnections, 0);
    const int opened = AgentStatus.OpenedConnections;
    in_addr peer;
    peer.s_addr = htonl(0x7f000001);
    ASSERT_EQ(StartSession(pair.agentEnd, peer), 1);
    static int openedBefore;
    openedBefore = opened;
    EXPECT_TRUE(WaitFor([] { return AgentStatus.OpenedConnections == openedBefore + 1; }));
    EXPECT_EQ(AgentStatus.ActiveConnections, 1);
    close(pair.peerEnd);
    pair.peerEnd = -1;
    EXPECT_TRUE(WaitFor([] { return AgentStatus.ActiveConnections == 0; }));
    EXPECT_EQ(AgentStatus.OpenedConnections, opened + 1);
}

TEST(StartSession, AFinishedSessionThreadServesTheNextConnection) {
    in_addr peer;
    peer.s_addr = htonl(0x7f000001);
    static int openedBefore;
    {
        SocketPair first;
        ASSERT_GE(first.agentEnd, 0);
        openedBefore = AgentStatus.OpenedConnections;
        ASSERT_EQ(StartSession(first.agentEnd, peer), 1);
        ASSERT_TRUE(WaitFor([] { return AgentStatus.OpenedConnections == openedBefore + 1; }));
    }
    ASSERT_TRUE(WaitFor([] { return ParkedSessionThreads() == 1; }));
    EXPECT_EQ(AgentStatus.ActiveConnections, 0);

    // That thread now waits for another session, so the next connection needs no new
    // thread: a failing create must not matter.
    SocketPair pair;
    openedBefore = AgentStatus.OpenedConnections;
    ASSERT_EQ(StartSession(pair.agentEnd, peer, FailingCreate), 1);
    EXPECT_TRUE(WaitFor([] { return AgentStatus.OpenedConnections == openedBefore + 1; }));
    EXPECT_EQ(AgentStatus.ActiveConnections, 1);
    EXPECT_EQ(ParkedSessionThreads(), 0);

    // One thread serves one session at a time: with it busy, a second connection needs a
    // thread of its own, and without one it is closed.
    SocketPair refused;
    EXPECT_EQ(StartSession(refused.agentEnd, peer, FailingCreate), 0);
    char c;
    EXPECT_EQ(read(refused.peerEnd, &c, 1), 0);
    EXPECT_EQ(AgentStatus.ActiveConnections, 1);
    close(pair.peerEnd);
    pair.peerEnd = -1;
    EXPECT_TRUE(WaitFor([] { return ParkedSessionThreads() == 1; }));
    EXPECT_EQ(AgentStatus.ActiveConnections, 0);
}
