// Idle session threads accepting for themselves on the two listening sockets of a system that
// refuses the dual-stack one: both families are served, and retiring the threads frees both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "config/agentstatus.h"
#include "core/session_pool.h"
#include "net/iplib.h"
#include "support/peers.h"
#include "support/wait.h"
#include "util/platform.h"

namespace {

template <class Pred>
bool WaitFor(Pred pred) {
    return support::WaitUntil(pred, 5000);
}

}  // namespace

TEST(AcceptingThreads, ServeBothSocketsOfAPairAndLeaveThemWhenRetired) {
    TListenOptions refuse;
    refuse.refuseDualStack = true;
    TListenSockets socks;
    String err;
    ASSERT_EQ(TcpListen(nullptr, 0, socks, nullptr, err, refuse), 2);
    const int port = peers::PortOf(socks.fd[0]);
    std::vector<const char*> hosts{"127.0.0.1"};
    if (peers::HaveIPv6Loopback()) hosts.insert(hosts.begin(), "::1");

    ASSERT_GE(SessionWakeFd(), 0);
    const int threads = static_cast<int>(hosts.size()) + 1;
    AddAcceptingThreads(threads);
    ASSERT_TRUE(WaitFor([&] { return ParkedSessionThreads() == threads; }));
    ASSERT_EQ(LetSessionThreadsAccept(socks, 16), threads);

    // Each connection, on whichever socket it comes, is taken by a thread and served.
    std::vector<int> clients;
    for (const char* host : hosts) {
        const int opened = AgentStatus.OpenedConnections;
        int client = -1;
        ASSERT_EQ(PerformConnect(client, host, port, 2000, err), 1) << host;
        clients.push_back(client);
        EXPECT_TRUE(WaitFor([&] { return AgentStatus.OpenedConnections == opened + 1; })) << host;
    }
    EXPECT_EQ(AgentStatus.ActiveConnections, static_cast<int>(hosts.size()));
    EXPECT_EQ(AcceptingThreads(), 1);

    // The one still waiting on both sockets leaves them before they close.
    RetireAcceptingThreads(socks);
    EXPECT_EQ(AcceptingThreads(), 0);
    for (int fd : clients) close(fd);
    EXPECT_TRUE(WaitFor([] { return AgentStatus.ActiveConnections == 0; }));
    CloseListenSockets(socks);
}
