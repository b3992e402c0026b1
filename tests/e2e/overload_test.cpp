// The agent under more than it can serve at once: one recorded request sent from many
// addresses, and more whole, slow requests than the session cap. Real connections from real
// loopback addresses; every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "protocol/client.h"
#include "util/platform.h"

namespace e2e {
namespace {

// A connection from a given local address to the agent, its request sent whole at once,
// whose reply is read as it comes.
class Copy {
public:
    Copy(int family, const std::string& from, const std::string& to, int port,
         const std::string& packet) {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_storage src, dst;
        socklen_t len = Address(family, from, 0, src);
        Address(family, to, port, dst);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&dst), len) != 0 ||
            PlatformSend(fd_, packet.data(), packet.size(), 0) != (ssize_t)packet.size()) {
            close(fd_);
            fd_ = -1;
            return;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    }
    ~Copy() {
        if (fd_ >= 0) close(fd_);
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool Done() const { return done_; }
    // Takes what arrived; done once the agent closed the connection.
    void Take() {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) got_.append(buf, (size_t)n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) done_ = true;
    }
    // The opened reply, "" when none came.
    std::string Reply(const String& key) const {
        String packet, text;
        packet.AddData(got_.data(), (int)got_.size());
        if (got_.empty() || zqOpenReply(packet, key, text) != ZQ_OK) return "";
        return Text(text);
    }

private:
    static socklen_t Address(int family, const std::string& text, int port, sockaddr_storage& a) {
        memset(&a, 0, sizeof a);
        if (family == AF_INET6) {
            sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons((uint16_t)port);
            inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr);
            return sizeof(sockaddr_in6);
        }
        sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, text.c_str(), &a4->sin_addr);
        return sizeof(sockaddr_in);
    }

    int fd_ = -1;
    bool done_ = false;
    std::string got_;
};

// Waits until every copy is done or timeoutMs passed, taking their replies as they come.
void TakeAll(std::vector<std::unique_ptr<Copy>>& copies, int timeoutMs) {
    const int64_t end = PlatformMonotonicMs() + timeoutMs;
    for (;;) {
        std::vector<pollfd> open;
        for (auto& c : copies)
            if (!c->Done()) open.push_back(pollfd{c->Fd(), POLLIN, 0});
        const int64_t left = end - PlatformMonotonicMs();
        if (open.empty() || left <= 0) return;
        if (poll(open.data(), open.size(), (int)std::min<int64_t>(left, 200)) <= 0) continue;
        for (auto& c : copies)
            if (!c->Done()) c->Take();
    }
}

// A UDP port that never answers: a TEST-UDP to it waits out its whole time-out.
struct SilentUdp {
    int fd = -1, port = 0;
    explicit SilentUdp(int family) {
        fd = socket(family, SOCK_DGRAM, 0);
        sockaddr_storage a;
        memset(&a, 0, sizeof a);
        a.ss_family = (sa_family_t)family;
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr = in6addr_loopback;
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    ~SilentUdp() {
        if (fd >= 0) close(fd);
    }
};

const char* const kRefused = "600\nRequest already served\n\r";

class OverloadTest : public AgentTestBase {
protected:
    bool GetInfoAnswered(const char* host, int timeoutMs) {
        String reply, error;
        return zqQuery(host, agent().Port(), kPassword, zqBuildRequestText("GetInfo"), timeoutMs,
                       reply, error) == ZQ_OK &&
               Lines(reply)[0] == "200";
    }
};

// Moves this test's process into a network namespace of its own, with loopback up and the
// given addresses on it: what the agent started from here and its peers see is theirs alone.
// (Under ctest each test is a process of its own; run together, the tests after this one
// stay in the namespace, where loopback is all they use.) "" when done, else why not.
std::string PrivateNetwork(const TempDir& dir, const std::vector<std::string>& addresses) {
#ifdef CLONE_NEWNET
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("no private network namespace: ") + strerror(errno);
#else
    return "no network namespaces on this system (or in this build's strict POSIX mode)";
#endif
    std::string batch = "link set lo up\n";
    for (const std::string& a : addresses) batch += "addr add " + a + "/64 dev lo nodad\n";
    WriteFile(dir.File("ip.batch"), batch);
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(ip, X_OK) != 0) continue;
        RunResult r = Run({ip, "-batch", dir.File("ip.batch")}, 20000);
        if (r.exited == 1 && r.code == 0) return "";
        return "ip could not set the namespace up: " + r.err;
    }
    return "no ip program (iproute2) to set the namespace up";
}

// One recorded slow request ("TEST-UDP" to a port that never answers), its copies sent from
// 300 addresses at once: the first is served, every other is refused at once as a replay, so
// the recording holds one session; the monitoring server's "GetInfo" is answered meanwhile.
// From 300 IPv4 loopback addresses, and from 300 IPv6 /64 prefixes in a private network.
TEST_F(OverloadTest, OneRecordingFromManyAddressesHoldsOneSession) {
    const struct {
        int family;
        const char* name;
    } cases[] = {{AF_INET, "IPv4"}, {AF_INET6, "IPv6"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> from;
        for (int i = 0; i < 300; i++) {
            char a[64];
            if (c.family == AF_INET)
                snprintf(a, sizeof a, "127.0.%d.%d", 10 + i / 250, 1 + i % 250);
            else snprintf(a, sizeof a, "2001:db8:0:%x::1", i + 1);
            from.push_back(a);
        }
        if (c.family == AF_INET6) {
            const std::string why = PrivateNetwork(dir_, from);
            if (!why.empty()) {
                std::cout << "The IPv6 case is left out: " << why << "\n";
                continue;
            }
            config_.Set("host", "");  // both families, in the namespace
        }
        Start();
        SilentUdp silent(c.family);
        ASSERT_GT(silent.port, 0);
        const char* local = c.family == AF_INET ? "127.0.0.1" : "::1";
        String key;
        const std::string recorded =
            Str(zqSealRequest(kPassword,
                              zqBuildRequestText("TEST-UDP", {local, S(std::to_string(silent.port)),
                                                              "3000", "1", "x", "10"}),
                              key));
        std::vector<std::unique_ptr<Copy>> copies;
        for (const std::string& a : from) {
            copies.emplace_back(new Copy(c.family, a, local, agent().Port(), recorded));
            ASSERT_TRUE(copies.back()->Ok()) << a;
        }
        EXPECT_TRUE(GetInfoAnswered("127.0.0.1", 5000 * kSlowBuild));
        TakeAll(copies, 20000 * kSlowBuild);
        int refused = 0, served = 0, none = 0;
        for (auto& copy : copies) {
            const std::string reply = copy->Reply(key);
            if (reply == kRefused) refused++;
            else if (reply.compare(0, 4, "301\n") == 0) served++;
            else none++;
        }
        EXPECT_EQ(served, 1);
        EXPECT_EQ(refused, 299);
        EXPECT_EQ(none, 0);
        EXPECT_TRUE(GetInfoAnswered("127.0.0.1", 5000 * kSlowBuild));
        String reply;
        ASSERT_EQ(agent().Query("QUIT", {}, reply), ZQ_OK);
        RunResult ended;
        EXPECT_EQ(agent().WaitExit(20000, ended), 1);
        agent_.reset();
        // The next agent's console starts empty: the old "Listening..." must not count.
        unlink(dir_.File("console.out").c_str());
    }
}

// Twice the session cap of whole, slow requests (2 s each) from four addresses, with an idle
// time-out of one second: those beyond the cap wait for a place, not for their idle time-out,
// and each is answered once one comes free; a "GetInfo" sent while every place is taken is
// answered too.
TEST_F(OverloadTest, WholeRequestsBeyondTheCapWaitForAPlaceAndAreAnswered) {
    config_.Set("maxsessions", "8").Set("timeout", "1000");
    Start();
    SilentUdp silent(AF_INET);
    ASSERT_GT(silent.port, 0);
    std::vector<std::unique_ptr<Copy>> holders;
    std::vector<String> keys;
    for (int i = 0; i < 16; i++) {
        String key;
        const std::string packet = Str(zqSealRequest(
            kPassword,
            zqBuildRequestText(
                "TEST-UDP", {"127.0.0.1", S(std::to_string(silent.port)), "2000", "1", "x", "10"}),
            key));
        keys.push_back(key);
        const std::string from = "127.0.20." + std::to_string(1 + i % 4);
        holders.emplace_back(new Copy(AF_INET, from, "127.0.0.1", agent().Port(), packet));
        ASSERT_TRUE(holders.back()->Ok()) << i;
    }
    PlatformSleepMs(300);  // the first eight at work, the rest held
    EXPECT_TRUE(GetInfoAnswered("127.0.0.1", 5000 * kSlowBuild));
    TakeAll(holders, 30000 * kSlowBuild);
    int answered = 0;
    for (size_t i = 0; i < holders.size(); i++) {
        const std::string reply = holders[i]->Reply(keys[i]);
        if (reply.compare(0, 4, "301\n") == 0) answered++;
        else ADD_FAILURE() << "holder " << i << " got \"" << reply << "\"";
    }
    EXPECT_EQ(answered, 16);
    EXPECT_EQ(ReadFile(dir_.File("bad.log")).find("given up"), std::string::npos);
}

// The waits of the loop at the cap take their deadlines on the monotonic clock: with the
// system clock an hour off the one the kernel waits by, as after a step of the clock, the
// agent still acts on a terminate signal within a tick while its one place and every hold are
// taken by requests that wait a minute, and a connection more waits to be looked at.
TEST_F(OverloadTest, AStepOfTheSystemClockDoesNotStallTheLoopAtTheCap) {
    config_.Set("maxsessions", "1").Set("timeout", "20000");
    // A sanitizer runtime insists on coming first; the shim comes first on purpose.
    agent_.reset(
        new Agent(dir_, config_, {"-i"}, ZIB_BINARY,
                  {{"LD_PRELOAD", ZIB_CLOCK_SHIM}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}));
    ASSERT_TRUE(agent().WaitListening()) << agent().Output();
    SilentUdp silent(AF_INET);
    ASSERT_GT(silent.port, 0);
    std::vector<std::unique_ptr<Copy>> waiting;
    for (int i = 0; i < 11; i++) {
        String key;
        const std::string packet = Str(zqSealRequest(
            kPassword,
            zqBuildRequestText(
                "TEST-UDP", {"127.0.0.1", S(std::to_string(silent.port)), "60000", "1", "x", "10"}),
            key));
        waiting.emplace_back(new Copy(AF_INET, "127.0.0.1", "127.0.0.1", agent().Port(), packet));
        ASSERT_TRUE(waiting.back()->Ok()) << i;
    }
    PlatformSleepMs(1000 * kSlowBuild);  // one at work, eight held, the rest in the queue
    ASSERT_EQ(kill(agent().Pid(), SIGTERM), 0);
    RunResult ended;
    EXPECT_EQ(agent().WaitExit(5000 * kSlowBuild, ended), 1)
        << "the agent did not end within " << 5 * kSlowBuild << " s of its signal";
}

}  // namespace
}  // namespace e2e
