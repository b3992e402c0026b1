// Name lookups of the network tests against a name server of the test's own: a UDP socket on
// a loopback address that reads every query and answers none, or answers only seconds later.
// The agent runs in a mount namespace of its own (util-linux unshare, as root) with a
// resolv.conf naming that server mounted over /etc/resolv.conf; where that cannot be done the
// tests skip and say why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "support/wait.h"

using namespace e2e;

namespace {

using Lines_t = std::vector<std::string>;

using support::NowMs;

// How long the resolver itself waits for the server: far above every time-out the requests
// give, so a lookup that is not cut short by the agent shows plainly.
const int kResolverWaitS = 30;

// A name server on address:53 (one of 127.0.53.0/24, one per test, as tests run side by
// side). It answers nothing, or (answerAfterMs >= 0) answers every query that long after it
// came: an A query with 127.0.0.1, any other with no record.
class NameServer {
public:
    NameServer(const char* address, int answerAfterMs) : address_(address), delay_(answerAfterMs) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        sa.sin_addr.s_addr = inet_addr(address_.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            why_ = "cannot bind a name server on " + address_ + ":53: " + strerror(errno);
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~NameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool Ok(std::string& why) const {
        why = why_;
        return fd_ >= 0;
    }
    int Queries() const { return queries_; }
    int Answers() const { return answers_; }

    const std::string& Address() const { return address_; }

private:
    struct Pending {
        int64_t due;
        std::string reply;
        sockaddr_storage to;
        socklen_t toLen;
    };

    void Serve() {
        std::vector<Pending> pending;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[1500];
                Pending q{};
                q.toLen = sizeof q.to;
                ssize_t n =
                    recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.to), &q.toLen);
                if (n > 12) {
                    queries_++;
                    q.reply = Reply(std::string(buf, static_cast<size_t>(n)));
                    q.due = NowMs() + delay_;
                    if (delay_ >= 0 && !q.reply.empty()) pending.push_back(q);
                }
            }
            const int64_t now = NowMs();
            for (size_t i = 0; i < pending.size();) {
                if (pending[i].due > now) {
                    i++;
                    continue;
                }
                sendto(fd_, pending[i].reply.data(), pending[i].reply.size(), 0,
                       reinterpret_cast<sockaddr*>(&pending[i].to), pending[i].toLen);
                answers_++;
                pending.erase(pending.begin() + static_cast<long>(i));
            }
        }
    }

    // The answer to one query: its header and question, and for type A one record.
    static std::string Reply(const std::string& q) {
        size_t i = 12;
        while (i < q.size() && q[i] != 0) i += 1 + static_cast<unsigned char>(q[i]);
        if (i + 5 > q.size()) return "";
        const size_t questionEnd = i + 5;
        const bool typeA = q[i + 1] == 0 && q[i + 2] == 1;
        std::string r = q.substr(0, questionEnd);
        r[2] = static_cast<char>(0x81);  // an answer, recursion wanted and available
        r[3] = static_cast<char>(0x80);
        r[6] = 0;
        r[7] = typeA ? 1 : 0;
        for (int k = 8; k < 12; k++) r[static_cast<size_t>(k)] = 0;
        if (typeA) {
            const unsigned char rec[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            r.append(reinterpret_cast<const char*>(rec), sizeof rec);
        }
        return r;
    }

    std::string address_;
    int delay_;
    int fd_ = -1;
    std::string why_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0}, answers_{0};
    std::thread thread_;
};

class NameLookupTest : public AgentTestBase {
protected:
    // Starts the agent with resolv.conf naming only server; false (with why) where
    // a private namespace cannot be had.
    bool StartResolvingThrough(const NameServer& server, std::string& why) {
        const char* unshare = nullptr;
        for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
            if (access(p, X_OK) == 0) unshare = p;
        if (unshare == nullptr) {
            why = "no unshare program (util-linux) to give the agent a resolv.conf of its own";
            return false;
        }
        const std::string conf = dir_.File("resolv.conf");
        WriteFile(conf, "nameserver " + server.Address() + "\noptions timeout:" +
                            std::to_string(kResolverWaitS) + " attempts:1\n");
        const std::vector<std::string> prefix = {
            unshare, "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
            conf};
        RunResult probe = e2e::Run({prefix[0], prefix[1], prefix[2], prefix[3], prefix[4],
                                    prefix[5], "/bin/cat", "/etc/resolv.conf"});
        if (probe.exited != 1 || probe.code != 0 || probe.out != ReadFile(conf)) {
            why = "cannot mount a resolv.conf of its own in a private namespace (needs root): " +
                  probe.err;
            return false;
        }
        std::vector<std::string> options(prefix.begin() + 1, prefix.end());
        options.push_back(ZIB_BINARY);
        options.push_back("-i");
        agent_.reset(new Agent(dir_, config_, options, prefix[0]));
        return agent_->WaitListening();
    }

    Lines_t Ask(const char* command, std::initializer_list<String> params, int64_t& ms) {
        const int64_t start = NowMs();
        String reply;
        const int r = agent().Query(command, params, reply);
        ms = NowMs() - start;
        EXPECT_EQ(r, ZQ_OK) << command << ": " << zqResultText(r);
        return r == ZQ_OK ? Lines(reply) : Lines_t();
    }
};

const Lines_t kNoAnswerInTime = {
    "301", "Cannot resolve server name to IP address: no answer in time", "-2"};

// With a name server that never answers, TCP and UDP tests end with their own time-out, not
// the resolver's, and the agent goes on serving.
TEST_F(NameLookupTest, SilentNameServerCostsOnlyTheRequestsTimeOut) {
    NameServer server("127.0.53.1", -1);
    std::string why;
    if (!server.Ok(why)) GTEST_SKIP() << why;
    if (!StartResolvingThrough(server, why)) GTEST_SKIP() << why;

    int64_t ms = 0;
    EXPECT_EQ(Ask("TEST-TCP", {"silent.zib-test", "80", "1500", "", "0"}, ms), kNoAnswerInTime);
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, kResolverWaitS * 1000 / 2);
    EXPECT_EQ(Ask("TEST-UDP", {"silent.zib-test", "9", "2000", "1", "ping", "100"}, ms),
              kNoAnswerInTime);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, kResolverWaitS * 1000 / 2);
    EXPECT_GT(server.Queries(), 0) << "the lookups never reached the test's name server";

    // More lookups at once than may run at once: every one is answered in its time.
    std::vector<std::thread> many;
    std::atomic<int> inTime{0};
    for (int i = 0; i < 100; i++)
        many.emplace_back([&, i] {
            int64_t took = 0;
            const std::string name = "many" + std::to_string(i) + ".zib-test";
            if (Ask("TEST-TCP", {S(name), "80", "800", "", "0"}, took) == kNoAnswerInTime &&
                took < kResolverWaitS * 1000 / 2)
                inTime++;
        });
    for (std::thread& t : many) t.join();
    EXPECT_EQ(inTime.load(), 100);

    EXPECT_EQ(Ask("GetInfo", {}, ms).at(0), "200");
    EXPECT_TRUE(agent().Running());
}

// A lookup given up at the time-out finishes on its own when the answer comes late; the next
// request for the name waits for its own lookup and connects.
TEST_F(NameLookupTest, AbandonedLookupEndsOnItsOwn) {
    const int kLateMs = 2500;
    NameServer server("127.0.53.2", kLateMs);
    std::string why;
    if (!server.Ok(why)) GTEST_SKIP() << why;
    if (!StartResolvingThrough(server, why)) GTEST_SKIP() << why;
    const int port = FreePort();
    PortHolder listening(port);
    ASSERT_TRUE(listening.Ok());
    const std::string p = std::to_string(port);

    int64_t ms = 0;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(Ask("TEST-TCP", {"late.zib-test", S(p), "300", "", "0"}, ms), kNoAnswerInTime);
    // Every given-up lookup gets its late answer while the agent serves on.
    ASSERT_TRUE(
        WaitUntil([&] { return server.Answers() >= server.Queries(); }, kLateMs * 4 * kSlowBuild));
    EXPECT_EQ(Ask("GetInfo", {}, ms).at(0), "200");

    const Lines_t connected = Ask("TEST-TCP", {"late.zib-test", S(p), "20000", "", "0"}, ms);
    ASSERT_EQ(connected.size(), 3u);
    EXPECT_EQ(connected[0], "200");
    EXPECT_GE(ms, kLateMs - 100);
    EXPECT_TRUE(agent().Running());
}

}  // namespace
