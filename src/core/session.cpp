// One client session: collect the request packet, open it, dispatch it, send the reply.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "core/dispatcher.h"
#include "core/replay.h"
#include "core/session.h"
#include "core/session_pool.h"
#include "core/upgrade.h"
#include "core/workgate.h"
#include "core/zib.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"
#include "util/lock.h"
#include "util/platform.h"

namespace {

const int CHUNK_SIZE = 1024;
// Longest single wait, so that the millisecond count always fits poll()'s int.
const int MAX_WAIT_MS = 3600 * 1000;
// No deadline at all.
const int64_t NEVER = INT64_MAX;

// Longest wait for a client that takes no bytes of its reply when the idle time-out is off.
const int SEND_WAIT_WITHOUT_TIMEOUT_MS = 60 * 1000;
// However slowly it trickles in, a whole request must have come within this long (or ten
// idle time-outs, if longer) of the connection.
const int64_t PACKET_DEADLINE_MS = 60 * 1000;

// Every wait of a session on its client, as moments of the monotonic clock: set once when the
// connection starts from the idle time-out the session started with, and only the idle one
// moved on as bytes come. A time-out of 0 sets none of them.
struct TDeadlines {
    int timeoutMs = 0;
    int64_t headBy = NEVER;    // without the password nobody holds a session for longer
    int64_t packetBy = NEVER;  // nor trickles a request in for ever
    int64_t idleBy = NEVER;    // the next byte, or the session ends
    int sendWaitMs = SEND_WAIT_WITHOUT_TIMEOUT_MS;  // a client that takes none of a reply

    void Start(int timeout, int64_t now) {
        timeoutMs = timeout;
        if (timeoutMs <= 0) return;
        headBy = now + timeoutMs;
        packetBy = now + std::max<int64_t>(PACKET_DEADLINE_MS, int64_t(timeoutMs) * 10);
        sendWaitMs = timeoutMs;
        Heard(now);
    }
    // The idle rule counts whole seconds: the session ends at the first second of the clock
    // later than that of the last bytes and the whole seconds of the time-out.
    void Heard(int64_t now) {
        if (timeoutMs > 0) idleBy = (now / 1000 + timeoutMs / 1000 + 1) * 1000;
    }
    // While the request comes: the idle deadline, and the head's or the whole packet's.
    int64_t RequestBy(int headChecked) const {
        return std::min(idleBy, headChecked ? packetBy : headBy);
    }
};

// Receives what the client sent into buf, waiting for it until the moment by. Returns the
// byte count, 0 when the client closed or the socket failed, -1 once by has passed.
ssize_t ReceiveBy(int sock, char* buf, size_t size, int64_t by) {
    for (;;) {
        const ssize_t got = recv(sock, buf, size, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        // Nothing there: sleep until data arrives or the deadline passes.
        const int64_t left = by == NEVER ? MAX_WAIT_MS : by - MonotonicMs();
        if (left <= 0) return -1;
        if (WaitFd(sock, POLLIN, std::min<int64_t>(left, MAX_WAIT_MS)) < 0) return 0;
    }
}

// Sends a sealed reply and logs a reply that could not be delivered. The last reply of a
// connection leaves with its end: the client sees both in one segment and need not wait for
// the session to wind up.
void Deliver(int sock, const TIPAddr& peer, const ZIBReply& reply, const TDeadlines& deadlines,
             int last) {
    const int r = SendAll(sock, reply.text.Data(), reply.text.Length(), deadlines.sendWaitMs,
                          last ? PlatformSendMoreFlag() : 0);
    if (last) shutdown(sock, SHUT_WR);
    if (r == 1) return;
    if (r == 0)
        showmessage("--> reply not sent: the client took none of it in time\n", peer, mtBad, 0);
    else
        showmessage("--> reply not sent: %s\n", peer, mtBad, 1,
                    GetErrorStr(errno).SetZero().Data());
}

// Every request's buffer beyond its first REQUEST_FREE_ROOM bytes is counted against one
// budget ("requestmemory", MiB) shared by all requests in flight, so that peers announcing
// large requests cannot make the agent hold more than that between them.
const int REQUEST_FREE_ROOM = 64 * 1024;
std::atomic<int64_t> requestBytesInFlight{0};

class TRequestRoom {
public:
    TRequestRoom() = default;
    TRequestRoom(const TRequestRoom&) = delete;
    TRequestRoom& operator=(const TRequestRoom&) = delete;
    ~TRequestRoom() { requestBytesInFlight.fetch_sub(charged); }

    // Makes room in text for n more bytes: doubling up to the announced whole, each step
    // charged to the budget first. 1 when there is room, 0 when the budget is taken, -1 when
    // memory is short.
    int Grow(String& text, int n, int announced, int budgetMiB) {
        const int need = text.Length() + n;
        if (need <= text.Capacity()) return 1;
        int want = text.Capacity() * 2;
        if (want > announced) want = announced;
        if (want < need) want = need;
        const int64_t charge = std::max(0, want - REQUEST_FREE_ROOM) - charged;
        if (charge > 0) {
            const int64_t budget = int64_t(budgetMiB > 0 ? budgetMiB : 1) << 20;
            int64_t now = requestBytesInFlight.load();
            do {
                if (now + charge > budget) return 0;
            } while (!requestBytesInFlight.compare_exchange_weak(now, now + charge));
            charged += charge;
        }
        return text.TryReserve(want) ? 1 : -1;
    }

private:
    int64_t charged = 0;
};

// The largest reply buffer a session thread keeps, so that a small reply allocates nothing.
const int REPLY_BUFFER_KEPT = 64 * 1024;

// Two buffers a session thread keeps from one session to the next: the message's text, and
// the reply's sealed packet or the request's session key. One that grew past its bound is let
// go, so that the memory of a peak returns.
struct TKeptBuffers {
    String text;
    String packetOrKey;
    void LetGoAbove(int bound) {
        if (text.Capacity() > bound) text = String();
        if (packetOrKey.Capacity() > bound) packetOrKey = String();
    }
};

// The reply's text and packet.
thread_local TKeptBuffers replyBuffers;

void KeepReplyBuffers(ZIBReply& reply) {
    reply.ReturnBuffers(replyBuffers.text, replyBuffers.packetOrKey);
    replyBuffers.LetGoAbove(REPLY_BUFFER_KEPT);
}

// The request's packet and session key (wiped on their way back), within the room a request
// has outside the shared budget.
thread_local TKeptBuffers requestBuffers;

void KeepRequestBuffers(PXRequest& request) {
    request.ReturnBuffers(requestBuffers.text, requestBuffers.packetOrKey);
    requestBuffers.LetGoAbove(REQUEST_FREE_ROOM);
}

// One session: its connection, the settings it started with (the idle time-out, and the
// password that its packet's digest is checked against as soon as it arrives), its deadlines,
// and its request on its way through.
struct TSession {
    int sock = -1;
    TIPAddr peer;
    TSessionEntry* entry = nullptr;
    PZIBSettings settings;
    TDeadlines deadlines;
    PXRequest request;
    UpgradeRec upgrade;
    int headChecked = 0;  // the digest and session key of the packet have been found good
    int announced = 0;    // the whole packet's length, once the head is checked
    TRequestRoom room;    // what the request's buffer holds of the shared budget
    const TPasswordKey* passwordKey = nullptr;  // derived when the first bytes come
    uint64_t keyDigest = 0;                     // of its session key, among the keys seen
};

// The answer at the end of an upgrade transfer: "200", or "300" and the reason.
void SendUpgradeResult(TSession& s, const String& error) {
    ZIBReply reply;
    reply.InitPacket(nullptr, s.upgrade.sessionKey);
    if (error.Length() > 0) reply.Fail(ZIB_RESULT_MANAGE_FAILED, error);
    else reply.SetResult(ZIB_RESULT_OK);
    reply.FinalizePacket();
    Deliver(s.sock, s.peer, reply, s.deadlines, 1);
}

enum TTakeIn { TAKE_MORE, TAKE_WHOLE, TAKE_END };

// Adds n received bytes to the request: room for them first, then the head checked as soon
// as it is in. TAKE_MORE while the packet is partial, TAKE_WHOLE once it is whole, TAKE_END
// when the session ends here.
TTakeIn TakeInRequest(TSession& s, const char* buf, int n) {
    SessionRead(s.entry);
    const int roomMade =
        s.headChecked ? s.room.Grow(s.request.text, n, s.announced, s.settings->requestMemory) : 1;
    if (roomMade <= 0) {
        showmessage(
            roomMade == 0
                ? "<-- Request of %d bytes refused: the memory for requests in flight is taken\n"
                : "<-- Request of %d bytes refused: out of memory\n",
            s.peer, mtBad, 1, s.announced);
        return TAKE_END;
    }
    s.request.text.AddData(buf, n);
    if (!s.headChecked) {
        if (!s.passwordKey) s.passwordKey = &PasswordKeyOf(s.settings, s.settings->password);
        const int head = s.request.EarlyCheck(*s.passwordKey, s.peer);
        if (head == PACKET_PARTIAL) return TAKE_MORE;
        if (head == PACKET_REFUSED || head == PACKET_INVALID) {
            showmessage("<-- Invalid PX request received\n", s.peer,
                        head == PACKET_REFUSED ? mtBad : mtInfo, 0);
            return TAKE_END;
        }
        s.headChecked = 1;
        // Showing the digest proves little (it travels in clear): the session still gives
        // way at the cap until its whole request is in, and its room grows only as its
        // bytes come.
        s.announced = DecodeLength(s.request.text.Data(), 4) + 4;
    }
    if (!s.request.WholePacket()) return TAKE_MORE;
    SessionHasWholeRequest(s.entry);
    // Evicted meanwhile, its socket shut down: the next read tells.
    if (!s.request.WholePacket()) return TAKE_MORE;
    return TAKE_WHOLE;
}

// Reads until the request packet is whole, within the idle and the packet deadlines. 1 when
// it is, 0 when the session ends without an answer.
int ReadRequest(TSession& s) {
    char buf[CHUNK_SIZE];
    for (;;) {
        const ssize_t got =
            ReceiveBy(s.sock, buf, sizeof(buf), s.deadlines.RequestBy(s.headChecked));
        if (got <= 0) return 0;  // time-out, closed by the peer, or a failed read
        s.deadlines.Heard(MonotonicMs());
        const TTakeIn taken = TakeInRequest(s, buf, (int)got);
        if (taken == TAKE_END) return 0;
        if (taken == TAKE_WHOLE) return 1;
    }
}

// Opens the whole packet with the password, has the dispatcher answer it and sends the reply:
// the connection's last, unless the request started an upgrade. The work before the send
// waits for its place among the requests at work.
void Answer(TSession& s) {
    // Opening, answering and sealing take a place at work; sending does not.
    TWorkPlace place(s.peer);
    int authFailed = 0;
    if (!s.request.ParseInitRequest(*s.passwordKey, s.peer, &authFailed)) {
        // Also where a packet announcing an impossible length ends: nothing more is read.
        // A wrong password or session key is a failure event: someone is guessing.
        showmessage("<-- Invalid PX request received\n", s.peer, authFailed ? mtBad : mtInfo, 0);
        ForgetSeenKey(s.keyDigest);
        return;
    }
    showmessage("<-- Correct PX request received\n", s.peer, mtInfo, 0);
    ZIBReply reply;
    reply.UseBuffers(replyBuffers.text, replyBuffers.packetOrKey);
    reply.InitPacket(nullptr, s.request);
    ThreadParams conn;
    conn.sock = s.sock;
    conn.peer = s.peer;
    conn.place = &place;
    const int recognised = ProcessPXRequest(s.request, reply, ZIBFlags, conn, s.upgrade);
    if (!recognised) ForgetSeenKey(s.keyDigest);
    char code[4] = "";
    if (reply.text.Length() >= 3) {
        memcpy(code, reply.text.Data(), 3);
        code[3] = '\0';
    }
    if (recognised) showmessage("--> request processed (%s)\n", s.peer, mtInfo, 1, code);
    else showmessage("--> request rejected or operation failed (%s)\n", s.peer, mtInfo, 1, code);
    reply.FinalizePacket();
    place.Leave();
    Deliver(s.sock, s.peer, reply, s.deadlines, !s.upgrade.active);
    KeepReplyBuffers(reply);
}

// A request whose session key came before: a recording sent again. It is answered "600"
// without taking a place at work or running anything, so one recording holds one session at
// most however many addresses send it. Opening it (only to seal the answer) costs what
// reading it did.
void RefuseReplay(TSession& s) {
    int authFailed = 0;
    if (!s.request.ParseInitRequest(*s.passwordKey, s.peer, &authFailed)) {
        showmessage("<-- Invalid PX request received\n", s.peer, authFailed ? mtBad : mtInfo, 0);
        return;
    }
    showmessage("Replayed request refused\n", s.peer, mtBad, 0);
    ZIBReply reply;
    reply.UseBuffers(replyBuffers.text, replyBuffers.packetOrKey);
    reply.InitPacket(nullptr, s.request);
    reply.Fail(ZIB_RESULT_REFUSED, "Request already served");
    showmessage("--> request rejected or operation failed (%s)\n", s.peer, mtInfo, 1,
                ZIB_RESULT_REFUSED);
    reply.FinalizePacket();
    Deliver(s.sock, s.peer, reply, s.deadlines, 1);
    KeepReplyBuffers(reply);
}

// An accepted upgrade keeps the session reading: the new executable's bytes and its trailer,
// each within the idle deadline, then the answer to the transfer.
void ReceiveUpgrade(TSession& s) {
    char buf[CHUNK_SIZE];
    while (s.upgrade.active) {
        const ssize_t got = ReceiveBy(s.sock, buf, sizeof(buf), s.deadlines.idleBy);
        String error;
        if (got < 0) {
            // A trailer cut short is still answered; otherwise the upgrade is given up when
            // the record goes.
            if (s.upgrade.trailer.Length() > 0) {
                FinishUpgrading(s.upgrade, error);
                SendUpgradeResult(s, error);
            }
            return;
        }
        if (got == 0) return;  // closed by the peer, or a failed read
        s.deadlines.Heard(MonotonicMs());
        DoUpgrading(s.upgrade, buf, (int)got, error);
        if (!s.upgrade.active) SendUpgradeResult(s, error);
    }
}

}  // namespace

void ClientExecute(const ThreadParams& start) {
    AgentStatus.ActiveConnections++;
    AgentStatus.OpenedConnections++;

    TSession s;
    s.request.UseBuffers(requestBuffers.text, requestBuffers.packetOrKey);
    s.sock = start.sock;
    s.peer = start.peer;
    s.entry = start.entry;
    const int nonBlocking = start.nonBlocking;
    showmessage("TCP connection accepted\n", s.peer, mtOk, 0);

    // Every wait on the client is bounded by the deadlines: reads and writes try first and
    // wait only when the socket has nothing (or no room) now.
    if (!nonBlocking) {
        const int flags = fcntl(s.sock, F_GETFL, 0);
        if (flags >= 0) fcntl(s.sock, F_SETFL, flags | O_NONBLOCK);
    }
    s.settings = ZIBSettings.Get();
    s.deadlines.Start(s.settings->timeout, MonotonicMs());

    if (ReadRequest(s)) {
        if (!FirstSightOfKey(s.request, &s.keyDigest)) {
            RefuseReplay(s);
        } else {
            Answer(s);
            if (s.upgrade.active) ReceiveUpgrade(s);
        }
    }

    KeepRequestBuffers(s.request);
    // Off the list first: from then on nobody else touches the socket.
    SessionEnded(s.entry);
    close(s.sock);
    showmessage("Session closed, wait for next ..\n", LOCAL, mtInfo, 0);
    {
        TMutexLock lock(thread_mutex);
        AgentStatus.ActiveConnections--;
        if (ZIBFlags.upgradeScript.Length() > 0) ZIBFlags.scriptRequested = 1;
    }
}
