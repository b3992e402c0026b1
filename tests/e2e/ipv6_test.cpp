// The agent over IPv6: what the "host" setting makes it listen on, the peers it shows in its
// log, and the connection filter and management list judging IPv6 and IPv4 peers through a
// dual-stack socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/private_hosts.h"
#include "protocol/client.h"
#include "support/peers.h"

using namespace e2e;

namespace {

class Ipv6Test : public AgentTestBase {
protected:
    void SetUp() override {
        if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    }

    // The client's result of one GetInfo through host.
    int AskFrom(const char* host, String& reply) {
        agent().SetQueryHost(host);
        return agent().Query("GetInfo", {}, reply);
    }
    int AskFrom(const char* host) {
        String reply;
        return AskFrom(host, reply);
    }
    // Ends the agent and its console, so that the next one's "Listening..." is its own.
    void Stop() {
        agent_.reset();
        unlink(dir_.File("console.out").c_str());
    }
    std::string FailedCount() {
        String reply;
        agent().SetQueryHost("::1");
        if (agent().Query("GetInfo", {}, reply) != ZQ_OK) return "?";
        return ValueOf(reply, "FailedConnections");
    }
    // zib-query's exit code for GetInfo to host, run with hosts as its hosts file.
    int QueryToolCode(const PrivateHosts& hosts, const char* host) {
        RunResult r =
            e2e::Run(hosts.Command({ZIB_QUERY_BINARY, "-H", host, "-p",
                                    std::to_string(agent().Port()), "-t", "5", "GetInfo"}),
                     20000, {{"ZIB_PASSWORD", kPassword}});
        EXPECT_EQ(r.exited, 1) << host;
        if (r.code == 0) {
            EXPECT_NE(r.out.find("200"), std::string::npos) << host << ": " << r.out;
        }
        return r.code;
    }
};

// Names of known addresses for an agent's or the client's resolver, listed in the order that
// RFC 6724's sorting gives them too (::1 before any IPv4 address).
const char* const kHostsLines =
    "::1 zib-v6.test\n127.0.0.1 zib-v4.test\n::1 zib-both.test\n127.0.0.1 zib-both.test\n";

// Which client addresses reach an agent, by its "host" setting.
TEST_F(Ipv6Test, HostSettingDecidesTheFamilies) {
    struct Case {
        const char* host;
        int viaV4;  // ZQ_ result of a client on 127.0.0.1
        int viaV6;  // ... on ::1
    } cases[] = {
        {"::1", ZQ_REFUSED, ZQ_OK},
        {"[::1]", ZQ_REFUSED, ZQ_OK},
        {"127.0.0.1", ZQ_OK, ZQ_REFUSED},
        // Empty: every address of both families, through one dual-stack socket.
        {"", ZQ_OK, ZQ_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("host=") + c.host);
        config_.Set("host", c.host);
        Start();
        EXPECT_EQ(AskFrom("127.0.0.1"), c.viaV4);
        EXPECT_EQ(AskFrom("::1"), c.viaV6);
        EXPECT_EQ(AskFrom("[::1]"), c.viaV6);
        Stop();
    }
}

// A host name: the agent listens on the first of its addresses that binds, in the resolver's
// order.
TEST_F(Ipv6Test, HostNameListensOnItsFirstAddress) {
    PrivateHosts hosts(dir_, kHostsLines);
    std::string why;
    if (!hosts.Available(why)) GTEST_SKIP() << why;
    struct Case {
        const char* host;
        int viaV4, viaV6;  // ZQ_ results of a client on 127.0.0.1 and on ::1
    } cases[] = {
        {"zib-v6.test", ZQ_REFUSED, ZQ_OK},
        {"zib-v4.test", ZQ_OK, ZQ_REFUSED},
        {"zib-both.test", ZQ_REFUSED, ZQ_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("host=") + c.host);
        config_.Set("host", c.host);
        agent_.reset(hosts.StartAgent(dir_, config_));
        ASSERT_TRUE(agent().WaitListening()) << agent().Output() << agent().ErrorOutput();
        EXPECT_EQ(AskFrom("127.0.0.1"), c.viaV4);
        EXPECT_EQ(AskFrom("::1"), c.viaV6);
        Stop();
    }
}

// zib-query -H with a name: every address is tried in the resolver's order, so a name of
// both families reaches an agent on either; a name of one family only that family.
TEST_F(Ipv6Test, QueryToolTriesEveryAddressOfAName) {
    PrivateHosts hosts(dir_, kHostsLines);
    std::string why;
    if (!hosts.Available(why)) GTEST_SKIP() << why;
    struct Case {
        const char* agentHost;
        const char* name;
        int code;  // exit code of zib-query
    } cases[] = {
        {"127.0.0.1", "zib-both.test", 0},  // ::1 refused first, then 127.0.0.1
        {"127.0.0.1", "zib-v4.test", 0},   {"127.0.0.1", "zib-v6.test", 3},
        {"::1", "zib-both.test", 0},       {"::1", "zib-v6.test", 0},
        {"::1", "zib-v4.test", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("agent on ") + c.agentHost + ", -H " + c.name);
        config_.Set("host", c.agentHost);
        Start();
        EXPECT_EQ(QueryToolCode(hosts, c.name), c.code);
        Stop();
    }
}

// zib-query -H: IPv6 addresses bare and in brackets; IPv4 refused by an agent on ::1.
TEST_F(Ipv6Test, QueryToolTakesIPv6Hosts) {
    config_.Set("host", "::1");
    Start();
    struct Case {
        const char* host;
        int code;  // exit code of zib-query
    } cases[] = {{"::1", 0}, {"[::1]", 0}, {"0::1", 0}, {"127.0.0.1", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        RunResult r = e2e::Run({ZIB_QUERY_BINARY, "-H", c.host, "-p",
                                std::to_string(agent().Port()), "-t", "5", "GetInfo"},
                               20000, {{"ZIB_PASSWORD", kPassword}});
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (c.code == 0) {
            EXPECT_NE(r.out.find("200"), std::string::npos) << r.out;
        }
    }
}

// Log lines and debug traces name an IPv6 peer by its canonical text, and an IPv4 peer of the
// dual-stack socket by its dotted address, not by the mapped form the socket reports.
TEST_F(Ipv6Test, LogShowsPeersInCanonicalForm) {
    config_.Set("host", "");
    Start({"-i", "-vd"});
    String reply;
    ASSERT_EQ(AskFrom("0:0:0:0:0:0:0:1", reply), ZQ_OK);
    EXPECT_EQ(Lines(reply)[0], "200");
    ASSERT_EQ(AskFrom("127.0.0.1"), ZQ_OK);
    EXPECT_TRUE(agent().WaitForOutput("\t ::1\t TCP connection accepted\n"));
    EXPECT_TRUE(agent().WaitForOutput("\t ::1\t <-- Correct PX request received\n"));
    EXPECT_TRUE(agent().WaitForOutput("\t 127.0.0.1\t TCP connection accepted\n"));
    // The envelope's traces too.
    EXPECT_TRUE(agent().WaitForOutput("\t ::1\t <-- Pswd size: "));
    EXPECT_TRUE(agent().WaitForOutput("\t 127.0.0.1\t <-- Pswd size: "));
    EXPECT_EQ(agent().Output().find("ffff"), std::string::npos);
}

// The connection filter on one dual-stack agent: which of the two loopback peers it lets in,
// with the rejected peer's line in the log and the rejection counted in the status.
TEST_F(Ipv6Test, ConnectionFilterJudgesBothFamilies) {
    struct Case {
        const char* filterList;  // items separated by %0D%0A, as the settings file holds them
        const char* marks;
        int v4, v6;  // admitted
    } cases[] = {
        {"::1", "1", 0, 1},
        {"0:0::1", "1", 0, 1},
        {"::/127", "1", 0, 1},
        {"::1-::5", "1", 0, 1},
        {"::1", "0", 0, 0},
        // The IPv4 item keeps its meaning for the mapped peer of the dual-stack socket.
        {"127.0.0.1", "1", 1, 0},
        {"::ffff:127.0.0.0/104", "1", 1, 0},
        {"127.0.0.1%0D%0A::1", "11", 1, 1},
        {"127.0.0.1%0D%0A::1", "10", 1, 0},
        {"::2%0D%0A127.0.0.2", "11", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filterList) + " marks " + c.marks);
        config_.Set("host", "").Set("filteractive", "1").Set("filterlist", c.filterList);
        config_.Set("filtermarks", c.marks);
        Start();
        EXPECT_EQ(AskFrom("127.0.0.1") == ZQ_OK, c.v4 == 1);
        EXPECT_EQ(AskFrom("::1") == ZQ_OK, c.v6 == 1);
        if (!c.v4) {
            EXPECT_TRUE(agent().WaitForOutput("\t 127.0.0.1\t TCP connection rejected\n"));
        }
        if (!c.v6) {
            EXPECT_TRUE(agent().WaitForOutput("\t ::1\t TCP connection rejected\n"));
        }
        if (c.v6 && !c.v4) {
            EXPECT_EQ(FailedCount(), "1");
        }
        if (c.v4 && !c.v6) {
            String reply;
            ASSERT_EQ(AskFrom("127.0.0.1", reply), ZQ_OK);
            EXPECT_EQ(ValueOf(reply, "FailedConnections"), "1");
        }
        Stop();
    }
}

// The management list on one dual-stack agent, for a peer over IPv4 and one over IPv6.
TEST_F(Ipv6Test, ManagementListJudgesBothFamilies) {
    struct Case {
        const char* manageAddr;
        int v4, v6;  // management allowed
    } cases[] = {
        {"127.0.0.1", 1, 0},
        {"127.0.0.1-127.0.0.9", 1, 0},
        {"::1", 0, 1},
        {"::1, 127.0.0.1", 1, 1},
        {"127.0.0.1 ::1", 1, 1},
        {"::/64", 0, 1},
        {"::ffff:127.0.0.1", 1, 0},
        {"::ffff:127.0.0.0/120", 1, 0},
        {"::ff-::1, 10.0.0.1", 0, 1},
        // IPv6 items admit IPv4 peers only when written in the mapped form.
        {"::/0", 0, 1},
        {"fe80::1, 2001:db8::/32", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manageAddr);
        config_.Set("host", "").Set("allowmanage", "1").Set("manageaddr", c.manageAddr);
        Start();
        for (const char* host : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(host);
            const int allowed = std::string(host) == "::1" ? c.v6 : c.v4;
            agent().SetQueryHost(host);
            String reply;
            ASSERT_EQ(agent().Query("GetSettings", {}, reply), ZQ_OK);
            EXPECT_EQ(Lines(reply)[0], allowed ? "200" : "600");
        }
        Stop();
    }
}

}  // namespace
