// Network tests and actions through a running agent, against peers on 127.0.0.1 that the
// tests start: TCP servers that answer, close at once or stay silent, refused ports, UDP
// echoes and silent UDP ports that count what they get, and a real syslog receiver.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/private_hosts.h"
#include "e2e/rsyslog_receiver.h"
#include "protocol/client.h"
#include "support/wait.h"
#include "support/peers.h"
#include "support/strings.h"

using namespace e2e;

namespace {

using Lines_t = std::vector<std::string>;

using support::NowMs;

// Callers that need a C string take c_str() of the temporary inside the call expression, which
// keeps the text alive until that call has returned.
std::string Port(int port) { return std::to_string(port); }
// Expected failure texts are built from the errno on the machine that runs the tests, because the
// wording belongs to its C library. The result is copied into a std::string at once, so a later
// strerror call can't change a text already stored in a case table.
std::string SysText(int e) { return strerror(e); }

// What a peer received, with the time of arrival.
struct Arrival {
    // The NowMs reading of the peer's own thread when it stored the bytes, so differences between
    // arrivals don't include the time of the agent's reply.
    int64_t ms;
    std::string bytes;
};

// Passes what a peer's thread receives to the test's thread. Writer and reader meet only under the
// mutex, and readers get copies, so a test can check a snapshot while the peer goes on recording.
class Recorder {
public:
    // The time is taken while the lock is held, so the order of the items is also the order of
    // their times.
    void Add(const std::string& bytes) {
        std::lock_guard<std::mutex> l(m_);
        items_.push_back({NowMs(), bytes});
    }
    // Returns a snapshot. Two calls in a row may differ if the peer records in between, which is
    // why tests wait for the expected count before they look at single items.
    std::vector<Arrival> Items() const {
        std::lock_guard<std::mutex> l(m_);
        return items_;
    }
    // Joins the pieces without separators, so the result doesn't depend on how TCP cut the stream.
    // It goes through Items() and must not lock m_ itself, as the mutex isn't recursive.
    std::string All() const {
        std::string s;
        for (const Arrival& a : Items()) s += a.bytes;
        return s;
    }

private:
    mutable std::mutex m_;
    std::vector<Arrival> items_;
};

// A UDP port on 127.0.0.1 that records every datagram (up to 64 KiB) and, unless silent,
// answers it with "re:" and its bytes.
class UdpPeer {
public:
    // The thread starts last, once the socket, the stop pipe and the port are set, because Run
    // reads the descriptors without a lock. If the bind or the pipe fails, no thread is started
    // and port() stays -1.
    explicit UdpPeer(bool silent, int family = AF_INET) : silent_(silent) {
        fd_ = peers::BoundSocket(SOCK_DGRAM, 0, family);
        if (fd_ >= 0 && pipe(stop_) == 0) {
            port_ = peers::PortOf(fd_);
            thread_ = std::thread([this] { Run(); });
        }
    }
    // Run sleeps in poll without a time limit, so a byte in the pipe is what wakes it. The join
    // has to come before the closes, or the thread could poll a descriptor number that is already
    // closed or used again.
    ~UdpPeer() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        // Descriptors that were not opened are still -1 and are passed over, which makes this work
        // after a half-finished constructor too.
        for (int fd : {stop_[0], stop_[1], fd_})
            if (fd >= 0) close(fd);
    }
    // The object owns descriptors and a thread that holds its address, so a copy would close the
    // same descriptors twice.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    int port() const { return port_; }
    const Recorder& got() const { return got_; }

private:
    void Run() {
        // Larger than the biggest UDP payload, so recvfrom can't cut a datagram and the recorded
        // size is the size that was sent.
        std::vector<char> buf(65536);
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A signal may interrupt poll; the loop then just waits again.
            if (poll(p, 2, -1) < 0) continue;
            // The stop pipe is looked at before the socket, so datagrams still queued when the
            // peer is destroyed are dropped and can't delay the join.
            if (p[1].revents) return;
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const std::string data(buf.data(), static_cast<size_t>(n));
            // Recording comes before the answer. A test that has seen the echoed answer may
            // therefore read got() without waiting; swapping the two steps would make those checks
            // a race.
            got_.Add(data);
            if (silent_) continue;
            const std::string reply = "re:" + data;
            // The address and its length are as recvfrom filled them in, so the same code answers
            // IPv4 and IPv6 senders.
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    bool silent_;
    int fd_ = -1;
    int port_ = -1;
    // Run polls the first end and the destructor writes to the second.
    int stop_[2] = {-1, -1};
    Recorder got_;
    std::thread thread_;
};

// Switches both actions on and wraps queries. Its members are public because
// ExpectIPv6PeersServed, a free function, calls Ask on the fixture.
class NetworkTest : public AgentTestBase {
public:
    void SetUp() override {
        // The settings have to be in config_ before Start. The two TEST commands need no setting
        // here; NetworkDisabledTest turns them off explicitly.
        config_.Set("tcpudpaction", "1").Set("syslogaction", "1");
        Start();
    }

    // The reply lines of one request; empty when the query itself failed.
    Lines_t Ask(const char* command, std::initializer_list<String> params) {
        String reply;
        const int r = agent().Query(command, params, reply);
        // EXPECT is used because the ASSERT macros return without a value and can't stand in a
        // function that returns one. The empty list on failure then fails the caller's comparison
        // as well, instead of passing an incomplete reply on.
        EXPECT_EQ(r, ZQ_OK) << command << ": " << zqResultText(r);
        return r == ZQ_OK ? Lines(reply) : Lines_t();
    }
    // The same, timed in milliseconds.
    Lines_t AskTimed(const char* command, std::initializer_list<String> params, int64_t& ms) {
        // The span covers the whole query, with connection and encryption, not just the agent's
        // wait for the peer. Upper bounds in the tests therefore leave far more room than lower
        // ones.
        const int64_t start = NowMs();
        Lines_t lines = Ask(command, params);
        ms = NowMs() - start;
        return lines;
    }
};

// A reply "200", an elapsed time within [0, maxMs], and the answer.
void ExpectAnswer(const Lines_t& lines, const std::string& answer, int maxMs) {
    // The size is asserted before the lines are indexed. The return leaves this helper only, so
    // the calling test goes on with its next check.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "200");
    // atoi accepts trailing text, so the number is turned back into text and compared: "12ms"
    // gives 12 and then "12", which differs. Leading zeros, blanks and an empty line fail in the
    // same way.
    const int elapsed = atoi(lines[1].c_str());
    EXPECT_EQ(lines[1], std::to_string(elapsed));
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, maxMs);
    EXPECT_EQ(lines[2], answer);
}

// ---- TEST-TCP ----

// Host, port, time-out, data, answer size.
TEST_F(NetworkTest, TcpExchanges) {
    // Declared before the peer whose handler writes to it, so it is destroyed after that peer.
    Recorder received;
    peers::TcpPeer answering([&](int fd) {
        const std::string got = peers::RecvSome(fd, 1000);
        // Records even an empty result, so a connection that brought no data still adds one item.
        // The connect test below counts on this.
        received.Add(got);
        peers::SendText(fd, "re:" + got);
        peers::PeerClosed(fd, 2000);
    });
    // Sends 10000 bytes at once without reading anything.
    peers::TcpPeer talkative([](int fd) {
        // 10000 bytes is more than the limit of 8192, so a size that is read as 8192 shows up as
        // an answer cut to exactly that length.
        peers::SendText(fd, std::string(10000, 'b'));
        peers::PeerClosed(fd, 2000);
    });
    // Reads until the expected byte count, then answers with the count.
    std::atomic<size_t> expected{0};
    // The byte count is atomic because the test's thread sets it before a request while the
    // handler reads it on the peer's thread.
    peers::TcpPeer counting([&](int fd) {
        // The answer reports what arrived at the far end. If the agent stopped after one buffer of
        // 8192 bytes, the reply for 8193 would read "got:8192" and fail.
        peers::SendText(fd, "got:" + std::to_string(peers::RecvCount(fd, expected.load(), 3000)));
        peers::PeerClosed(fd, 2000);
    });

    // Line breaks are decoded on the way out and encoded on the way back.
    ExpectAnswer(
        Ask("TEST-TCP", {"127.0.0.1", Port(answering.port()).c_str(), "2000", "ping%0D%0A", "100"}),
        "re:ping%0D%0A", 2000);
    // Six bytes: the four of "ping" and the decoded CR and LF. No wait is needed, since the peer
    // records before it answers and the reply already holds that answer.
    EXPECT_EQ(received.All(), "ping\r\n");

    // Blanks around the numbers are trimmed; the data is not.
    ExpectAnswer(Ask("TEST-TCP", {" 127.0.0.1 ", (" " + Port(answering.port()) + " ").c_str(),
                                  " 2000 ", " x ", " 100 "}),
                 "re: x ", 2000);

    // An answer larger than the answer size is cut to it.
    ExpectAnswer(
        Ask("TEST-TCP", {"127.0.0.1", Port(answering.port()).c_str(), "2000", "ping", "5"}),
        "re:pi", 2000);

    // Answer size 0: a connect test, nothing awaited; empty data: nothing sent.
    const size_t before = received.Items().size();
    ExpectAnswer(Ask("TEST-TCP", {"127.0.0.1", Port(answering.port()).c_str(), "2000", "", "0"}),
                 "", 2000);
    // With answer size 0 the agent replies without hearing from the peer, so the handler may still
    // be reading. Counting from the value noted before the request ties the new item to this
    // connection.
    EXPECT_TRUE(WaitUntil([&] { return received.Items().size() == before + 1; }, 3000));
    EXPECT_EQ(received.Items().back().bytes, "");

    // Answer sizes above 8192 or negative mean 8192; an empty one is 0, nothing awaited.
    for (const char* size : {"-1", "8193", "100000", "-100000"}) {
        SCOPED_TRACE(size);
        ExpectAnswer(
            Ask("TEST-TCP", {"127.0.0.1", Port(talkative.port()).c_str(), "2000", "", size}),
            std::string(8192, 'b'), 2000);
    }
    ExpectAnswer(Ask("TEST-TCP", {"127.0.0.1", Port(talkative.port()).c_str(), "2000", "", ""}), "",
                 2000);
    ExpectAnswer(Ask("TEST-TCP", {"127.0.0.1", Port(talkative.port()).c_str(), "2000", "", "10"}),
                 std::string(10, 'b'), 2000);

    // Data of any length goes out whole.
    for (size_t n : {8192u, 8193u, 100000u}) {
        SCOPED_TRACE(n);
        // Has to be set before the request goes out, or the handler could read the count of the
        // previous round and answer too early or wait for too much.
        expected = n;
        ExpectAnswer(Ask("TEST-TCP", {"127.0.0.1", Port(counting.port()).c_str(), "3000",
                                      S(std::string(n, 'd')), "100"}),
                     "got:" + std::to_string(n), 3000);
    }
}

// Covers the failure replies of TEST-TCP. They have three lines, "301", a text and a code, while
// unreadable numbers give the two lines of "501".
TEST_F(NetworkTest, TcpFailures) {
    peers::TcpPeer closing([](int) {});
    peers::HeldPort refused(SOCK_STREAM);
    const std::string closingPort = Port(closing.port());
    const std::string refusedPort = Port(refused.port());
    // The port rows show two stages. "x" and "80 80" are not numbers and stop at "501". "70000"
    // and "-1" are numbers, pass that check and fail later with the system's EINVAL text and code
    // -6. An empty host counts as a name that can't be resolved, not as a wrong parameter.
    struct Case {
        const char* host;
        std::string port, timeout, size;
        Lines_t expected;
        // The default lets rows leave the data out. The closing peer's row overrides it with "",
        // because a close with unread bytes on the socket would reach the agent as a reset instead
        // of an orderly end.
        std::string data = "ping";
    } cases[] = {
        // A peer that closes without a word (nothing sent to it, so its close is orderly):
        // the answer is empty, the code 0.
        {"127.0.0.1", closingPort, "2000", "100", {"301", "", "0"}, ""},
        {"127.0.0.1", refusedPort, "2000", "100", {"301", SysText(ECONNREFUSED), "-6"}},
        {"127.0.0.1", refusedPort, "0", "0", {"301", SysText(ECONNREFUSED), "-6"}},
        {"no-such-host.invalid",
         "80",
         "2000",
         "100",
         {"301", "Cannot resolve server name to IP address", "-2"}},
        // Neither an IPv6 address nor a name that resolves.
        {"::g", "80", "2000", "100", {"301", "Cannot resolve server name to IP address", "-2"}},
        {"[::1", "80", "2000", "100", {"301", "Cannot resolve server name to IP address", "-2"}},
        {"", "80", "2000", "100", {"301", "Cannot resolve server name to IP address", "-2"}},
        {"127.0.0.1", "0", "2000", "100", {"301", SysText(ECONNREFUSED), "-6"}},
        {"127.0.0.1", "70000", "2000", "100", {"301", SysText(EINVAL), "-6"}},
        {"127.0.0.1", "-1", "2000", "100", {"301", SysText(EINVAL), "-6"}},
        {"127.0.0.1", "x", "2000", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", "80 80", "2000", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", refusedPort, "2s", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", refusedPort, "2000", "big", {"501", "Wrong parameter"}},
        {"127.0.0.1", refusedPort, "2000", "1e3", {"501", "Wrong parameter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port + " " + c.timeout + " " + c.size);
        EXPECT_EQ(
            Ask("TEST-TCP", {c.host, c.port.c_str(), c.timeout.c_str(), S(c.data), c.size.c_str()}),
            c.expected);
    }
    // After the whole table, one check that no bad input brought the agent down.
    EXPECT_TRUE(agent().Running());
}

TEST_F(NetworkTest, TcpTimeOutEndsTheSessionAndOthersAreServedMeanwhile) {
    peers::TcpPeer silent([](int fd) { peers::PeerClosed(fd, 5000); });
    peers::TcpPeer answering(
        [](int fd) { peers::SendText(fd, "re:" + peers::RecvSome(fd, 1000)); });

    // While one session waits for the silent peer, others come and go.
    std::atomic<int64_t> othersDone{0};
    std::atomic<int> othersOk{0};
    std::thread others([&] {
        struct timespec ts = {0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        for (int i = 0; i < 3; i++) {
            String info, tcp;
            if (agent().Query("GetInfo", {}, info) == ZQ_OK && Lines(info)[0] == "200") othersOk++;
            if (agent().Query("TEST-TCP",
                              {"127.0.0.1", Port(answering.port()).c_str(), "1000", "x", "10"},
                              tcp) == ZQ_OK &&
                Lines(tcp).size() == 3 && Lines(tcp)[2] == "re:x")
                othersOk++;
        }
        othersDone = NowMs();
    });
    // Joined however the test ends: a failed assertion below must not leave it running.
    struct JoinAtEnd {
        std::thread& t;
        ~JoinAtEnd() {
            if (t.joinable()) t.join();
        }
    } joinOthers{others};

    // The waiting session answers after its time-out and then closes the connection.
    const String request = zqBuildRequestText(
        "TEST-TCP", {"127.0.0.1", Port(silent.port()).c_str(), "2000", "hello", "100"});
    String key, text, error, rest;
    const String packet = zqSealRequest(kPassword, request, key);
    TZibConnection conn;
    const int64_t start = NowMs();
    ASSERT_EQ(conn.Connect("127.0.0.1", agent().Port(), 2000, error), ZQ_OK) << Text(error);
    ASSERT_EQ(conn.Send(packet, 2000, error), ZQ_OK) << Text(error);
    ASSERT_EQ(conn.ReadReply(key, text, 10000, error), ZQ_OK) << Text(error);
    const int64_t replied = NowMs();
    EXPECT_EQ(conn.WaitClosed(2000, rest), ZQ_OK);
    others.join();

    EXPECT_EQ(Lines(text), (Lines_t{"301", "Timeout", "0"}));
    EXPECT_GE(replied - start, 1900);
    EXPECT_LT(replied - start, 4000);
    EXPECT_EQ(othersOk.load(), 6);
    EXPECT_LT(othersDone.load(), replied);
}

// Pairs the same slow peer with time-out 0, which must outlast the answer, and with 500 ms, which
// must not.
TEST_F(NetworkTest, TcpTimeOutZeroWaitsLongerThanTheAnswerTakes) {
    // Answers 1500 ms after the data arrives.
    peers::TcpPeer slow([](int fd) {
        const std::string got = peers::RecvSome(fd, 1000);
        struct timespec ts = {1, 500 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        peers::SendText(fd, "late:" + got);
        peers::PeerClosed(fd, 2000);
    });
    // The elapsed time is about 1500 ms here, so the limit of 4000 bounds the agent's figure and
    // not a time-out that was asked for.
    ExpectAnswer(Ask("TEST-TCP", {"127.0.0.1", Port(slow.port()).c_str(), "0", "a", "100"}),
                 "late:a", 4000);
    int64_t ms = 0;
    EXPECT_EQ(AskTimed("TEST-TCP", {"127.0.0.1", Port(slow.port()).c_str(), "500", "b", "100"}, ms),
              (Lines_t{"301", "Timeout", "0"}));
    EXPECT_GE(ms, 450);
    // Below the 1500 ms the peer needs, so it was the time-out that ended the wait and not the
    // late answer.
    EXPECT_LT(ms, 1500);
}

// ---- TEST-UDP ----

// Host, port, time-out, attempts, data, answer size.
TEST_F(NetworkTest, UdpExchanges) {
    UdpPeer echo(false);
    UdpPeer silent(true);
    const std::string echoPort = Port(echo.port());

    ExpectAnswer(Ask("TEST-UDP", {"127.0.0.1", echoPort.c_str(), "1000", "1", "ping%0D%0A", "100"}),
                 "re:ping%0D%0A", 1000);
    // Can be read at once, because UdpPeer stores a datagram before it echoes it.
    EXPECT_EQ(echo.got().All(), "ping\r\n");
    ExpectAnswer(Ask("TEST-UDP", {"127.0.0.1", echoPort.c_str(), "1000", "3", "ping", "5"}),
                 "re:pi", 1000);

    // Answer size 0: the datagram is sent and nothing awaited, even from a silent port.
    ExpectAnswer(Ask("TEST-UDP", {"127.0.0.1", Port(silent.port()).c_str(), "1000", "3", "x", "0"}),
                 "", 1000);
    // The wait is needed because the agent replies right after sending. One datagram is expected
    // although three attempts were allowed: with nothing awaited there is nothing to repeat.
    EXPECT_TRUE(WaitUntil([&] { return silent.got().Items().size() == 1; }, 2000));

    // Data larger than the answer buffer goes out whole; the answer is cut to 8192 bytes.
    const std::string big(8193, 'u');
    for (const char* size : {"-1", "8193", "100000"}) {
        SCOPED_TRACE(size);
        // The echo is 8196 bytes, "re:" and 8193 letters. The expected answer keeps 8192 of them:
        // the prefix and 8189 letters.
        ExpectAnswer(Ask("TEST-UDP", {"127.0.0.1", echoPort.c_str(), "1000", "1", S(big), size}),
                     ("re:" + big).substr(0, 8192), 1000);
        EXPECT_EQ(echo.got().Items().back().bytes, big);
    }
}

TEST_F(NetworkTest, UdpRetriesASilentPortWithOneSecondWaits) {
    UdpPeer silent(true);
    const std::string port = Port(silent.port());

    // 500 ms is rounded up to one second per attempt; each attempt sends the datagram again.
    int64_t ms = 0;
    // Three attempts of one second make about 3000 ms. With the 500 ms taken literally the total
    // would be near 1500 and miss the lower bound.
    EXPECT_EQ(AskTimed("TEST-UDP", {"127.0.0.1", port.c_str(), "500", "3", "hello%0A", "100"}, ms),
              (Lines_t{"301", "Timeout", "0"}));
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 4900);
    std::vector<Arrival> got = silent.got().Items();
    // Asserted because the checks below index the third item.
    ASSERT_EQ(got.size(), 3u);
    for (const Arrival& a : got) EXPECT_EQ(a.bytes, "hello\n");
    // Two full waits lie between the first and the third datagram, 2000 ms less the tolerance, so
    // the attempts are spread out and not sent in one burst.
    EXPECT_GE(got[2].ms - got[0].ms, 1900);

    // Just under two seconds is one second.
    EXPECT_EQ(AskTimed("TEST-UDP", {"127.0.0.1", port.c_str(), "1999", "1", "again", "100"}, ms),
              (Lines_t{"301", "Timeout", "0"}));
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1900);
    // The three from before and one more: a single attempt sends a single datagram.
    EXPECT_EQ(silent.got().Items().size(), 4u);
}

TEST_F(NetworkTest, UdpFailures) {
    UdpPeer silent(true);
    const std::string port = Port(silent.port());
    // The third line tells the stage: -2 when the host can't be resolved, -4 for the later
    // failures in this table. Unlike TEST-TCP, empty data is a wrong parameter here, and port 0
    // gives the EINVAL text instead of a refused connection. 70000 bytes exceed the 65507 that an
    // IPv4 UDP datagram can carry.
    struct Case {
        const char* host;
        std::string port, timeout, attempts, data, size;
        Lines_t expected;
    } cases[] = {
        {"127.0.0.1", port, "1000", "0", "x", "100", {"501", "Wrong parameter"}},
        // A negative count would make no attempt at all: refused as a wrong count.
        {"127.0.0.1", port, "1000", "-2", "x", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1000", "", "x", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1000", "1", "", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", "x", "1000", "1", "x", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1s", "1", "x", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1000", "one", "x", "100", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1000", "1", "x", "1e3", {"501", "Wrong parameter"}},
        {"no-such-host.invalid",
         port,
         "1000",
         "2",
         "x",
         "100",
         {"301", "Cannot resolve server name to IP address", "-2"}},
        {"::g",
         port,
         "1000",
         "1",
         "x",
         "100",
         {"301", "Cannot resolve server name to IP address", "-2"}},
        {"127.0.0.1", "70000", "1000", "1", "x", "100", {"301", SysText(EINVAL), "-4"}},
        {"127.0.0.1", "0", "1000", "1", "x", "100", {"301", SysText(EINVAL), "-4"}},
        // More than one datagram can carry.
        {"127.0.0.1",
         port,
         "1000",
         "1",
         std::string(70000, 'x'),
         "100",
         {"301", SysText(EMSGSIZE), "-4"}},
    };
    for (const Case& c : cases) {
        // The trace gives the length of the data and not the data, as one row holds 70000 bytes.
        SCOPED_TRACE(std::string(c.host) + ":" + c.port + " " + c.timeout + " " + c.attempts + " " +
                     c.size + " data " + std::to_string(c.data.size()));
        EXPECT_EQ(Ask("TEST-UDP", {c.host, c.port.c_str(), c.timeout.c_str(), c.attempts.c_str(),
                                   S(c.data), c.size.c_str()}),
                  c.expected);
    }
    // None of them sent anything.
    EXPECT_TRUE(silent.got().Items().empty());
}

// ---- ACT-TCPUDPsend ----

// Host, port, protocol, first data, delay in seconds, second data.
TEST_F(NetworkTest, SendOverTcpTwoPartsOnOneConnection) {
    Recorder chunks;
    std::atomic<int> connections{0};
    peers::TcpPeer peer([&](int fd) {
        // Counts accepted connections, which tells two parts on one connection from two
        // connections with one part each.
        connections++;
        char buf[65536];
        // Reads until the agent closes or nothing comes for 5 seconds. Each recv becomes one item
        // with its own time, which is how the pause between the parts is measured.
        while (peers::Readable(fd, 5000)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            chunks.Add(std::string(buf, static_cast<size_t>(n)));
        }
    });
    const std::string port = Port(peer.port());

    int64_t ms = 0;
    EXPECT_EQ(
        AskTimed("ACT-TCPUDPsend", {"127.0.0.1", port.c_str(), "0", "one%0D%0A", "2", "two"}, ms),
        (Lines_t{"200", "Data has been sent"}));
    // The agent's reply comes after the delay of 2 seconds, so success is reported for both parts
    // and not for the first alone.
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4000);
    // "Data has been sent" speaks for the agent's side only; the peer's thread may still be
    // reading, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return chunks.All() == "one\r\ntwo"; }, 3000)) << chunks.All();
    std::vector<Arrival> got = chunks.Items();
    // TCP keeps no message borders. The parts arrive as two items because the 2 seconds between
    // them let the peer read the first before the second is sent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, "one\r\n");
    EXPECT_GE(got[1].ms - got[0].ms, 1900);
    EXPECT_EQ(connections.load(), 1);

    // Without second data nothing more is sent and there is no wait (not the 30 s asked).
    EXPECT_EQ(AskTimed("ACT-TCPUDPsend", {"127.0.0.1", port.c_str(), "0", "three", "30", ""}, ms),
              (Lines_t{"200", "Data has been sent"}));
    EXPECT_LT(ms, 5000);
    // Data of any length goes out whole.
    const std::string big(100000, 'd');
    EXPECT_EQ(Ask("ACT-TCPUDPsend", {"127.0.0.1", port.c_str(), "0", S(big), "0", ""}),
              (Lines_t{"200", "Data has been sent"}));
    const std::string before = "one\r\ntwothree";
    // The size is compared because the number of chunks isn't fixed: 100000 bytes don't fit the
    // handler's buffer of 65536. The total is 13 + 100000 = 100013 bytes, counted over all three
    // connections.
    EXPECT_TRUE(WaitUntil([&] { return chunks.All().size() == before.size() + big.size(); }, 3000));
    EXPECT_EQ(chunks.All(), before + big);
    // One connection for each of the three requests.
    EXPECT_EQ(connections.load(), 3);
}

TEST_F(NetworkTest, SendOverUdpAsSeparateDatagrams) {
    UdpPeer peer(true);
    const std::string port = Port(peer.port());
    // Any protocol text other than "0" is UDP.
    EXPECT_EQ(Ask("ACT-TCPUDPsend", {"127.0.0.1", port.c_str(), "1", "one%0A", "1", "two"}),
              (Lines_t{"200", "Data has been sent"}));
    // A negative delay is still a number and is accepted; with no second data it has nothing to
    // delay.
    EXPECT_EQ(Ask("ACT-TCPUDPsend",
                  {"127.0.0.1", port.c_str(), "udp", S(std::string(8193, 'u')), "-3", ""}),
              (Lines_t{"200", "Data has been sent"}));
    // Two datagrams from the first request and one from the second, because empty second data
    // sends nothing.
    ASSERT_TRUE(WaitUntil([&] { return peer.got().Items().size() == 3; }, 3000));
    std::vector<Arrival> got = peer.got().Items();
    EXPECT_EQ(got[0].bytes, "one\n");
    EXPECT_EQ(got[1].bytes, "two");
    // The delay of 1 second between the two parts, less 100 ms of tolerance.
    EXPECT_GE(got[1].ms - got[0].ms, 900);
    EXPECT_EQ(got[2].bytes, std::string(8193, 'u'));
}

TEST_F(NetworkTest, SendFailures) {
    peers::HeldPort refused(SOCK_STREAM);
    UdpPeer silent(true);
    const std::string refusedPort = Port(refused.port());
    const std::string udpPort = Port(silent.port());
    // These replies have no third line with a code. An empty host is a wrong parameter here, where
    // TEST-TCP reports a name that can't be resolved. Port "70000" passes as a number and fails
    // with EINVAL over both protocols.
    struct Case {
        const char* host;
        std::string port, protocol, first, delay;
        Lines_t expected;
    } cases[] = {
        {"127.0.0.1", refusedPort, "0", "x", "0", {"301", SysText(ECONNREFUSED)}},
        {"no-such-host.invalid",
         udpPort,
         "0",
         "x",
         "0",
         {"301", "Cannot resolve server name to IP address"}},
        {"::g", udpPort, "1", "x", "0", {"301", "Cannot resolve server name to IP address"}},
        {"127.0.0.1", "70000", "0", "x", "0", {"301", SysText(EINVAL)}},
        {"127.0.0.1", "70000", "1", "x", "0", {"301", SysText(EINVAL)}},
        {"127.0.0.1", udpPort, "1", std::string(70000, 'x'), "0", {"301", SysText(EMSGSIZE)}},
        {"", udpPort, "1", "x", "0", {"501", "Wrong parameter"}},
        {"127.0.0.1", udpPort, "1", "", "0", {"501", "Wrong parameter"}},
        {"127.0.0.1", "x", "1", "x", "0", {"501", "Wrong parameter"}},
        {"127.0.0.1", udpPort, "1", "x", "2s", {"501", "Wrong parameter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port + " " + c.protocol + " " + c.delay +
                     " data " + std::to_string(c.first.size()));
        // Second data is given in each row, so a request that went on after its first part had
        // failed would still send "second" and show up at the silent port.
        EXPECT_EQ(Ask("ACT-TCPUDPsend", {c.host, c.port.c_str(), c.protocol.c_str(), S(c.first),
                                         c.delay.c_str(), "second"}),
                  c.expected);
    }
    EXPECT_TRUE(silent.got().Items().empty());
}

// A peer that takes the connection and reads nothing leaves the agent's send waiting; the
// wait ends at the session's time-out, and a send that got only part of the data out is a
// failure, not "Data has been sent".
class NetworkSendDeadlineTest : public NetworkTest {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp, which starts the agent with config_ as it is then.
        config_.Set("timeout", "1000");
        NetworkTest::SetUp();
    }

    // A large request, sealed before the connection is made; ms is the time from connecting
    // to the reply. Each byte of a request costs the agent a block of the cipher, so an
    // instrumented build takes many seconds over megabytes before it acts: the client waits
    // as long as Ask does.
    Lines_t AskLarge(const char* command, std::initializer_list<String> params, int64_t& ms) {
        String key, text, error;
        // Sealing megabytes takes time on the client too; done before start is read, it stays out
        // of the measured span.
        const String packet = zqSealRequest(kPassword, zqBuildRequestText(command, params), key);
        TZibConnection conn;
        const int64_t start = NowMs();
        // These checks don't stop the function, since an ASSERT can't be used where a value is
        // returned. If a step fails, ReadReply fails too and the caller gets an empty list.
        EXPECT_EQ(conn.Connect("127.0.0.1", agent().Port(), 2000, error), ZQ_OK) << Text(error);
        EXPECT_EQ(conn.Send(packet, kReplyWaitMs, error), ZQ_OK) << Text(error);
        const int r = conn.ReadReply(key, text, kReplyWaitMs, error);
        ms = NowMs() - start;
        EXPECT_EQ(r, ZQ_OK) << command << ": " << Text(error);
        return r == ZQ_OK ? Lines(text) : Lines_t();
    }
};

// Three large requests to peers that leave data unread. The shared flags hold a peer back until
// the agent has replied, and then show how much had got through.
TEST_F(NetworkSendDeadlineTest, APeerThatTakesNotAllOfTheDataIsAFailure) {
    // More than the socket buffers of both ends hold together.
    const String big = S(std::string(8 << 20, 'd'));
    // 8 << 20 is 8388608 bytes.
    const size_t bigSize = static_cast<size_t>(big.Length());
    std::atomic<bool> answered{false};
    std::atomic<size_t> took{0};
    std::atomic<bool> drained{false};
    // Reads nothing until the agent has answered, then what got through.
    peers::TcpPeer stuck([&](int fd) {
        // The limit is twice the client's own wait, so the peer doesn't start reading while the
        // reply is still pending, yet the handler ends even if the flag is never set.
        WaitUntil([&] { return answered.load(); }, 2 * kReplyWaitMs);
        took = peers::RecvCount(fd, bigSize, 5000);
        // Set after took, so a test that sees drained may read the final count.
        drained = true;
    });
    // Reads a little and closes with the rest unread.
    peers::TcpPeer closing([](int fd) { peers::RecvCount(fd, 65536, 2000); });

    int64_t ms = 0;
    Lines_t lines = AskLarge("ACT-TCPUDPsend",
                             {"127.0.0.1", Port(stuck.port()).c_str(), "0", big, "0", "more"}, ms);
    // Must come after the reply. Set earlier, it would let the peer empty the buffers, and the
    // agent's send could go through instead of running into the time-out.
    answered = true;
    EXPECT_EQ(lines, (Lines_t{"301", "Timeout"}));
    // Only a lower bound, from the time-out of 1000 ms. The time to decrypt the request depends on
    // the build, so an upper one would be unreliable.
    EXPECT_GE(ms, 900);
    EXPECT_TRUE(WaitUntil([&] { return drained.load(); }, 10000));
    // Together the two bounds show a partial send: some bytes reached the peer, so the connection
    // worked, but not all of them.
    EXPECT_GT(took.load(), 0u);
    EXPECT_LT(took.load(), bigSize);

    lines = AskLarge("ACT-TCPUDPsend",
                     {"127.0.0.1", Port(closing.port()).c_str(), "0", big, "0", ""}, ms);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "301");
    // Which error the agent sees depends on timing: a send that meets the reset reports
    // ECONNRESET, one made after it was already reported gives EPIPE.
    EXPECT_TRUE(lines[1] == SysText(ECONNRESET) || lines[1] == SysText(EPIPE)) << lines[1];

    // A "TEST-TCP" time-out below 0 waits for nothing, sending included.
    answered = false;
    // Both flags are reset before the stuck peer is used again. The earlier handler has finished
    // by then, as drained was awaited, so it can't set them for the new round.
    drained = false;
    lines = AskLarge("TEST-TCP", {"127.0.0.1", Port(stuck.port()).c_str(), "-1", big, "10"}, ms);
    answered = true;
    EXPECT_EQ(lines, (Lines_t{"301", "Timeout", "0"}));
    EXPECT_TRUE(WaitUntil([&] { return drained.load(); }, 10000));
    EXPECT_TRUE(agent().Running());
}

// ---- ACT-Syslog ----

// Host, port, facility, severity, message.
TEST_F(NetworkTest, SyslogSendsOneDatagram) {
    UdpPeer receiver(true);
    // The priority is facility times 8 plus severity: 1 * 8 + 6 = 14, the "<14>" at the start of
    // the datagram. The message also shows that encoded line breaks are decoded while a lone
    // percent sign stays as it is.
    EXPECT_EQ(Ask("ACT-Syslog",
                  {"127.0.0.1", Port(receiver.port()).c_str(), "1", "6", "disk ok%0D%0A 100% "}),
              (Lines_t{"200", "Syslog: Data to 127.0.0.1 has been sent"}));
    ASSERT_TRUE(WaitUntil([&] { return receiver.got().Items().size() == 1; }, 3000));
    const std::string got = receiver.got().Items()[0].bytes;
    // Time and sender address vary by run and host, so only their form is checked. The day may be
    // padded with a blank, and [0-6] lets a leap second pass. The pattern ends with the message,
    // so no line break is added after it.
    const std::regex shape(
        "<14>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
        "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ QD ZIB: disk ok\r\n 100% ");
    EXPECT_TRUE(std::regex_match(got, shape)) << got;
}

// ---- The same over IPv6 ----

// A name this host resolves to ::1, or "" when none of the usual ones does.
std::string NameOfIPv6Loopback() {
    for (const char* name : {"localhost", "ip6-localhost", "localhost6", "ip6-loopback"}) {
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // A name unknown here, or known only for IPv4, is no failure; the next one is tried.
        if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) continue;
        sockaddr_in6 a{};
        // Copied out so that the list can be freed before the comparison. Only the first address
        // of a name is looked at, so one that lists ::1 later is passed over.
        memcpy(&a, res->ai_addr, sizeof(a));
        freeaddrinfo(res);
        if (memcmp(&a.sin6_addr, &in6addr_loopback, sizeof(a.sin6_addr)) == 0) return name;
    }
    return "";
}

// Every network test and action against peers on ::1, named the ways a host can be: the
// replies and codes are those of the same peers on 127.0.0.1.
void ExpectIPv6PeersServed(NetworkTest& t, const std::string& host, bool family6Only) {
    SCOPED_TRACE("host " + host);
    const char* h = host.c_str();
    Recorder tcpGot;
    peers::TcpPeer answering(
        [&](int fd) {
            const std::string got = peers::RecvSome(fd, 1000);
            tcpGot.Add(got);
            peers::SendText(fd, "re:" + got);
            peers::PeerClosed(fd, 2000);
        },
        AF_INET6);
    peers::TcpPeer closing([](int) {}, AF_INET6);
    UdpPeer echo(false, AF_INET6);
    UdpPeer silent(true, AF_INET6);
    // A failed bind leaves the port at -1; stopping here gives a clear cause instead of a row of
    // failed replies.
    ASSERT_GT(answering.port(), 0);
    ASSERT_GT(echo.port(), 0);
    const std::string tcpPort = Port(answering.port()), udpPort = Port(echo.port());
    const std::string silentPort = Port(silent.port());

    ExpectAnswer(t.Ask("TEST-TCP", {h, tcpPort.c_str(), "2000", "ping%0D%0A", "100"}),
                 "re:ping%0D%0A", 2000);
    // Empty data again, so the peer's close stays orderly and the code is 0.
    EXPECT_EQ(t.Ask("TEST-TCP", {h, Port(closing.port()).c_str(), "2000", "", "100"}),
              (Lines_t{"301", "", "0"}));
    ExpectAnswer(t.Ask("TEST-UDP", {h, udpPort.c_str(), "1000", "1", "ping", "100"}), "re:ping",
                 1000);
    // The "x" sent here is the first of the three datagrams that the silent peer is checked for at
    // the end.
    EXPECT_EQ(t.Ask("TEST-UDP", {h, silentPort.c_str(), "1000", "1", "x", "100"}),
              (Lines_t{"301", "Timeout", "0"}));
    if (family6Only) {
        // A port nobody holds on ::1; the name's other addresses might answer.
        peers::HeldPort refused(SOCK_STREAM, AF_INET6);
        EXPECT_EQ(t.Ask("TEST-TCP", {h, Port(refused.port()).c_str(), "2000", "x", "100"}),
                  (Lines_t{"301", SysText(ECONNREFUSED), "-6"}));
        EXPECT_EQ(t.Ask("ACT-TCPUDPsend", {h, Port(refused.port()).c_str(), "0", "x", "0", ""}),
                  (Lines_t{"301", SysText(ECONNREFUSED)}));
    }

    EXPECT_EQ(t.Ask("ACT-TCPUDPsend", {h, tcpPort.c_str(), "0", "one", "0", ""}),
              (Lines_t{"200", "Data has been sent"}));
    // The bytes of two connections, TEST-TCP and the send action, joined in the order of the
    // requests.
    EXPECT_TRUE(WaitUntil([&] { return tcpGot.All() == "ping\r\n" + std::string("one"); }, 3000))
        << tcpGot.All();
    EXPECT_EQ(t.Ask("ACT-TCPUDPsend", {h, silentPort.c_str(), "1", "two", "0", ""}),
              (Lines_t{"200", "Data has been sent"}));
    // The reply repeats the host as it was given, so "[::1]" keeps its brackets.
    EXPECT_EQ(t.Ask("ACT-Syslog", {h, silentPort.c_str(), "1", "6", "disk ok"}),
              (Lines_t{"200", "Syslog: Data to " + host + " has been sent"}));
    // One datagram each from TEST-UDP, the send action and the syslog action. The requests ran one
    // after another, which fixes the order.
    ASSERT_TRUE(WaitUntil([&] { return silent.got().Items().size() == 3; }, 3000));
    const std::vector<Arrival> got = silent.got().Items();
    EXPECT_EQ(got[0].bytes, "x");
    EXPECT_EQ(got[1].bytes, "two");
    EXPECT_EQ(got[2].bytes.substr(0, 4), "<14>");
    // The last 16 characters, the length of the expected text. Only the two ends are compared,
    // since the time and address between them vary.
    EXPECT_EQ(got[2].bytes.substr(got[2].bytes.size() - 16), " QD ZIB: disk ok");
}

TEST_F(NetworkTest, IPv6PeersByAddress) {
    if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    // The same address in short form, in brackets and written out in full.
    for (const char* host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"})
        ExpectIPv6PeersServed(*this, host, true);
    EXPECT_TRUE(agent().Running());
}

// By the machine's own name for ::1 where it has one, and by names of a hosts file of the
// test's own: one of ::1 alone, and one of ::1 and then 127.0.0.1.
TEST_F(NetworkTest, IPv6PeersByName) {
    if (!peers::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    const std::string name = NameOfIPv6Loopback();
    if (!name.empty()) ExpectIPv6PeersServed(*this, name, false);
    PrivateHosts hosts(dir_, "::1 zib-v6.test\n::1 zib-both.test\n127.0.0.1 zib-both.test\n");
    std::string why;
    // Without a private hosts file the rest can't run. If the machine's own name was tried above,
    // the test ends as passed for that part; otherwise nothing was tested and it is skipped with
    // both reasons.
    if (!hosts.Available(why)) {
        if (name.empty())
            GTEST_SKIP()
                << "no name resolves to ::1 here (/etc/hosts has no localhost, ip6-localhost, "
                   "localhost6 or ip6-loopback for ::1), and "
                << why;
        return;
    }
    // The running agent has to go first, as the next one is started with the same folder and
    // config_.
    agent_.reset();
    unlink(dir_.File("console.out").c_str());
    // The new agent takes the place of the fixture's own, so Ask, which goes through agent(),
    // reaches it without change.
    agent_.reset(hosts.StartAgent(dir_, config_));
    ASSERT_TRUE(agent().WaitListening()) << agent().Output() << agent().ErrorOutput();
    ExpectIPv6PeersServed(*this, "zib-v6.test", true);
    ExpectIPv6PeersServed(*this, "zib-both.test", false);
    EXPECT_TRUE(agent().Running());
}

TEST_F(NetworkTest, SyslogFailures) {
    UdpPeer receiver(true);
    const std::string port = Port(receiver.port());
    // Severity is accepted from 0 to 7: the rows with 8 and -1 are refused. An empty severity
    // counts as 0, while text that isn't a number gives "501", as does an empty host.
    struct Case {
        const char* host;
        std::string port, facility, severity, message;
        Lines_t expected;
    } cases[] = {
        {"127.0.0.1", port, "1", "8", "m", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1", "-1", "m", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "1", "", "m", {"200", "Syslog: Data to 127.0.0.1 has been sent"}},
        {"127.0.0.1", port, "1", "x", "m", {"501", "Wrong parameter"}},
        {"127.0.0.1", port, "user", "6", "m", {"501", "Wrong parameter"}},
        {"127.0.0.1", "514/udp", "1", "6", "m", {"501", "Wrong parameter"}},
        {"", port, "1", "6", "m", {"501", "Wrong parameter"}},
        {"no-such-host.invalid",
         port,
         "1",
         "6",
         "m",
         {"301", "Cannot resolve server name to IP address"}},
        {"::g", port, "1", "6", "m", {"301", "Cannot resolve server name to IP address"}},
        {"127.0.0.1", "70000", "1", "6", "m", {"301", SysText(EINVAL)}},
        {"127.0.0.1", port, "1", "6", std::string(70000, 'm'), {"301", SysText(EMSGSIZE)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port + " " + c.facility + "." + c.severity +
                     " message " + std::to_string(c.message.size()));
        EXPECT_EQ(Ask("ACT-Syslog", {c.host, c.port.c_str(), c.facility.c_str(), c.severity.c_str(),
                                     S(c.message)}),
                  c.expected);
    }
    // Only the one accepted request sent a datagram, with severity 0 for the empty text.
    ASSERT_TRUE(WaitUntil([&] { return receiver.got().Items().size() == 1; }, 2000));
    // Facility 1 and severity 0 give 1 * 8 + 0 = 8.
    EXPECT_EQ(receiver.got().Items()[0].bytes.substr(0, 3), "<8>");
}

// ---- disabled ----

class NetworkDisabledTest : public AgentTestBase {
protected:
    void SetUp() override {
        config_.Set("tcp", "0").Set("udp", "0").Set("tcpudpaction", "0").Set("syslogaction", "0");
        Start();
    }
};

TEST_F(NetworkDisabledTest, RefusedBeforeTheParametersAreRead) {
    UdpPeer peer(true);
    const std::string port = Port(peer.port());
    struct Case {
        const char* command;
        const char* text;
    } cases[] = {
        {"TEST-TCP", "test is not allowed"},
        {"TEST-UDP", "test is not allowed"},
        {"ACT-TCPUDPsend", "operation is not allowed"},
        {"ACT-Syslog", "operation is not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A request with port "x" would give "501" if its parameters were read. The same "600" for
        // a good port and for "x" shows that the switch is looked at first.
        for (const std::string& p : {port, std::string("x")}) {
            String reply;
            ASSERT_EQ(agent().Query(c.command, {"127.0.0.1", p.c_str(), "1", "1", "m", "0"}, reply),
                      ZQ_OK);
            EXPECT_EQ(Lines(reply), (Lines_t{"600", c.text}));
        }
    }
    // That nothing arrives can't be waited for, so a stray datagram gets 100 ms to show up before
    // the check.
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    EXPECT_TRUE(peer.got().Items().empty());
}

// ---- a real syslog receiver ----

int FreeUdpPort() {
    // The socket just finds a port. It is closed again before the return because the receiver has
    // to bind that port itself. The result is -1 if the bind fails.
    int fd = peers::BoundSocket(SOCK_DGRAM);
    const int port = fd >= 0 ? peers::PortOf(fd) : -1;
    if (fd >= 0) close(fd);
    return port;
}

TEST_F(NetworkTest, SyslogReachesARealReceiver) {
    const std::string binary = RsyslogReceiver::Binary();
    if (binary.empty()) GTEST_SKIP() << "rsyslogd is not installed: the receiver test is skipped";
    TempDir dir;
    const int port = FreeUdpPort();
    RsyslogReceiver receiver(dir, binary,
                             "module(load=\"imudp\")\n"
                             "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                                 Port(port) + "\")\n");
    // Listening once a bind of our own to its port is refused.
    ASSERT_TRUE(receiver.WaitReady(
        [port] {
            // A bind that succeeds means the receiver isn't there yet; the socket is closed at
            // once so that it doesn't take the port from the receiver it waits for.
            int fd = peers::BoundSocket(SOCK_DGRAM, port);
            if (fd >= 0) close(fd);
            return fd < 0;
        },
        10000))
        << receiver.Output();

    struct Case {
        const char* facility;
        const char* severity;
        // Facility times 8 plus severity: 1 * 8 + 6 = 14, 16 * 8 + 3 = 131 and 4 * 8 + 0 = 32. The
        // names are the words the receiver is expected to write for the same pair.
        const char* pri;
        const char* names;
    } cases[] = {
        {"1", "6", "14", "user info"},
        {"16", "3", "131", "local0 err"},
        {"4", "0", "32", "auth emerg"},
    };
    // The process number sets the messages of this run apart.
    const std::string marker = "zib-e2e-" + std::to_string(getpid());
    for (const Case& c : cases) {
        // With the priority in the text each case has a message of its own, which the second loop
        // rebuilds in the same way to find its line.
        const std::string message = marker + " " + c.pri + " disk ok";
        EXPECT_EQ(Ask("ACT-Syslog",
                      {"127.0.0.1", Port(port).c_str(), c.facility, c.severity, message.c_str()}),
                  (Lines_t{"200", "Syslog: Data to 127.0.0.1 has been sent"}));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pri);
        const std::string message = marker + " " + c.pri + " disk ok";
        std::string line;
        const bool found = WaitUntil(
            [&] {
                const std::string all = ReadFile(receiver.Received());
                // The line break is part of the search, so a line still being written doesn't
                // match and is looked for again in the next round.
                const size_t at = all.find(message + "\n");
                if (at == std::string::npos) return false;
                // Finds the start of the line. In "A\nB msg\n" the message "msg" is at 4 and the
                // break before it at 1, so the line begins at 2 and is 4 + 3 - 2 = 5 characters
                // long: "B msg". Without an earlier break it begins at 0.
                const size_t begin = all.rfind('\n', at);
                line =
                    all.substr(begin == std::string::npos ? 0 : begin + 1,
                               at + message.size() - (begin == std::string::npos ? 0 : begin + 1));
                return true;
            },
            10000);
        ASSERT_TRUE(found) << ReadFile(receiver.Received()) << receiver.Output();
        // The number and names before "<" are the receiver's reading of the priority; the rest is
        // the datagram's own text. The message can go into the pattern unescaped, as it holds only
        // letters, digits, hyphens and blanks.
        const std::regex shape(std::string(c.pri) + " " + c.names + " <" + c.pri +
                               ">(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                               "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                               "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ QD ZIB: " +
                               message);
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
}

}  // namespace
