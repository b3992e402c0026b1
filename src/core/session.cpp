// One client session: collect the request packet, open it, dispatch it, send the reply.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>
#include <climits>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "core/zib.h"
#include "protocol/zib_const.h"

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

// Sends every byte; each wait for room is bounded by waitMs (-1: no bound).
int SendAll(int sock, const String& data, int waitMs) {
    const char* p = data.Data();
    int left = data.Length();
    while (left > 0) {
        pollfd pfd;
        pfd.fd = sock;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int r = poll(&pfd, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        ssize_t n = send(sock, p, (size_t)left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        left -= (int)n;
    }
    return 1;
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
    SendAll(sock, reply.text, timeoutMs > 0 ? timeoutMs : -1);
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
        pollfd pfd;
        pfd.fd = sock;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int ready = poll(&pfd, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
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
            SendAll(sock, reply.text, timeoutMs > 0 ? timeoutMs : -1);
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
    pthread_mutex_lock(&thread_mutex);
    AgentStatus.ActiveConnections--;
    if (ZIBFlags.upgradeScript.Length() > 0) ZIBFlags.scriptRequested = 1;
    pthread_mutex_unlock(&thread_mutex);
    return nullptr;
}

// ---- session threads ----
//
// A thread that has finished its session parks on its own condition variable and waits for
// the next connection, so a busy agent does not create, map and tear down one thread stack
// per request. The listening loop only takes a parked thread off the list or starts a new
// one; it never waits for a session.

namespace {

struct TSessionThread {
    pthread_cond_t wake;
    ThreadParams* job;      // the next session; set only while the thread is parked
    TSessionThread* next;   // in the list of parked threads
};

pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
TSessionThread* parked = nullptr;

void Unpark(TSessionThread* t) {
    for (TSessionThread** p = &parked; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            return;
        }
    }
}

// A stack overflow raises SIGSEGV where no stack is left for the handler; each session
// thread gives it a stack of its own.
const size_t SIGNAL_STACK_SIZE = 64 * 1024;

void* SessionThread(void* arg) {
    TSessionThread* self = static_cast<TSessionThread*>(arg);
    std::vector<char> signalStack(SIGNAL_STACK_SIZE);
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = signalStack.data();
    ss.ss_size = signalStack.size();
    sigaltstack(&ss, nullptr);
    ThreadParams* job = self->job;
    self->job = nullptr;
    for (;;) {
        ClientExecute(job);

        pthread_mutex_lock(&park_mutex);
        self->next = parked;
        parked = self;
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += SESSION_THREAD_IDLE_SECONDS;
        while (self->job == nullptr) {
            int r = pthread_cond_timedwait(&self->wake, &park_mutex, &deadline);
            if (r == ETIMEDOUT && self->job == nullptr) {
                // Nobody needed this thread for a while: give its memory back.
                Unpark(self);
                pthread_mutex_unlock(&park_mutex);
                ss.ss_flags = SS_DISABLE;
                sigaltstack(&ss, nullptr);
                pthread_cond_destroy(&self->wake);
                delete self;
                return nullptr;
            }
        }
        job = self->job;
        self->job = nullptr;
        pthread_mutex_unlock(&park_mutex);
    }
}

}  // namespace

int ParkedSessionThreads() {
    int n = 0;
    pthread_mutex_lock(&park_mutex);
    for (TSessionThread* t = parked; t; t = t->next) n++;
    pthread_mutex_unlock(&park_mutex);
    return n;
}

int StartSession(int sock, in_addr peer, TThreadCreate create) {
    ThreadParams* params = new (std::nothrow) ThreadParams;
    if (params) {
        params->sock = sock;
        params->peer = peer;

        pthread_mutex_lock(&park_mutex);
        TSessionThread* t = parked;
        if (t) {
            parked = t->next;
            t->job = params;
            pthread_cond_signal(&t->wake);
        }
        pthread_mutex_unlock(&park_mutex);
        if (t) return 1;

        t = new (std::nothrow) TSessionThread;
        if (t) {
            t->job = params;
            t->next = nullptr;
            pthread_attr_t attr;
            int made = 0;
            if (pthread_cond_init(&t->wake, nullptr) == 0) {
                if (pthread_attr_init(&attr) == 0) {
                    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                    size_t stack = SESSION_THREAD_STACK;
#ifdef PTHREAD_STACK_MIN
                    if (stack < (size_t)PTHREAD_STACK_MIN) stack = (size_t)PTHREAD_STACK_MIN;
#endif
                    pthread_attr_setstacksize(&attr, stack);
                    pthread_t thread;
                    made = create(&thread, &attr, SessionThread, t) == 0;
                    pthread_attr_destroy(&attr);
                }
                if (!made) pthread_cond_destroy(&t->wake);
            }
            if (made) return 1;
            delete t;
        }
        delete params;
    }
    // No session to serve it: the peer sees the connection close.
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return 0;
}
