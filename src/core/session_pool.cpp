// Session threads: a thread that has finished its session parks on its own condition
// variable and waits for the next connection, so a busy agent does not create, map and tear
// down one thread stack per request. The listening loop only takes a parked thread off the
// list or starts a new one; it never waits for a session.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/zib.h"
#include "net/iplib.h"
#include "util/lock.h"
#include "util/platform.h"

namespace {

struct TSessionThread {
    pthread_cond_t wake;
    ThreadParams* job;      // the next session; set only while the thread is parked
    TSessionThread* next;   // in the list of parked threads
};

pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
TSessionThread* parked = nullptr;
std::atomic<long> threadsEnded{0};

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
    ThreadParams* job = self->job;
    self->job = nullptr;
    for (;;) {
        ClientExecute(job);

        TMutexLock lock(park_mutex);
        self->next = parked;
        parked = self;
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += SESSION_THREAD_IDLE_SECONDS;
        while (self->job == nullptr) {
            int r = pthread_cond_timedwait(&self->wake, &lock.Mutex(), &deadline);
            if (r == ETIMEDOUT && self->job == nullptr) {
                // Nobody needed this thread for a while: give its memory back.
                Unpark(self);
                return;
            }
        }
        job = self->job;
        self->job = nullptr;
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

// ---- sessions in progress ----

struct TSessionEntry {
    int sock;
    TIPAddr peer;
    std::atomic<int64_t> lastActivity{0};  // accepted, or bytes read (MonotonicMs)
    int whole = 0;   // the whole request is in: the session is working, never evicted
    int listed = 1;  // still among the sessions in progress
    TSessionEntry* prev = nullptr;
    TSessionEntry* next = nullptr;
};

namespace {

// How long after its last bytes (or its acceptance) a session is spared at the cap.
const int64_t EVICTION_GRACE_MS = 20;

// Oldest first. Everything here is guarded by sessions_mutex.
pthread_mutex_t sessions_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t session_gone = PTHREAD_COND_INITIALIZER;
TSessionEntry* oldest = nullptr;
TSessionEntry* newest = nullptr;
int sessionCount = 0;
// The addresses of the sessions, sorted: rebuilt under the lock at the cap only, and kept for
// its room.
std::vector<uint64_t> addressBook;

void Unlist(TSessionEntry* e) {
    if (!e->listed) return;
    (e->prev ? e->prev->next : oldest) = e->next;
    (e->next ? e->next->prev : newest) = e->prev;
    e->prev = e->next = nullptr;
    e->listed = 0;
    sessionCount--;
    pthread_cond_broadcast(&session_gone);
}

TSessionEntry* Enlist(int sock, const TIPAddr& peer) {
    TSessionEntry* e = new (std::nothrow) TSessionEntry;
    if (!e) return nullptr;
    e->sock = sock;
    e->peer = peer;
    e->lastActivity = MonotonicMs();
    TMutexLock lock(sessions_mutex);
    e->prev = newest;
    (newest ? newest->next : oldest) = e;
    newest = e;
    sessionCount++;
    return e;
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
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += waitMs / 1000;
    deadline.tv_nsec += (long)(waitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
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
    delete entry;
}

long SessionThreadsEnded() { return threadsEnded.load(); }

int ParkedSessionThreads() {
    int n = 0;
    TMutexLock lock(park_mutex);
    for (TSessionThread* t = parked; t; t = t->next) n++;
    return n;
}

int StartSession(int sock, const TIPAddr& peer, TThreadCreate create) {
    ThreadParams* params = new (std::nothrow) ThreadParams;
    if (params) params->entry = Enlist(sock, peer);
    if (params && !params->entry) {
        delete params;
        params = nullptr;
    }
    if (params) {
        params->sock = sock;
        params->peer = peer;

        TSessionThread* t;
        {
            TMutexLock lock(park_mutex);
            t = parked;
            if (t) {
                parked = t->next;
                t->job = params;
                pthread_cond_signal(&t->wake);
            }
        }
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
                    pthread_attr_setstacksize(&attr,
                                              PlatformThreadStackSize(SESSION_THREAD_STACK));
                    pthread_t thread;
                    made = create(&thread, &attr, SessionThread, t) == 0;
                    pthread_attr_destroy(&attr);
                }
                if (!made) pthread_cond_destroy(&t->wake);
            }
            if (made) return 1;
            delete t;
        }
        SessionEnded(params->entry);
        delete params;
    }
    // No session to serve it: the peer sees the connection close.
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return 0;
}
