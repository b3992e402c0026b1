// Hostile peers and heavy load against a running agent on loopback: what an attacker without
// the password can make the agent hold, how long slow or stalled peers keep a session, and
// that a legitimate server is served while all of that goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "net/iplib.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"
#include "support/process.h"
#include "util/platform.h"

using namespace e2e;

namespace {

// A plain client socket to the agent, non-blocking once connected; closed at the end.
class RawClient {
public:
    // from: the loopback address the connection comes from (another server than the test's).
    explicit RawClient(int port, int rcvbuf = 0, const char* from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from) {
            sockaddr_in src;
            memset(&src, 0, sizeof src);
            src.sin_family = AF_INET;
            inet_pton(AF_INET, from, &src.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Sends what the socket takes now; false once the agent has closed the connection.
    bool Push(const std::string& bytes) {
        ssize_t n = PlatformSend(fd_, bytes.data(), bytes.size(), 0);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // True when the agent has closed its end (end of file or a reset), within waitMs.
    // Everything the agent sends until it closes, within waitMs; false when it did not close.
    bool ReadToClose(int waitMs, std::string& got) {
        char buf[4096];
        const int64_t until = MonotonicMs() + waitMs;
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return true;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
            const int64_t left = until - MonotonicMs();
            if (left <= 0) return false;
            WaitFd(fd_, POLLIN, static_cast<int>(left));
        }
    }
    bool ClosedByAgent(int waitMs) {
        char buf[4096];
        for (int waited = 0;; waited += 10) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n > 0) continue;
            if (waited >= waitMs) return false;
            WaitFd(fd_, POLLIN, 10);
        }
    }

private:
    int fd_ = -1;
};

std::string Le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// The head of a packet announcing L bytes, with the given password digest.
std::string Head(uint32_t L, const std::string& digest) {
    return Le(L, 4) + "\x03\x12" + Le(static_cast<uint32_t>(digest.size()), 2) + digest;
}

class HostileTest : public AgentTestBase {
protected:
    bool GetInfoAnswered(int timeoutMs) {
        String reply, error;
        return zqQuery("127.0.0.1", agent().Port(), kPassword, zqBuildRequestText("GetInfo"),
                       timeoutMs, reply, error) == ZQ_OK &&
               Lines(reply)[0] == "200";
    }
    // "GetInfo" from another loopback address than the attack's, answered "200" in time.
    bool GetInfoAnsweredFrom(const char* from, int timeoutMs) {
        RawClient c(agent().Port(), 0, from);
        if (!c.Ok()) return false;
        String key;
        if (!c.Push(Str(zqSealRequest(kPassword, zqBuildRequestText("GetInfo"), key))))
            return false;
        std::string got;
        if (!c.ReadToClose(timeoutMs, got)) return false;
        String packet, text;
        packet.AddData(got.data(), static_cast<int>(got.size()));
        if (zqOpenReply(packet, key, text) != ZQ_OK) return false;
        return Lines(text)[0] == "200";
    }
    // Of `tries` "GetInfo" requests from the monitoring server's address, how many were not
    // answered within timeoutMs each.
    int UnansweredFromServer(int tries, int timeoutMs) {
        int failed = 0;
        for (int i = 0; i < tries; i++)
            if (!GetInfoAnsweredFrom("127.0.0.2", timeoutMs)) failed++;
        return failed;
    }
};

}  // namespace

// Nobody without the password can make the agent buffer their bytes: a flood of packets that
// announce nearly 16 MiB behind a wrong digest moves its memory by a few MiB at most, and a
// legitimate request is served afterwards.
TEST_F(HostileTest, UnauthenticatedFloodLeavesMemoryFlat) {
    config_.Set("timeout", "20000");
    Start();
    if (support::PeakResidentKiB(agent().Pid()) < 0)
        GTEST_SKIP() << "no peak memory figure on this system";
    ASSERT_TRUE(GetInfoAnswered(5000));
    const long before = support::PeakResidentKiB(agent().Pid());

    const int kClients = 48;
    const std::string wrong = Str(EncodePswd(String("not the password")));
    const std::string chunk(256 * 1024, 'x');
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back(new RawClient(agent().Port()));
        ASSERT_TRUE(clients.back()->Ok());
        clients.back()->Push(Head(16 * 1024 * 1024 - 64, wrong));
    }
    // Up to 2 MiB from each, as fast as the agent takes it, for at most a few seconds.
    const int64_t until = MonotonicMs() + 4000;
    for (int round = 0; round < 8 && MonotonicMs() < until; round++)
        for (auto& c : clients) c->Push(chunk);
    for (auto& c : clients) EXPECT_TRUE(c->ClosedByAgent(5000));
    const long peak = support::PeakResidentKiB(agent().Pid());
    EXPECT_LT(peak - before, 16 * 1024)
        << "peak resident memory grew from " << before << " to " << peak << " KiB";
    EXPECT_TRUE(GetInfoAnswered(5000));
}

// A peer that trickles its packet in, a byte now and then, is dropped within the idle
// time-out of its connection, although each byte would renew an idle time-out.
TEST_F(HostileTest, SlowTrickleIsDroppedAtTheTimeout) {
    config_.Set("timeout", "1000");
    Start();
    RawClient slow(agent().Port());
    ASSERT_TRUE(slow.Ok());
    const std::string head = Head(200, Str(EncodePswd(String(kPassword))));
    const int64_t start = MonotonicMs();
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; i++) {
        slow.Push(head.substr(i, 1));
        closed = slow.ClosedByAgent(250);
    }
    if (!closed) closed = slow.ClosedByAgent(3000);
    EXPECT_TRUE(closed);
    // The time-out counts whole seconds: closed in 1 to 2 s, well before the trickle ends.
    EXPECT_LT(MonotonicMs() - start, 4000);
}

// A client that sends its request and never reads the reply holds its session no longer
// than the idle time-out; the agent logs the reply it could not deliver.
TEST_F(HostileTest, ClientThatNeverReadsIsDroppedAndLogged) {
    config_.Set("timeout", "1000").Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
    Start();
    // A comment of 6 MiB makes every status reply larger than the socket buffers hold.
    // (Sealing and opening 6 MiB takes seconds, in an instrumented build on a busy machine over
    // a minute: the waits are long, and longer there.)
    const int wait = kSlowBuild > 1 ? 150000 : 60000;
    String reply, error;
    ASSERT_EQ(
        zqQuery("127.0.0.1", agent().Port(), kPassword,
                zqBuildRequestText("SetSettings",
                                   {String(("Comment=" + std::string(6 << 20, 'c')).c_str())}),
                wait, reply, error),
        ZQ_OK)
        << error.SetZero().Data();
    ASSERT_EQ(Lines(reply)[0], "200");

    RawClient stalled(agent().Port(), 4096);
    ASSERT_TRUE(stalled.Ok());
    String key;
    const String packet = zqSealRequest(kPassword, zqBuildRequestText("GetInfo"), key);
    ASSERT_TRUE(stalled.Push(Str(packet)));
    EXPECT_TRUE(
        agent().WaitForOutput("--> reply not sent: the client took none of it in time\n", wait))
        << agent().Output().substr(0, 2000);
    EXPECT_TRUE(agent().WaitForOutput("Session closed", 2000, 2));
}

// Reading every parameter of a request costs one pass: "SetSettings" with 80 000 lines is
// answered well within the client's patience (the old line-by-line rescans took 26 s).
TEST_F(HostileTest, SetSettingsWithManyLinesIsLinear) {
    config_.Set("allowmanage", "1").Set("manageaddr", "127.0.0.1");
    Start();
    std::vector<String> lines;
    for (int i = 0; i < 80000; i++)
        lines.push_back(String(("Comment=line " + std::to_string(i)).c_str()));
    String reply, error;
    const String text =
        zqBuildRequestText("SetSettings", lines.data(), static_cast<int>(lines.size()));
    ASSERT_EQ(
        zqQuery("127.0.0.1", agent().Port(), kPassword, text, 10000 * kSlowBuild, reply, error),
        ZQ_OK)
        << error.SetZero().Data();
    EXPECT_EQ(Lines(reply)[0], "200");
    String info;
    ASSERT_EQ(agent().Query("GetInfo", {}, info), ZQ_OK);
    EXPECT_EQ(ValueOf(info, "Comment"), "line 79999");  // the last assignment wins
}

// A session key anyone can guess does not open the agent: empty and two-byte keys get no
// reply, like a wrong password, and leave a failure event.
TEST_F(HostileTest, GuessableSessionKeysAreRefused) {
    config_.Set("logfails", "1");
    Start();
    for (const char* key : {"", "k2"}) {
        SCOPED_TRACE(std::string("session key \"") + key + "\"");
        TZibConnection conn;
        String error, received;
        ASSERT_EQ(conn.Connect("127.0.0.1", agent().Port(), 5000, error), ZQ_OK);
        ASSERT_EQ(conn.Send(zqBuildRequestPacket(kPassword, key, zqBuildRequestText("GetSettings")),
                            5000, error),
                  ZQ_OK);
        EXPECT_EQ(conn.WaitClosed(5000, received), ZQ_OK) << "the agent answered";
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::string bad = ReadFile(dir_.File("bad.log"));
            size_t first = bad.find("<-- Invalid PX request received\n");
            return first != std::string::npos &&
                   bad.find("<-- Invalid PX request received\n", first + 1) != std::string::npos;
        },
        3000))
        << ReadFile(dir_.File("bad.log"));
    EXPECT_TRUE(GetInfoAnswered(5000));  // a proper key still works
}

// 2 000 connections held by peers that send a byte now and then never lock out a server:
// a "GetInfo" from another connection is answered within a second while they are held and
// after they go. The agent starts with an open-files limit of 1 024, as many systems give.
TEST_F(HostileTest, ThousandsOfSlowPeersDoNotLockOutTheServer) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2200)
        GTEST_SKIP() << "the open-files limit is too low for 2 000 clients";
    config_.Set("timeout", "20000");
    {
        rlimit low = saved;
        low.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        Start();  // the agent inherits the low soft limit
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit mine = saved;
        mine.rlim_cur = saved.rlim_max;
        setrlimit(RLIMIT_NOFILE, &mine);  // this process holds the 2 000 connections
    }
    std::vector<std::unique_ptr<RawClient>> peers;
    int failed = 0, tries = 0;
    const std::string head = Head(200, Str(EncodePswd(String(kPassword))));
    for (int i = 0; i < 2000; i++) {
        peers.emplace_back(new RawClient(agent().Port()));
        if (!peers.back()->Ok()) peers.pop_back();  // the listen queue was full: fine
        if (i % 250 == 249) {
            // A byte from every peer keeps each of them from looking idle.
            for (auto& p : peers) p->Push(head.substr(0, 1));
            // An instrumented agent may still be taking in the last 250 while its listen queue
            // is full, and a connection whose opening is dropped there retries only after 1, 3,
            // 7, 15 s: the round counts from when the agent has them in hand.
            if (kSlowBuild > 1) GetInfoAnswered(kReplyWaitMs);
            tries++;
            if (!GetInfoAnswered(1000 * kSlowBuild)) failed++;
        }
    }
    EXPECT_GT(peers.size(), 1000u);
    if (kSlowBuild > 1) GetInfoAnswered(kReplyWaitMs);
    for (int i = 0; i < 6; i++) {
        tries++;
        if (!GetInfoAnswered(1000 * kSlowBuild)) failed++;
    }
    EXPECT_EQ(failed, 0) << failed << " of " << tries << " GetInfo requests were not answered in "
                         << kSlowBuild << " s";
    peers.clear();
    EXPECT_TRUE(GetInfoAnswered(1000 * kSlowBuild));
}

// The password's digest travels in clear: a peer that has seen one request can show it. 300
// such peers that send the head of a recorded request and then trickle its rest still give
// way at the cap, oldest first, and the monitoring server is answered within its patience.
TEST_F(HostileTest, PeersWithASniffedDigestGiveWayAtTheCap) {
    config_.Set("timeout", "20000");
    Start();
    String key;
    const std::string recorded = Str(zqSealRequest(kPassword, zqBuildRequestText("GetInfo"), key));
    // Digest and session key in, the request itself still to come.
    const size_t shown = 8 + Str(EncodePswd(String(kPassword))).size() + 2 + 16;
    ASSERT_GT(recorded.size(), shown + 16);
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < 300; i++) {
        peers.emplace_back(new RawClient(agent().Port()));
        ASSERT_TRUE(peers.back()->Ok());
        peers.back()->Push(recorded.substr(0, shown));
    }
    // An instrumented agent takes many seconds to start the threads of 300 new sessions (over
    // 20 s seen under ThreadSanitizer); the rounds count from when it has them all in hand.
    if (kSlowBuild > 1) GetInfoAnsweredFrom("127.0.0.2", kReplyWaitMs);
    int failed = 0;
    for (int round = 0; round < 7; round++) {
        for (auto& p : peers) p->Push(recorded.substr(shown + round, 1));
        if (!GetInfoAnsweredFrom("127.0.0.2", 2500 * kSlowBuild)) failed++;
    }
    EXPECT_EQ(failed, 0) << failed << " of 7 GetInfo requests were not answered";
}

// Copies of one recorded, complete and slow request ("TEST-UDP" to a port that never answers)
// from one address never hold every place: another address is served at once.
TEST_F(HostileTest, ReplayedSlowRequestsFromOneAddressLeaveRoomForOthers) {
    config_.Set("timeout", "20000");
    Start();
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{silent};
    String key;
    const std::string recorded = Str(zqSealRequest(
        kPassword,
        zqBuildRequestText("TEST-UDP",
                           {"127.0.0.1", String(std::to_string(ntohs(a.sin_port)).c_str()), "10000",
                            "1", "x", "10"}),
        key));
    std::vector<std::unique_ptr<RawClient>> copies;
    for (int i = 0; i < 260; i++) {
        copies.emplace_back(new RawClient(agent().Port()));
        ASSERT_TRUE(copies.back()->Ok());
        ASSERT_TRUE(copies.back()->Push(recorded));
    }
    // The agent takes in the copies (the last four find no place), then the server comes.
    PlatformSleepMs(1000);
    EXPECT_EQ(UnansweredFromServer(3, 2500 * kSlowBuild), 0);
}

// The room of a request grows as its bytes come, within one budget for all requests in
// flight: 32 peers with the digest announcing 16 MiB each and sending 2 MiB make the agent
// hold about the budget, not what they announced; those past it are refused and logged.
TEST_F(HostileTest, AnnouncedRequestSizesDoNotReserveMemory) {
    config_.Set("timeout", "20000").Set("requestmemory", "16");
    Start();
    if (support::PeakResidentKiB(agent().Pid()) < 0)
        GTEST_SKIP() << "no peak memory figure on this system";
    ASSERT_TRUE(GetInfoAnswered(5000));
    const long before = support::PeakResidentKiB(agent().Pid());
    const std::string head = Head(16 * 1024 * 1024 - 64, Str(EncodePswd(String(kPassword)))) +
                             Le(16, 2) + std::string(16, 'k');
    const std::string chunk(256 * 1024, 'x');
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < 32; i++) {
        peers.emplace_back(new RawClient(agent().Port()));
        ASSERT_TRUE(peers.back()->Ok());
        peers.back()->Push(head);
    }
    const int64_t until = MonotonicMs() + 4000 * kSlowBuild;
    for (int round = 0; round < 8 && MonotonicMs() < until; round++)
        for (auto& p : peers) p->Push(chunk);
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(dir_.File("bad.log")).find("refused") != std::string::npos; },
        5000 * kSlowBuild))
        << ReadFile(dir_.File("bad.log"));
    const long peak = support::PeakResidentKiB(agent().Pid());
    // A sanitizer's shadow memory comes on top of every byte the agent holds.
    EXPECT_LT(peak - before, 48 * 1024 * (kSlowBuild > 1 ? 3 : 1))
        << "peak resident memory grew from " << before << " to " << peak << " KiB";
    peers.clear();
    EXPECT_TRUE(GetInfoAnswered(5000));
}

// What a peak of sessions made the agent hold goes back once it is quiet: 48 requests of
// 1.5 MiB at once, then a few seconds without any, leave its resident memory near where it was.
TEST_F(HostileTest, MemoryReturnsAfterAPeakOfSessions) {
    config_.Set("timeout", "20000").Set("requestmemory", "256");
    Start();
    if (support::ResidentKiB(agent().Pid()) < 0)
        GTEST_SKIP() << "no resident memory figure on this system";
    if (!PlatformFreeMemoryReturns())
        GTEST_SKIP() << "this build's allocator keeps the memory it freed";
    // The sanitizers' allocators hold freed blocks in a quarantine of their own (ASan's is 256 MiB).
    if (kSlowBuild > 1)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its quarantine";
    ASSERT_TRUE(GetInfoAnswered(5000));
    PlatformSleepMs(1500);
    const long before = support::ResidentKiB(agent().Pid());
    std::vector<String> filler(1, String(("x=" + std::string(1536 * 1024, 'f')).c_str()));
    String key;
    const std::string big =
        Str(zqSealRequest(kPassword, zqBuildRequestText("NoSuchCommand", filler.data(), 1), key));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 48; i++) {
        clients.emplace_back(new RawClient(agent().Port()));
        ASSERT_TRUE(clients.back()->Ok());
    }
    // Everything sent before anything is answered, so that all of it is held at once.
    for (size_t sent = 0; sent < big.size(); sent += 64 * 1024)
        for (auto& c : clients) {
            const std::string piece = big.substr(sent, 64 * 1024);
            size_t off = 0;
            while (off < piece.size()) {
                const ssize_t n = PlatformSend(c->Fd(), piece.data() + off, piece.size() - off, 0);
                if (n > 0) off += static_cast<size_t>(n);
                else WaitFd(c->Fd(), POLLOUT, 1000);
            }
        }
    for (auto& c : clients) EXPECT_TRUE(c->ClosedByAgent(30000));
    clients.clear();
    const long peak = support::PeakResidentKiB(agent().Pid());
    ASSERT_GT(peak - before, 48 * 1024)
        << "the peak did not happen: " << before << " to " << peak << " KiB";
    long now = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            now = support::ResidentKiB(agent().Pid());
            return now - before < 16 * 1024;
        },
        5000 * kSlowBuild))
        << "resident " << before << " KiB before, " << peak << " at the peak, " << now << " after";
    EXPECT_TRUE(GetInfoAnswered(5000));
}

// With its console on a pipe that nobody reads, the agent keeps serving: console lines are
// lost, requests are not.
TEST(HostileConsole, APipeNobodyReadsDoesNotStopServing) {
    Twofish_initialise();  // the client seals the requests
    TempDir dir;
    AgentConfig config(dir);
    config.Write(dir.File("zib.cfg"));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        close(out[0]);
        close(out[1]);
        execl(ZIB_BINARY, ZIB_BINARY, "-i", dir.File("zib.cfg").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The agent goes on every way out of the test, a failed assertion's included.
    struct Reaper {
        pid_t pid;
        int console;
        ~Reaper() {
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
            close(console);
        }
    } reaper{pid, out[0]};
    String reply, error;
    // Until it listens, its start-up lines are read; after that the pipe is left alone.
    std::string startup;
    char buf[4096];
    while (startup.find("Listening...") == std::string::npos) {
        if (WaitFd(out[0], POLLIN, 10000) <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        startup.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(startup.find("Listening..."), std::string::npos) << startup;
    int failed = 0;
    for (int i = 0; i < 600 && failed < 3; i++)
        if (zqQuery("127.0.0.1", config.Port(), kPassword, zqBuildRequestText("GetInfo"), 3000,
                    reply, error) != ZQ_OK)
            failed++;
    EXPECT_EQ(failed, 0);
}
