// The client module against small agents on loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proto_test_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"
#include "util/platform.h"

namespace {

// A one-connection server on 127.0.0.1 that runs a handler on the accepted socket.
class LoopbackServer {
public:
    // Binds to port 0, so the system picks a free port, and reads the number back into port. The
    // socket listens before the thread starts, so a client may connect as soon as the constructor
    // returns, even if accept has not been reached. Twofish_initialise runs here because both the
    // handler and the client side of a test use encrypted packets.
    explicit LoopbackServer(std::function<void(int)> handler) {
        Twofish_initialise();
        lsock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(lsock, 4);
        worker = std::thread([this, handler] {
            int c = accept(lsock, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before any client came.
            if (c < 0) return;
            timeval tv = {5, 0};  // never let a broken test hang the suite
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The handler only borrows the socket; it is closed here once the handler returns,
            // which the client sees as the end of the stream.
            handler(c);
            close(c);
        });
    }
    // The order matters. The shutdown wakes a thread still waiting in accept, the join waits for
    // the handler to end, and only then is the descriptor closed, so the thread cannot use a
    // number that has been given to something else.
    ~LoopbackServer() {
        shutdown(lsock, SHUT_RDWR);
        worker.join();
        close(lsock);
    }
    int port = 0;

private:
    int lsock = -1;
    std::thread worker;
};

// Repeats because send may take only part of the data. An error ends it quietly, and the client
// then sees a short or missing reply.
void SendAll(int s, const String& bytes) {
    int off = 0;
    while (off < bytes.Length()) {
        ssize_t r = send(s, bytes.Data() + off, static_cast<size_t>(bytes.Length() - off), 0);
        if (r <= 0) return;
        off += static_cast<int>(r);
    }
}

// Reads a request the way a session does; 1 when it opened with the password.
int ReadRequest(int s, const String& password, PXRequest& req) {
    char buf[1024];
    // TCP keeps no packet borders, so data is added until the packet is complete. A close or the
    // receive time-out before that counts as a failed request.
    while (!req.WholePacket()) {
        ssize_t r = recv(s, buf, sizeof buf, 0);
        if (r <= 0) return 0;
        req.text.AddData(buf, static_cast<int>(r));
    }
    in_addr peer;
    peer.s_addr = htonl(INADDR_LOOPBACK);
    // On success this replaces the sealed packet in req.text with the plain request and fills in
    // the session key, which the handlers need for their reply.
    return req.ParseInitRequest(password, peer);
}

// Takes the whole request and leaves it unanswered. Reading it first keeps the close
// orderly: closing with unread bytes would reset the connection and drop what was sent.
void Drain(int s) {
    PXRequest req;
    // The result does not matter, only that the bytes have been taken off the socket.
    ReadRequest(s, S("bad"), req);
}

// A minimal agent: replies "200" and the received command line; no reply on a bad packet.
void EchoAgent(int s) {
    PXRequest req;
    if (!ReadRequest(s, S("pw"), req)) return;
    ZIBReply reply;
    // Sealed with the key that came inside the request, the only one the client will open the
    // reply with.
    reply.InitPacket(nullptr, req.GetSessionKey());
    reply.SetResult("200");
    reply.AddStringParam(req.GetParam(1, 1), 0);
    // The count includes the command line itself: a command with two parameters gives 3.
    reply.AddIntParam(req.GetParamsCount());
    reply.FinalizePacket();
    // In three pieces, so the client has to assemble the reply.
    const int n = reply.text.Length();
    // Two bytes are only half of the four-byte length field, so the client cannot even know the
    // size after the first piece. With n = 40 the pieces are bytes 1 to 2, 3 to 22, and 23 to the
    // end, as Copy counts from 1.
    SendAll(s, reply.text.Copy(1, 2));
    PlatformSleepMs(20);
    SendAll(s, reply.text.Copy(3, n / 2));
    PlatformSleepMs(20);
    SendAll(s, reply.text.Copy(3 + n / 2, n));
}

const int kTimeout = 3000;

}  // namespace

TEST(Client, RequestText) {
    // Each line ends in "\n" and a lone "\r" closes the request. An empty parameter stays as an
    // empty line below, so those after it keep their position.
    EXPECT_EQ(Str(zqBuildRequestText("GetInfo")), "GetInfo\n\r");
    EXPECT_EQ(Str(zqBuildRequestText("TEST-FileExists", {S("/tmp/x"), S(""), S("3")})),
              "TEST-FileExists\n/tmp/x\n\n3\n\r");
    // Built with an explicit length, as a plain literal would end at the NUL. The parameter must
    // pass through whole, making nine bytes in total.
    const String params[] = {S("a"), S(std::string("b\0c", 3))};
    EXPECT_EQ(Str(zqBuildRequestText("C", params, 2)), std::string("C\na\nb\0c\n\r", 9));
}

TEST(Client, SessionKeysAreFreshHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string k = Str(zqNewSessionKey());
        // 32 hex digits stand for 16 bytes.
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(k);
    }
    // The set drops duplicates, so a repeated key would make it smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Client, SealedRequestOpensOnTheAgentSide) {
    Twofish_initialise();
    String key;
    // The session key is made during sealing and handed back in key; the agent side must recover
    // the same one from the packet, or it could not seal a reply the client can open.
    String packet = zqSealRequest(S("pw"), zqBuildRequestText("GetInfo"), key);
    PXRequest req;
    req.text = packet;
    ASSERT_EQ(req.PacketStatus(), PACKET_WHOLE);
    in_addr peer = {};
    ASSERT_EQ(req.ParseInitRequest(S("pw"), peer), 1);
    EXPECT_EQ(Str(req.sessionKey), Str(key));
    EXPECT_EQ(Str(req.text), "GetInfo\n\r");

    // An empty request text still gets its length field.
    PXRequest empty;
    // Uses the lower-level call, where the caller supplies the session key.
    empty.text = zqBuildRequestPacket(S("pw"), S("12345678"), String());
    ASSERT_EQ(empty.ParseInitRequest(S("pw"), peer), 1);
    EXPECT_EQ(empty.text.Length(), 0);
}

TEST(Client, OpenReplyChecksLength) {
    Twofish_initialise();
    ZIBReply r;
    r.InitPacket(nullptr, S("key"));
    r.SetResult("200");
    r.FinalizePacket();
    String text;
    ASSERT_EQ(zqOpenReply(r.text, S("key"), text), 1);
    EXPECT_EQ(Str(text), "200\n\r");
    // The length inside the packet has to match exactly: one byte too many, one too few, and a
    // text shorter than the length field are all refused.
    String longer = r.text + "x";
    EXPECT_EQ(zqOpenReply(longer, S("key"), text), 0);
    EXPECT_EQ(zqOpenReply(r.text.Copy(1, r.text.Length() - 1), S("key"), text), 0);
    EXPECT_EQ(zqOpenReply(S("\x01"), S("key"), text), 0);
}

TEST(Client, QueryRoundTrip) {
    LoopbackServer server(EchoAgent);
    String reply, error;
    int r = zqQuery("127.0.0.1", server.port, S("pw"),
                    zqBuildRequestText("TEST-CPU", {S("p1"), S("p2")}), kTimeout, reply, error);
    ASSERT_EQ(r, ZQ_OK) << Str(error);
    // The status, the command as the agent read it, and the count of three lines, put together
    // again from the three pieces.
    EXPECT_EQ(Str(reply), "200\nTEST-CPU\n3\n\r");
}

TEST(Client, QueryFailures) {
    struct Case {
        const char* what;
        std::function<void(int)> agent;
        int want;
    } cases[] = {
        {"wrong password: no reply", EchoAgent, ZQ_CLOSED},  // the client sends "bad"
        {"closed after the request", Drain, ZQ_CLOSED},
        {"silent agent",
         [](int s) {
             // Goes on reading until the client gives up, so the connection stays open and the
             // client's own time limit has to end the wait.
             char b[64];
             while (recv(s, b, sizeof b, 0) > 0) {}
         },
         ZQ_TIMEOUT},
        {"negative length",
         [](int s) {
             Drain(s);
             // Read as a signed 32-bit number this is -1.
             SendAll(s, S("\xff\xff\xff\xff"));
         },
         ZQ_BADREPLY},
        {"oversized length",
         [](int s) {
             Drain(s);
             // The low byte comes first, so this announces 0x7f000001, about 2 GB. The client must
             // refuse it from the length alone and not wait for the data.
             SendAll(s, S(std::string("\x01\0\0\x7f", 4)));
         },
         ZQ_BADREPLY},
        {"truncated reply",
         [](int s) {
             Drain(s);
             // Announces 16 but sends three more bytes and closes. The length is plausible, so
             // this counts as a lost connection and not as a bad reply.
             SendAll(s, S(std::string("\x10\0\0\0abc", 7)));
         },
         ZQ_CLOSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, as one accepts a single connection.
        LoopbackServer server(c.agent);
        String reply, error;
        // Only the silent agent runs into the limit, so it gets a short one; the others keep the
        // long one so that a slow machine does not turn them into time-outs.
        const int timeout = c.want == ZQ_TIMEOUT ? 200 : kTimeout;
        int r = zqQuery("127.0.0.1", server.port, S("bad"), zqBuildRequestText("GetInfo"), timeout,
                        reply, error);
        EXPECT_EQ(r, c.want) << Str(error);
        EXPECT_GT(error.Length(), 0);
    }
}

TEST(Client, ConnectFailures) {
    // A port that nobody listens on: bound, then released.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(s);

    String reply, error;
    EXPECT_EQ(
        zqQuery("127.0.0.1", port, S("pw"), zqBuildRequestText("GetInfo"), kTimeout, reply, error),
        ZQ_REFUSED);
    // Port 0 cannot be connected to, and that is reported as a general error, not as a refusal.
    EXPECT_EQ(
        zqQuery("127.0.0.1", 0, S("pw"), zqBuildRequestText("GetInfo"), kTimeout, reply, error),
        ZQ_ERROR);
}

TEST(Client, ReplySealedWithAnotherKeyIsBad) {
    LoopbackServer server([](int s) {
        PXRequest req;
        if (!ReadRequest(s, S("pw"), req)) return;
        ZIBReply reply;
        reply.InitPacket(nullptr, S("not the session key"));
        reply.SetResult("200");
        reply.FinalizePacket();
        SendAll(s, reply.text);
    });
    TZibConnection conn;
    String error, text;
    ASSERT_EQ(conn.Connect("127.0.0.1", server.port, kTimeout, error), ZQ_OK);
    // A fixed session key keeps the garbage the client opens the same on every run.
    ASSERT_EQ(
        conn.Send(zqBuildRequestPacket(S("pw"), S("fixed key"), zqBuildRequestText("GetInfo")),
                  kTimeout, error),
        ZQ_OK);
    // The packet arrives complete with a plausible length, so it is the opening with the wrong key
    // that fails, not the transfer.
    EXPECT_EQ(conn.ReadReply(S("fixed key"), text, kTimeout, error), ZQ_BADREPLY);
}

// The connection stays usable after a reply, as the upgrade transfer needs.
TEST(Client, ConnectionCarriesMoreAfterTheReply) {
    LoopbackServer server([](int s) {
        PXRequest req;
        if (!ReadRequest(s, S("pw"), req)) return;
        ZIBReply first;
        first.InitPacket(nullptr, req.GetSessionKey());
        first.SetResult("200");
        first.FinalizePacket();
        SendAll(s, first.text);
        String data;
        char buf[256];
        // Waits for the five raw bytes of "bytes", which may arrive in pieces.
        while (data.Length() < 5) {
            ssize_t r = recv(s, buf, sizeof buf, 0);
            if (r <= 0) return;
            data.AddData(buf, static_cast<int>(r));
        }
        ZIBReply second;
        second.InitPacket(nullptr, req.GetSessionKey());
        // The data is added without a line end, yet the finished reply still closes with "\n\r".
        second.SetResult("300")->text += data;
        second.FinalizePacket();
        SendAll(s, second.text);
    });
    TZibConnection conn;
    String error, key, text;
    ASSERT_EQ(conn.Connect("localhost", server.port, kTimeout, error), ZQ_OK) << Str(error);
    ASSERT_EQ(
        conn.Send(zqSealRequest(S("pw"), zqBuildRequestText("UpgradeCode"), key), kTimeout, error),
        ZQ_OK);
    ASSERT_EQ(conn.ReadReply(key, text, kTimeout, error), ZQ_OK) << Str(error);
    EXPECT_EQ(Str(text), "200\n\r");
    // Goes out as it is, neither sealed nor given a length, so both sides must agree beforehand on
    // how much to expect.
    ASSERT_EQ(conn.Send(S("bytes"), kTimeout, error), ZQ_OK);
    // The session key of the request also opens the second reply; there is no new one for each
    // packet.
    ASSERT_EQ(conn.ReadReply(key, text, kTimeout, error), ZQ_OK) << Str(error);
    EXPECT_EQ(Str(text), "300\nbytes\n\r");
    String rest;
    // The agent has returned and closed by now, and ZQ_OK means that nothing came after the last
    // reply.
    EXPECT_EQ(conn.WaitClosed(kTimeout, rest), ZQ_OK);
}

TEST(Client, WaitClosedReportsStrayBytes) {
    // Sends without waiting for a request; the client sends none here, so the close leaves no
    // unread data behind.
    LoopbackServer server([](int s) { SendAll(s, S("junk")); });
    TZibConnection conn;
    String error, rest;
    ASSERT_EQ(conn.Connect("127.0.0.1", server.port, kTimeout, error), ZQ_OK);
    // Bytes before the close make the result ZQ_BADREPLY, and they are handed back in rest for the
    // caller to look at.
    EXPECT_EQ(conn.WaitClosed(kTimeout, rest), ZQ_BADREPLY);
    EXPECT_EQ(Str(rest), "junk");
}
