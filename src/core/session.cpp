// One client session: collect the request packet, open it, dispatch it, send the reply.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "core/zib.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"
#include "util/lock.h"
#include "util/platform.h"

namespace {

const int CHUNK_SIZE = 1024;
// Longest single wait, so that the millisecond count always fits poll()'s int.
const int MAX_WAIT_MS = 3600 * 1000;

struct TNow {
    long long sec;
    long long ms;  // milliseconds since the epoch
};

TNow Now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    TNow n;
    n.sec = (long long)tv.tv_sec;
    n.ms = n.sec * 1000 + tv.tv_usec / 1000;
    return n;
}

// The idle rule counts whole seconds of the clock: the session ends at the first moment
// when lastData + timeout/1000 is earlier than the current second. Returns the wait until
// then (capped at MAX_WAIT_MS), or 0 when that moment has come.
int IdleWaitMs(long long lastData, int timeoutMs, const TNow& now) {
    long long endSecond = lastData + timeoutMs / 1000 + 1;
    if (now.sec >= endSecond) return 0;
    long long left = endSecond * 1000 - now.ms;
    if (left < 1) left = 1;
    return left > MAX_WAIT_MS ? MAX_WAIT_MS : (int)left;
}

// Longest wait for a client that takes no bytes of its reply when the idle time-out is off.
const int SEND_WAIT_WITHOUT_TIMEOUT_MS = 60 * 1000;
// However slowly it trickles in, a whole request must have come within this long (or ten
// idle time-outs, if longer) of the connection.
const int64_t PACKET_DEADLINE_MS = 60 * 1000;

// Sends a sealed reply and logs a reply that could not be delivered. The last reply of a
// connection leaves with its end: the client sees both in one segment and need not wait for
// the session to wind up.
void Deliver(int sock, const TIPAddr& peer, const ZIBReply& reply, int timeoutMs, int last) {
    // A client that takes nothing of its reply for that long is given up.
    const int r = SendAll(sock, reply.text.Data(), reply.text.Length(),
                          timeoutMs > 0 ? timeoutMs : SEND_WAIT_WITHOUT_TIMEOUT_MS,
                          last ? PlatformSendMoreFlag() : 0);
    if (last) shutdown(sock, SHUT_WR);
    if (r == 1) return;
    if (r == 0)
        showmessage("--> reply not sent: the client took none of it in time\n", peer, mtBad, 0);
    else
        showmessage("--> reply not sent: %s\n", peer, mtBad, 1,
                    GetErrorStr(errno).SetZero().Data());
}

// The answer at the end of an upgrade transfer: "200", or "300" and the reason.
void SendUpgradeResult(int sock, const TIPAddr& peer, const UpgradeRec& upgrade,
                       const String& error, int timeoutMs) {
    ZIBReply reply;
    reply.InitPacket(nullptr, upgrade.sessionKey);
    if (error.Length() > 0) reply.Fail(ZIB_RESULT_MANAGE_FAILED, error);
    else reply.SetResult(ZIB_RESULT_OK);
    reply.FinalizePacket();
    Deliver(sock, peer, reply, timeoutMs, 1);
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

// The reply's text and packet buffers of a session thread, kept from one session to the
// next so that a small reply allocates nothing; one that grew past this for a large reply
// is let go afterwards, so that the memory of a peak returns.
const int REPLY_BUFFER_KEPT = 64 * 1024;

struct TReplyBuffers {
    String text;
    String packet;
};

thread_local TReplyBuffers replyBuffers;

void KeepReplyBuffers(ZIBReply& reply) {
    reply.ReturnBuffers(replyBuffers.text, replyBuffers.packet);
    if (replyBuffers.text.Capacity() > REPLY_BUFFER_KEPT) replyBuffers.text = String();
    if (replyBuffers.packet.Capacity() > REPLY_BUFFER_KEPT) replyBuffers.packet = String();
}

int MinWait(int a, int64_t b) {
    if (b < 0) b = 0;
    if (a < 0) return b > MAX_WAIT_MS ? MAX_WAIT_MS : static_cast<int>(b);
    return b < a ? static_cast<int>(b) : a;
}

}  // namespace

void* ClientExecute(void* arg) {
    PXRequest request;
    ZIBReply reply;
    UpgradeRec upgrade;

    AgentStatus.ActiveConnections++;
    AgentStatus.OpenedConnections++;

    ThreadParams* start = static_cast<ThreadParams*>(arg);
    const int sock = start->sock;
    const TIPAddr peer = start->peer;
    TSessionEntry* const entry = start->entry;
    const int nonBlocking = start->nonBlocking;
    delete start;
    showmessage("TCP connection accepted\n", peer, mtOk, 0);

    // Every wait on the client is bounded here: reads and writes try first and wait only
    // when the socket has nothing (or no room) now.
    if (!nonBlocking) {
        const int flags = fcntl(sock, F_GETFL, 0);
        if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    }

    long long lastData = Now().sec;
    const int64_t connected = MonotonicMs();
    int wholePacket = 0;
    int headChecked = 0;  // the digest and session key of the packet have been found good
    int announced = 0;    // the whole packet's length, once the head is checked
    TRequestRoom room;    // what the request's buffer holds of the shared budget
    char buf[CHUNK_SIZE];

    // A session keeps the settings it started with: the idle time-out, and the password
    // that its packet's digest is checked against as soon as it arrives.
    PZIBSettings settings = ZIBSettings.Get();
    const int timeoutMs = settings->timeout;
    const TPasswordKey* passwordKey = nullptr;  // derived when the first bytes come

    for (;;) {
        ssize_t got = recv(sock, buf, sizeof(buf), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing there: sleep until data arrives or a deadline passes.
            int waitMs = -1;
            int expired = 0;
            if (timeoutMs > 0 && (!wholePacket || upgrade.active)) {
                waitMs = IdleWaitMs(lastData, timeoutMs, Now());
                expired = waitMs == 0;
                if (!wholePacket) {
                    // Without the password nobody holds a session for longer than the idle
                    // time-out, and nobody trickles a request in for ever.
                    const int64_t now = MonotonicMs();
                    const int64_t packetLimit =
                        std::max<int64_t>(PACKET_DEADLINE_MS, int64_t(timeoutMs) * 10);
                    const int64_t until =
                        headChecked ? connected + packetLimit : connected + timeoutMs;
                    waitMs = MinWait(waitMs, until - now);
                    expired = expired || now >= until;
                }
            }
            if (expired) {
                // A trailer cut short is still answered; otherwise the upgrade is given up
                // when the record goes.
                String error;
                if (upgrade.active && upgrade.trailer.Length() > 0) {
                    FinishUpgrading(upgrade, error);
                    SendUpgradeResult(sock, peer, upgrade, error, timeoutMs);
                }
                break;  // time-out
            }
            if (WaitFd(sock, POLLIN, waitMs) < 0) break;
            continue;  // the deadlines are checked again after the next read
        }
        if (got <= 0) break;  // closed by the peer, or a failed read

        lastData = Now().sec;
        if (wholePacket) {
            // Only an accepted upgrade keeps the session reading: the new executable's bytes.
            String error;
            DoUpgrading(upgrade, buf, (int)got, error);
            if (upgrade.active) continue;
            SendUpgradeResult(sock, peer, upgrade, error, timeoutMs);
            break;
        }
        SessionRead(entry);
        const int roomMade =
            headChecked ? room.Grow(request.text, (int)got, announced, settings->requestMemory) : 1;
        if (roomMade <= 0) {
            showmessage(
                roomMade == 0
                    ? "<-- Request of %d bytes refused: the memory for requests in flight is taken\n"
                    : "<-- Request of %d bytes refused: out of memory\n",
                peer, mtBad, 1, announced);
            break;
        }
        request.text.AddData(buf, (int)got);
        if (!headChecked) {
            if (!passwordKey) passwordKey = &PasswordKeyOf(settings, settings->password);
            const int head = request.EarlyCheck(*passwordKey, peer);
            if (head == PACKET_PARTIAL) continue;
            if (head == PACKET_REFUSED || head == PACKET_INVALID) {
                showmessage("<-- Invalid PX request received\n", peer,
                            head == PACKET_REFUSED ? mtBad : mtInfo, 0);
                break;
            }
            headChecked = 1;
            // Showing the digest proves little (it travels in clear): the session still gives
            // way at the cap until its whole request is in, and its room grows only as its
            // bytes come.
            announced = DecodeLength(request.text.Data(), 4) + 4;
        }
        if (!request.WholePacket()) continue;
        SessionHasWholeRequest(entry);
        if (!request.WholePacket()) continue;

        wholePacket = 1;
        int authFailed = 0;
        if (request.ParseInitRequest(*passwordKey, peer, &authFailed)) {
            showmessage("<-- Correct PX request received\n", peer, mtInfo, 0);
            reply.UseBuffers(replyBuffers.text, replyBuffers.packet);
            reply.InitPacket(nullptr, request);
            ThreadParams params;
            params.sock = sock;
            params.peer = peer;
            int recognised = ProcessPXRequest(request, reply, ZIBFlags, params, upgrade);
            char code[4] = "";
            if (reply.text.Length() >= 3) {
                memcpy(code, reply.text.Data(), 3);
                code[3] = '\0';
            }
            if (recognised) showmessage("--> request processed (%s)\n", peer, mtInfo, 1, code);
            else
                showmessage("--> request rejected or operation failed (%s)\n", peer, mtInfo, 1,
                            code);
            reply.FinalizePacket();
            Deliver(sock, peer, reply, timeoutMs, !upgrade.active);
            KeepReplyBuffers(reply);
        } else {
            // Also where a packet announcing an impossible length ends: nothing more is read.
            // A wrong password or session key is a failure event: someone is guessing.
            showmessage("<-- Invalid PX request received\n", peer, authFailed ? mtBad : mtInfo, 0);
        }
        if (!upgrade.active) break;
    }

    // Off the list first: from then on nobody else touches the socket.
    SessionEnded(entry);
    close(sock);
    showmessage("Session closed, wait for next ..\n", LOCAL, mtInfo, 0);
    {
        TMutexLock lock(thread_mutex);
        AgentStatus.ActiveConnections--;
        if (ZIBFlags.upgradeScript.Length() > 0) ZIBFlags.scriptRequested = 1;
    }
    return nullptr;
}
