// One client session: collect the request packet, open it, dispatch it, send the reply.
#include <cerrno>
#include <climits>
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

// The answer at the end of an upgrade transfer: "200", or "300" and the reason.
void SendUpgradeResult(int sock, const UpgradeRec& upgrade, const String& error, int timeoutMs) {
    ZIBReply reply;
    reply.InitPacket(nullptr, upgrade.sessionKey);
    if (error.Length() > 0)
        reply.Fail(ZIB_RESULT_MANAGE_FAILED, error);
    else
        reply.SetResult(ZIB_RESULT_OK);
    reply.FinalizePacket();
    SendAll(sock, reply.text.Data(), reply.text.Length(),
            timeoutMs > 0 ? timeoutMs : -1);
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
    const in_addr peer = start->peer;
    delete start;
    showmessage("TCP connection accepted\n", peer, mtOk, 0);

    long long lastData = Now().sec;
    int wholePacket = 0;
    char buf[CHUNK_SIZE];

    // A session keeps the idle time-out it started with; a changed setting applies to the
    // sessions that start after the change.
    const int timeoutMs = ZIBSettings.Get()->timeout;

    for (;;) {
        // Sleep until data arrives or the idle deadline passes; no polling in between.
        int waitMs = -1;
        if (timeoutMs > 0 && (!wholePacket || upgrade.active)) {
            waitMs = IdleWaitMs(lastData, timeoutMs, Now());
            if (waitMs == 0) {
                // A trailer cut short is still answered; otherwise the upgrade is given up
                // when the record goes.
                String error;
                if (upgrade.active && upgrade.trailer.Length() > 0) {
                    FinishUpgrading(upgrade, error);
                    SendUpgradeResult(sock, upgrade, error, timeoutMs);
                }
                break;  // idle time-out
            }
        }
        int ready = WaitFd(sock, POLLIN, waitMs);
        if (ready < 0) break;
        if (ready == 0) continue;  // the deadline is checked at the top

        ssize_t got = recv(sock, buf, sizeof(buf), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // closed by the peer, or a failed read

        lastData = Now().sec;
        if (wholePacket) {
            // Only an accepted upgrade keeps the session reading: the new executable's bytes.
            String error;
            DoUpgrading(upgrade, buf, (int)got, error);
            if (upgrade.active) continue;
            SendUpgradeResult(sock, upgrade, error, timeoutMs);
            break;
        }
        request.text.AddData(buf, (int)got);
        if (!request.WholePacket()) continue;

        wholePacket = 1;
        PZIBSettings settings = ZIBSettings.Get();
        int authFailed = 0;
        if (request.ParseInitRequest(PasswordKeyOf(settings), peer, &authFailed)) {
            showmessage("<-- Correct PX request received\n", peer, mtInfo, 0);
            reply.InitPacket(nullptr, request);
            ThreadParams params;
            params.sock = sock;
            params.peer = peer;
            int recognised = ProcessPXRequest(request, reply, ZIBFlags, params, upgrade);
            String code = reply.text.Length() >= 3 ? reply.text.Copy(1, 3) : String("");
            code.SetZero();
            if (recognised)
                showmessage("--> request processed (%s)\n", peer, mtInfo, 1, code.Data());
            else
                showmessage("--> request rejected or operation failed (%s)\n", peer, mtInfo, 1,
                            code.Data());
            reply.FinalizePacket();
            SendAll(sock, reply.text.Data(), reply.text.Length(),
                    timeoutMs > 0 ? timeoutMs : -1);
        } else {
            // Also where a packet announcing an impossible length ends: nothing more is read.
            // A wrong password or session key is a failure event: someone is guessing.
            showmessage("<-- Invalid PX request received\n", peer, authFailed ? mtBad : mtInfo, 0);
        }
        if (!upgrade.active) break;
    }

    shutdown(sock, SHUT_RDWR);
    close(sock);
    showmessage("Session closed, wait for next ..\n", LOCAL, mtInfo, 0);
    {
        TMutexLock lock(thread_mutex);
        AgentStatus.ActiveConnections--;
        if (ZIBFlags.upgradeScript.Length() > 0) ZIBFlags.scriptRequested = 1;
    }
    return nullptr;
}
