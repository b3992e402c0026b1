// Session threads: a thread that has finished its session waits in accept on the listening
// socket itself while the listening loop lets it (a few at a time), so a connection reaches
// the thread that serves it without passing through the loop; otherwise it parks on its own
// condition variable and waits for the loop to hand it the next connection. Either way a busy
// agent does not create, map and tear down one thread stack per request. The listening loop
// only takes a parked thread off the list or starts a new one; it never waits for a session.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "core/session.h"
#include "core/session_pool.h"
#include "core/zib.h"
#include "net/iplib.h"
#include "util/lock.h"
#include "util/platform.h"

// A session's place among the sessions in progress. A thread that accepts for itself enters
// its session in the entry it owns (one session at a time), so the hot path allocates none.
struct TSessionEntry {
    int sock = -1;
    TIPAddr peer;
    std::atomic<int64_t> lastActivity{0};  // accepted, or bytes read (MonotonicMs)
    int whole = 0;   // the whole request is in: the session is working, never evicted
    int listed = 0;  // still among the sessions in progress
    int owned = 0;   // part of a session thread's record: SessionEnded does not free it
    TSessionEntry* prev = nullptr;
    TSessionEntry* next = nullptr;
};

namespace {

struct TSessionThread {
    pthread_cond_t wake;
    ThreadParams job;  // the next session, while hasJob is set (only while parked)
    int hasJob;
    int acceptNext;        // sent to accept by the loop, its place already counted
    TSessionThread* next;  // in the list of parked threads
    TSessionEntry entry;   // the place of the session this thread accepted itself
};

// The moment waitMs from now on the monotonic clock, for pthread_cond_timedwait on a
// condition variable made by PlatformCondInitMonotonic: a step of the system clock neither
// stretches nor cuts the wait.
timespec DeadlineIn(int waitMs) {
    timespec deadline;
    PlatformMonotonicNow(deadline);
    deadline.tv_sec += waitMs / 1000;
    deadline.tv_nsec += (long)(waitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// A condition variable of the pool, waited on with DeadlineIn. Where the system cannot make
// one on the monotonic clock, a plain one makes every wait end at once, which the waits here
// all survive (they look again, or give up sooner).
int MakePoolCondition(pthread_cond_t* c) {
    if (PlatformCondInitMonotonic(c) == 0) return 0;
    return pthread_cond_init(c, nullptr);
}

pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
TSessionThread* parked = nullptr;
std::atomic<long> threadsEnded{0};

// Who may accept on the listening socket. Open: session threads accept and serve what they
// take. Closed: the listening loop accepts; a thread still inside accept hands what it takes
// to the loop. Retiring: the socket is about to close; what a thread takes is dropped.
enum TGate { GATE_CLOSED, GATE_OPEN, GATE_RETIRING };
// All of these are guarded by park_mutex.
TGate gate = GATE_CLOSED;
TListenSockets gateSocks;  // what the threads accept on
int gateCap = 0;           // the session cap the loop had when it opened the gate
int accepting = 0;         // threads in accept, or sent there
int acceptFailure = 0;     // errno of a failed accept the loop has not taken over yet
pthread_cond_t acceptLeft;
struct THanded {
    int sock;
    TIPAddr peer;
};
std::vector<THanded> handed;  // taken by a thread but not its to serve
// Retiring for a new image that keeps the listening sockets: what a thread takes then is a
// peer's to be served (handed to the loop), except the wake connections made to end the
// accepts, known by their own addresses.
int retireHandsOver = 0;
std::vector<sockaddr_storage> wakerAddrs;
int wakersTaken = 0;  // of them, taken from accept (by a thread or by the retiring loop)

// Connections a thread has taken from accept and not yet entered as a session, handed to the
// loop or closed: until none is, a new image would lose them.
int inFlight = 0;
struct TTaken {
    explicit TTaken(int counted) : counted_(counted) {}
    ~TTaken() {
        if (!counted_) return;
        TMutexLock lock(park_mutex);
        inFlight--;
    }
    TTaken(const TTaken&) = delete;
    TTaken& operator=(const TTaken&) = delete;

private:
    int counted_;
};

int IsWakeConnection(const sockaddr_storage& peer) {
    for (const sockaddr_storage& w : wakerAddrs)
        if (SockaddrEqual((const sockaddr*)&w, (const sockaddr*)&peer)) return 1;
    return 0;
}
int wakeRead = -1, wakeWrite = -1;  // the listening loop's wake pipe

void WakeListener() {
    if (wakeWrite < 0) return;
    const char c = 0;
    // A full pipe already wakes the loop.
    while (write(wakeWrite, &c, 1) < 0 && errno == EINTR) {}
}

TSessionEntry* EnlistBelow(int sock, const TIPAddr& peer, int cap, TSessionEntry* into);

// Under park_mutex: one accepting place is given up.
void LeaveAccept() {
    accepting--;
    if (accepting == 0) pthread_cond_broadcast(&acceptLeft);
}

// Accepts on the listening socket for self's next session while the gate is open. counted:
// the place among the accepting threads was taken for it already. 1 with job set to the
// session self serves (entered in self's own entry), 0 when it is not its turn to accept (any
// more).
int AcceptForSelf(TSessionThread* self, int counted, ThreadParams& job) {
    TListenSockets socks;  // the listening sockets, as the gate has them
    {
        TMutexLock lock(park_mutex);
        if (!counted) {
            if (gate != GATE_OPEN || accepting >= SESSION_THREADS_ACCEPTING) return 0;
            accepting++;
        }
        if (gate != GATE_OPEN) {
            LeaveAccept();
            if (accepting == 0) WakeListener();
            return 0;
        }
        socks = gateSocks;
    }
    for (;;) {
        sockaddr_storage peerAddr;
        memset(&peerAddr, 0, sizeof(peerAddr));
        socklen_t len = sizeof(peerAddr);
        const int sock = AcceptAny(socks, (sockaddr*)&peerAddr, &len, 1, -1);
        const int e = errno;
        // The address filter first, by the settings in force now: a refused peer costs this
        // thread its place in accept no more than a peer that gave up.
        TIPAddr peer;
        int refused = 0;
        if (sock >= 0) {
            PZIBSettings settings = ZIBSettings.Get();
            refused = !AdmitConnection(sock, (const sockaddr*)&peerAddr, len, *settings, peer);
        }
        TGate seen;
        int cap, wake = 0, keep = 0, handOver = 0;
        {
            TMutexLock lock(park_mutex);
            seen = gate;
            const int waker = seen == GATE_RETIRING && sock >= 0 && IsWakeConnection(peerAddr);
            wakersTaken += waker;
            handOver = seen == GATE_RETIRING && retireHandsOver && sock >= 0 && !refused && !waker;
            // Handed over before this thread counts as gone, so that whoever waits for the
            // threads to leave finds the connection there.
            if (handOver) handed.push_back(THanded{sock, peer});
            if (sock >= 0 && !handOver) inFlight++;
            cap = gateCap;
            // (EAGAIN: of two sockets, another thread took the connection first.)
            const int again = sock < 0 ? (e == EINTR || e == ECONNABORTED || e == EPROTO ||
                                          e == EAGAIN || e == EWOULDBLOCK)
                                       : refused;
            // Still this thread's turn (its place stays counted): it waits for the next.
            keep = seen == GATE_OPEN && again;
            if (!keep) {
                LeaveAccept();
                if (sock < 0) {
                    // Out of descriptors, or worse: the listening loop takes over, with its
                    // back-off and its verdict on errors, until it has accepted again itself.
                    if (seen == GATE_OPEN) {
                        gate = GATE_CLOSED;
                        acceptFailure = e;
                    }
                    wake = accepting == 0;
                } else if (seen == GATE_OPEN && accepting == 0) {
                    // The last waiting place is taken: until threads come back, the loop
                    // accepts.
                    gate = GATE_CLOSED;
                    wake = 1;
                } else if (seen == GATE_RETIRING && accepting == 0) {
                    wake = 1;
                }
            }
        }
        if (wake) WakeListener();
        if (sock < 0 && keep) continue;
        if (sock < 0) return 0;
        // Counted as taken until it is a session, handed on or closed (end of this turn).
        TTaken taken(sock >= 0 && !handOver);
        if (handOver) return 0;
        if (refused) {  // closed by AdmitConnection
            if (keep) continue;
            return 0;
        }
        if (seen == GATE_RETIRING) {
            close(sock);
            return 0;
        }
        TSessionEntry* entry =
            seen == GATE_OPEN ? EnlistBelow(sock, peer, cap, &self->entry) : nullptr;
        if (!entry) {
            // At the cap, or while the loop holds connections back: the loop places it.
            {
                TMutexLock lock(park_mutex);
                handed.push_back(THanded{sock, peer});
            }
            WakeListener();
            return 0;
        }
        job.sock = sock;
        job.peer = peer;
        job.entry = entry;
        job.nonBlocking = 1;
        return 1;
    }
}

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

// Serves sessions until none has come for SESSION_THREAD_IDLE_SECONDS; returns once self is
// off the parked list and nobody can hand it a session any more.
void ServeSessions(TSessionThread* self) {
    ThreadParams job = self->job;
    int hasJob = self->hasJob;
    self->hasJob = 0;
    int counted = 0;
    for (;;) {
        if (hasJob) ClientExecute(job);
        hasJob = AcceptForSelf(self, counted, job);
        counted = 0;
        if (hasJob) continue;

        TMutexLock lock(park_mutex);
        self->next = parked;
        parked = self;
        const timespec deadline = DeadlineIn(SESSION_THREAD_IDLE_SECONDS * 1000);
        while (!self->hasJob && !self->acceptNext) {
            int r = pthread_cond_timedwait(&self->wake, &lock.Mutex(), &deadline);
            if (r == ETIMEDOUT && !self->hasJob && !self->acceptNext) {
                // Nobody needed this thread for a while: give its memory back.
                Unpark(self);
                return;
            }
        }
        job = self->job;
        hasJob = self->hasJob;
        self->hasJob = 0;
        counted = self->acceptNext;
        self->acceptNext = 0;
    }
}

void* SessionThread(void* arg) {
    TSessionThread* self = static_cast<TSessionThread*>(arg);
    PlatformSetThreadName("zib-session");
    std::vector<char> signalStack(SIGNAL_STACK_SIZE);
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = signalStack.data();
    ss.ss_size = signalStack.size();
    sigaltstack(&ss, nullptr);
    ServeSessions(self);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    pthread_cond_destroy(&self->wake);
    delete self;
    threadsEnded++;
    return nullptr;
}

}  // namespace

int AdmitConnection(int sock, const sockaddr* addr, socklen_t len, const TZIBSettings& s,
                    TIPAddr& peer) {
    PlatformSocketNoSigPipe(sock);
    IPAddrFromSockaddr(addr, len, peer);
    if (s.filterActive && !IPInFilterList(peer, s.activeFilter)) {
        AgentStatus.FailedConnections++;
        showmessage("TCP connection rejected\n", peer, mtBad, 0);
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return 0;
    }
    return 1;
}

// ---- sessions in progress ----

namespace {

// How long after its last bytes (or its acceptance) a session is spared at the cap.
const int64_t EVICTION_GRACE_MS = 20;

// Oldest first. Everything here is guarded by sessions_mutex.
pthread_mutex_t sessions_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t session_gone;
TSessionEntry* oldest = nullptr;
TSessionEntry* newest = nullptr;
int sessionCount = 0;
// The addresses of the sessions, sorted: rebuilt under the lock at the cap only, and kept for
// its room.
std::vector<uint64_t> addressBook;

// Made before main, before any session thread can wait on them.
[[maybe_unused]] const int poolConditionsMade =
    MakePoolCondition(&session_gone) | MakePoolCondition(&acceptLeft);

void Unlist(TSessionEntry* e) {
    if (!e->listed) return;
    (e->prev ? e->prev->next : oldest) = e->next;
    (e->next ? e->next->prev : newest) = e->prev;
    e->prev = e->next = nullptr;
    e->listed = 0;
    sessionCount--;
    pthread_cond_broadcast(&session_gone);
}

// Enters a session, in into (a session thread's own entry, not in use) or else in one of its
// own; with cap > 0 only while fewer than cap are in progress.
TSessionEntry* Enlist(int sock, const TIPAddr& peer, int cap = 0, TSessionEntry* into = nullptr) {
    TSessionEntry* e = into ? into : new (std::nothrow) TSessionEntry;
    if (!e) return nullptr;
    e->sock = sock;
    e->peer = peer;
    e->lastActivity = MonotonicMs();
    e->whole = 0;
    e->owned = into != nullptr;
    TMutexLock lock(sessions_mutex);
    if (cap > 0 && sessionCount >= cap) {
        if (!into) delete e;
        return nullptr;
    }
    e->listed = 1;
    e->prev = newest;
    (newest ? newest->next : oldest) = e;
    newest = e;
    sessionCount++;
    return e;
}

TSessionEntry* EnlistBelow(int sock, const TIPAddr& peer, int cap, TSessionEntry* into) {
    return Enlist(sock, peer, cap > 0 ? cap : 1, into);
}

uint64_t AddressKey(const TIPAddr& a) { return IPAddrShareKey(a); }

// Under sessions_mutex: may e give way now? Not once its whole request is in (it is working),
// nor just after it was accepted or read from (its request may be on its way), nor while its
// socket holds bytes its thread has not read yet (a client that sent its request at once,
// whose session is only slow to be scheduled on a busy host: a peer that trickles has each
// byte read as it comes, so its socket is empty while it waits).
bool MayGiveWay(const TSessionEntry* e, int64_t now) {
    if (e->whole) return false;
    if (now - e->lastActivity.load(std::memory_order_relaxed) < EVICTION_GRACE_MS) return false;
    return WaitFd(e->sock, POLLIN, 0) <= 0;
}

// Under sessions_mutex: shuts down the oldest session that may give way, of the given address
// only when one is given. The socket is still open: its session closes it only after
// SessionEnded, which needs this lock; the shutdown wakes the session, which then ends.
int EvictOldest(const uint64_t* only) {
    const int64_t now = MonotonicMs();
    for (TSessionEntry* e = oldest; e; e = e->next) {
        if (only && AddressKey(e->peer) != *only) continue;
        if (!MayGiveWay(e, now)) continue;
        shutdown(e->sock, SHUT_RDWR);
        Unlist(e);
        return 1;
    }
    return 0;
}

// Under sessions_mutex: how many entries of the sorted book hold key.
int CountIn(const std::vector<uint64_t>& book, uint64_t key) {
    auto range = std::equal_range(book.begin(), book.end(), key);
    return static_cast<int>(range.second - range.first);
}

}  // namespace

int ActiveSessions() {
    TMutexLock lock(sessions_mutex);
    return sessionCount;
}

int EvictWaitingSession() {
    TMutexLock lock(sessions_mutex);
    return EvictOldest(nullptr);
}

int AdmitHeld(const TIPAddr* held, int count, int cap, int reserve, int* evicted) {
    *evicted = 0;
    if (count <= 0) return -1;
    TMutexLock lock(sessions_mutex);
    if (sessionCount < cap) return 0;  // room for all, in their order
    // Who holds how much, counting the connections that wait as the others that wait.
    addressBook.clear();
    for (TSessionEntry* e = oldest; e; e = e->next) addressBook.push_back(AddressKey(e->peer));
    const size_t sessionsEnd = addressBook.size();
    std::sort(addressBook.begin(), addressBook.end());
    int pick = 0, pickHolds = INT_MAX;
    for (int i = 0; i < count; i++) {
        const int holds = CountIn(addressBook, AddressKey(held[i]));
        if (holds < pickHolds) {
            pick = i;
            pickHolds = holds;
        }
    }
    std::vector<uint64_t> waiting;  // addresses that wait but hold no session
    int addresses = 0, heaviestHolds = 0;
    uint64_t heaviest = 0;
    for (size_t i = 0; i < sessionsEnd;) {
        size_t j = i;
        while (j < sessionsEnd && addressBook[j] == addressBook[i]) j++;
        addresses++;
        if (static_cast<int>(j - i) > heaviestHolds) {
            heaviestHolds = static_cast<int>(j - i);
            heaviest = addressBook[i];
        }
        i = j;
    }
    for (int i = 0; i < count; i++) {
        const uint64_t k = AddressKey(held[i]);
        if (CountIn(addressBook, k) == 0 &&
            std::find(waiting.begin(), waiting.end(), k) == waiting.end()) {
            waiting.push_back(k);
            addresses++;
        }
    }
    const int share = std::max(1, cap / std::max(1, addresses));
    const uint64_t mine = AddressKey(held[pick]);
    // An address at its share makes room only among its own sessions; below it, the oldest
    // of an address above its share give way first, then the oldest of all.
    if (pickHolds >= share) {
        if (EvictOldest(&mine)) {
            *evicted = 1;
            return pick;
        }
        return -1;
    }
    if ((heaviestHolds > share && EvictOldest(&heaviest)) || EvictOldest(nullptr)) {
        *evicted = 1;
        return pick;
    }
    // Nobody may give way (every session is working): an address below its share still gets
    // one of the few places kept above the cap, so that one address cannot shut out the rest.
    if (sessionCount < cap + reserve) return pick;
    return -1;
}

int WaitSessionRoom(int cap, int waitMs) {
    TMutexLock lock(sessions_mutex);
    if (sessionCount < cap) return 1;
    const timespec deadline = DeadlineIn(waitMs);
    while (sessionCount >= cap) {
        if (pthread_cond_timedwait(&session_gone, &lock.Mutex(), &deadline) == ETIMEDOUT) break;
    }
    return sessionCount < cap;
}

void SessionRead(TSessionEntry* entry) {
    if (entry) entry->lastActivity.store(MonotonicMs(), std::memory_order_relaxed);
}

void SessionHasWholeRequest(TSessionEntry* entry) {
    if (!entry) return;
    TMutexLock lock(sessions_mutex);
    entry->whole = 1;
}

void SessionEnded(TSessionEntry* entry) {
    if (!entry) return;
    {
        TMutexLock lock(sessions_mutex);
        Unlist(entry);
    }
    if (!entry->owned) delete entry;
}

long SessionThreadsEnded() { return threadsEnded.load(); }

int ParkedSessionThreads() {
    int n = 0;
    TMutexLock lock(park_mutex);
    for (TSessionThread* t = parked; t; t = t->next) n++;
    return n;
}

namespace {

// Starts a session thread serving job first (none: it goes to accept or parks). 1 when it runs.
int NewSessionThread(const ThreadParams* job, TThreadCreate create) {
    TSessionThread* t = new (std::nothrow) TSessionThread;
    if (!t) return 0;
    if (job) t->job = *job;
    t->hasJob = job != nullptr;
    t->acceptNext = 0;
    t->next = nullptr;
    pthread_attr_t attr;
    int made = 0;
    if (MakePoolCondition(&t->wake) == 0) {
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&attr, PlatformThreadStackSize(SESSION_THREAD_STACK));
            pthread_t thread;
            made = create(&thread, &attr, SessionThread, t) == 0;
            pthread_attr_destroy(&attr);
        }
        if (!made) pthread_cond_destroy(&t->wake);
    }
    if (!made) delete t;
    return made;
}

}  // namespace

void AddAcceptingThreads(int step) {
    int have;
    {
        TMutexLock lock(park_mutex);
        have = accepting;
        for (TSessionThread* t = parked; t; t = t->next) have++;
    }
    for (int i = 0; i < step && have < SESSION_THREADS_ACCEPTING; i++, have++)
        if (!NewSessionThread(nullptr, pthread_create)) return;
}

int StartSession(int sock, const TIPAddr& peer, TThreadCreate create, int nonBlocking) {
    ThreadParams conn;
    conn.entry = Enlist(sock, peer);
    if (conn.entry) {
        conn.sock = sock;
        conn.peer = peer;
        conn.nonBlocking = nonBlocking;

        TSessionThread* t;
        {
            TMutexLock lock(park_mutex);
            t = parked;
            if (t) {
                parked = t->next;
                t->job = conn;
                t->hasJob = 1;
                pthread_cond_signal(&t->wake);
            }
        }
        if (t) return 1;

        if (NewSessionThread(&conn, create)) return 1;
        SessionEnded(conn.entry);
    }
    // No session to serve it: the peer sees the connection close.
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return 0;
}

// ---- the listening loop's side of accepting ----

int SessionWakeFd() {
    TMutexLock lock(park_mutex);
    if (wakeRead < 0) {
        int fds[2];
        if (PlatformPipe(fds) != 0) return -1;
        for (int fd : fds) {
            const int flags = fcntl(fd, F_GETFL, 0);
            if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    return wakeRead;
}

void DrainSessionWake() {
    char buf[64];
    const int fd = SessionWakeFd();
    if (fd < 0) return;
    while (read(fd, buf, sizeof(buf)) > 0) {}
}

int LetSessionThreadsAccept(const TListenSockets& socks, int cap) {
    TMutexLock lock(park_mutex);
    if (acceptFailure != 0 || socks.count <= 0 || gate == GATE_RETIRING) return accepting;
    if (gateSocks != socks && accepting > 0) return accepting;  // still leaving other sockets
    if (wakeRead < 0) return accepting;  // nobody could tell the loop when to take over
    gateSocks = socks;
    gateCap = cap;
    if (gate == GATE_CLOSED && accepting == 0 && !parked) return 0;
    gate = GATE_OPEN;
    // Parked threads go to accept, up to the bound; the others stay for a hand-off.
    while (parked && accepting < SESSION_THREADS_ACCEPTING) {
        TSessionThread* t = parked;
        parked = t->next;
        t->acceptNext = 1;
        accepting++;
        pthread_cond_signal(&t->wake);
    }
    if (accepting == 0) gate = GATE_CLOSED;
    return accepting;
}

void StopSessionThreadsAccepting() {
    TMutexLock lock(park_mutex);
    if (gate == GATE_OPEN) gate = GATE_CLOSED;
}

int AcceptingThreads() {
    TMutexLock lock(park_mutex);
    return accepting;
}

int ConnectionsInFlight() {
    TMutexLock lock(park_mutex);
    return inFlight + static_cast<int>(handed.size());
}

void ListenerAccepted() {
    TMutexLock lock(park_mutex);
    acceptFailure = 0;
}

int TakeHandedConnection(int& sock, TIPAddr& peer) {
    TMutexLock lock(park_mutex);
    if (handed.empty()) return 0;
    sock = handed.front().sock;
    peer = handed.front().peer;
    handed.erase(handed.begin());
    return 1;
}

namespace {

// Waits up to waitMs for every accepting thread to have left. Under park_mutex.
void WaitAcceptLeft(TMutexLock& lock, int waitMs) {
    const timespec deadline = DeadlineIn(waitMs);
    while (accepting > 0)
        if (pthread_cond_timedwait(&acceptLeft, &lock.Mutex(), &deadline) == ETIMEDOUT) break;
}

// A connection to the listening socket's own address (a loopback one for a wildcard), made
// to wake a thread blocked in accept where shutting the socket down does not. -1 if none.
int WakeConnection(int lsock) {
    sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    if (getsockname(lsock, (sockaddr*)&addr, &len) != 0) return -1;
    if (addr.ss_family == AF_INET) {
        sockaddr_in* a = (sockaddr_in*)&addr;
        if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (addr.ss_family == AF_INET6) {
        sockaddr_in6* a = (sockaddr_in6*)&addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
    } else {
        return -1;
    }
    const int fd = PlatformSocket(addr.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, (const sockaddr*)&addr, len) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// A thread sent to accept that saw the gate retiring before it got there left a wake
// connection in the queue, which the sockets carry to a new image: those are taken out here
// (waiting up to 100 ms for the last to arrive), and a peer's connection met among them goes
// to the loop like any other, or into refused when the filter refuses it. Under park_mutex.
void TakeLeftWakers(const TListenSockets& socks, int made, std::vector<THanded>& refused) {
    // A connection the peer gave up between poll and accept must not leave this thread in a
    // blocking accept: the sockets are non-blocking meanwhile (no thread accepts on them now).
    int blocking[LISTEN_SOCKETS_MAX] = {-1, -1};
    for (int i = 0; i < socks.count; i++) {
        const int flags = fcntl(socks.fd[i], F_GETFL, 0);
        if (flags >= 0 && !(flags & O_NONBLOCK) &&
            fcntl(socks.fd[i], F_SETFL, flags | O_NONBLOCK) == 0)
            blocking[i] = flags;
    }
    const int64_t until = MonotonicMs() + 100;
    while (wakersTaken < made && MonotonicMs() < until) {
        int took = 0;
        for (int i = 0; i < socks.count; i++) {
            if (WaitFd(socks.fd[i], POLLIN, 0) <= 0) continue;
            sockaddr_storage peerAddr;
            memset(&peerAddr, 0, sizeof(peerAddr));
            socklen_t len = sizeof(peerAddr);
            const int sock = PlatformAccept(socks.fd[i], (sockaddr*)&peerAddr, &len, 1);
            if (sock < 0) continue;
            took = 1;
            if (IsWakeConnection(peerAddr)) {
                wakersTaken++;
                close(sock);
                continue;
            }
            PlatformSocketNoSigPipe(sock);
            TIPAddr peer;
            IPAddrFromSockaddr((const sockaddr*)&peerAddr, len, peer);
            PZIBSettings settings = ZIBSettings.Get();
            if (settings->filterActive && !IPInFilterList(peer, settings->activeFilter))
                refused.push_back(THanded{sock, peer});
            else handed.push_back(THanded{sock, peer});
        }
        if (!took) PlatformSleepMs(1);
    }
    for (int i = 0; i < socks.count; i++)
        if (blocking[i] >= 0) fcntl(socks.fd[i], F_SETFL, blocking[i]);
}

// How long the threads blocked in accept get to leave a socket that is about to close.
const int ACCEPT_LEAVE_MS = 100;
const int ACCEPT_WAKE_MS = 1000;

}  // namespace

void RetireAcceptingThreads(const TListenSockets& socks, int handOver) {
    int waiting;
    {
        TMutexLock lock(park_mutex);
        if (gateSocks != socks || accepting == 0) {
            if (gateSocks == socks) gateSocks = TListenSockets();
            if (gate == GATE_OPEN) gate = GATE_CLOSED;
            return;
        }
        gate = GATE_RETIRING;
        retireHandsOver = handOver;
    }
    // Where shutting the sockets down ends the accepts in progress, that is all it takes; but
    // it would also drop the connections in their queue, which a new image is to serve.
    if (!handOver)
        for (int i = 0; i < socks.count; i++) shutdown(socks.fd[i], SHUT_RDWR);
    {
        TMutexLock lock(park_mutex);
        if (!handOver) WaitAcceptLeft(lock, ACCEPT_LEAVE_MS);
        waiting = accepting;
    }
    std::vector<int> wakers;
    {
        // Made under the lock, so that a thread that takes one knows it for ours.
        TMutexLock lock(park_mutex);
        for (int i = 0; i < waiting; i++) {
            // A thread waits on every socket: a connection to any of them wakes it.
            const int fd = WakeConnection(socks.fd[i % socks.count]);
            if (fd < 0) continue;
            wakers.push_back(fd);
            sockaddr_storage own;
            socklen_t ownLen = sizeof(own);
            if (getsockname(fd, (sockaddr*)&own, &ownLen) == 0) wakerAddrs.push_back(own);
        }
    }
    std::vector<THanded> refused;
    {
        TMutexLock lock(park_mutex);
        if (!wakers.empty()) WaitAcceptLeft(lock, ACCEPT_WAKE_MS);
        if (handOver) TakeLeftWakers(socks, (int)wakers.size(), refused);
        for (int fd : wakers) close(fd);
        gate = GATE_CLOSED;
        gateSocks = TListenSockets();
        retireHandsOver = 0;
        wakerAddrs.clear();
        wakersTaken = 0;
    }
    for (const THanded& r : refused) {
        AgentStatus.FailedConnections++;
        showmessage("TCP connection rejected\n", r.peer, mtBad, 0);
        shutdown(r.sock, SHUT_RDWR);
        close(r.sock);
    }
}
