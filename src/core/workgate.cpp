// The requests at work: a bounded number of places, given out by address, not by arrival.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "core/workgate.h"
#include "net/iplib.h"
#include "util/lock.h"
#include "util/platform.h"

namespace {

enum { OUT, WAITING, AT_WORK, PAST_BOUND };

const int64_t NEVER_MIXED = INT64_MIN;

// At most this many addresses are told apart; beyond them, new ones share one row.
const int MOST_ROWS = 1024;
const uint64_t SHARED_ROW = ~uint64_t(0);

// Places per processor the agent may run on, and the bounds of the agent's gate.
const int PLACES_PER_CPU = 2;
const int FEWEST_PLACES = 4;
const int STALE_MS = 50;
const int AGED_MS = 1000;
// The gate holds requests back for this long after requests of two addresses came in turn.
const int MIXED_MS = 1000;

}  // namespace

// The places at work and the waiting requests of one address; the waiting in arrival order.
struct TWorkGate::TRow {
    uint64_t key;
    int atWork;
    int waiting;
    TWorkTicket* first;
    TWorkTicket* last;
};

TWorkGate::TWorkGate(int places, int staleMs, int agedMs, int mixedMs)
    : places_(places > 0 ? places : 1),
      staleMs_(staleMs),
      agedMs_(agedMs),
      mixedMs_(mixedMs),
      rows_(new TRow[MOST_ROWS]) {}

TWorkGate::~TWorkGate() { delete[] rows_; }

// Under mutex_: the row of key, made when it has none. Every address beyond the table's room
// shares its last row.
TWorkGate::TRow* TWorkGate::RowOf(uint64_t key) {
    for (int i = 0; i < rowCount_; i++)
        if (rows_[i].key == key) return &rows_[i];
    if (rowCount_ >= MOST_ROWS - 1 && key != SHARED_ROW) return RowOf(SHARED_ROW);
    TRow& row = rows_[rowCount_++];
    row = TRow{key, 0, 0, nullptr, nullptr};
    return &row;
}

// Under mutex_: drops a row nobody is in any more (the last row takes its place).
void TWorkGate::Forget(TRow* row) {
    if (row->atWork > 0 || row->waiting > 0) return;
    *row = rows_[--rowCount_];
}

// Under mutex_: t, counted at work, no longer counts.
void TWorkGate::CountOut(TWorkTicket& t) {
    (t.prev ? t.prev->next : oldest_) = t.next;
    (t.next ? t.next->prev : newest_) = t.prev;
    t.prev = t.next = nullptr;
    counted_--;
    TRow* row = RowOf(t.key);
    row->atWork--;
    Forget(row);
}

// Under mutex_: t, of row, takes a place from now on, the newest of those counted.
void TWorkGate::CountIn(TRow* row, TWorkTicket& t, int64_t now) {
    row->atWork++;
    counted_++;
    t.state = AT_WORK;
    t.since = now;
    t.next = nullptr;
    t.prev = newest_;
    (newest_ ? newest_->next : oldest_) = &t;
    newest_ = &t;
}

// Under mutex_: free places to waiting requests, each to the first waiting of the address
// with the fewest at work, unless one has waited past agedMs_: then the longest waiting goes.
void TWorkGate::Grant(int64_t now) {
    while (counted_ < places_ && waiting_ > 0) {
        TRow* pick = nullptr;
        TRow* aged = nullptr;
        for (int i = 0; i < rowCount_; i++) {
            TRow* r = &rows_[i];
            if (r->waiting == 0) continue;
            // Arrival order, not the millisecond clock: two that come within one
            // millisecond still go in the order they came.
            if (now - r->first->since >= agedMs_ &&
                (!aged || r->first->arrival < aged->first->arrival))
                aged = r;
            if (!pick || r->atWork < pick->atWork ||
                (r->atWork == pick->atWork && r->first->arrival < pick->first->arrival))
                pick = r;
        }
        if (aged) pick = aged;
        TWorkTicket& t = *pick->first;
        pick->first = t.next;
        if (!pick->first) pick->last = nullptr;
        pick->waiting--;
        waiting_--;
        CountIn(pick, t, now);
        pthread_cond_signal(&t.wake);
    }
}

// Under mutex_: places held past staleMs_ stop counting, then free places are given.
void TWorkGate::Sweep(int64_t now) {
    while (oldest_ && now - oldest_->since > staleMs_) {
        TWorkTicket& t = *oldest_;
        CountOut(t);
        t.state = PAST_BOUND;
    }
    Grant(now);
}

void TWorkGate::Enter(TWorkTicket& t, uint64_t key) {
    TMutexLock lock(mutex_);
    const int64_t now = PlatformMonotonicMs();
    Sweep(now);
    TRow* row = RowOf(key);
    t.key = row->key;
    t.since = now;
    t.arrival = ++arrivals_;
    t.prev = t.next = nullptr;
    // One address alone is served as it comes: there is nobody to put first, and waiting
    // for a place would only add a hand-off to each of its requests.
    if (t.key != lastKey_) {
        if (anyCame_) mixedAt_ = now;
        lastKey_ = t.key;
        anyCame_ = 1;
    }
    const int mixed = mixedMs_ <= 0 || (mixedAt_ != NEVER_MIXED && now - mixedAt_ < mixedMs_);
    if ((counted_ < places_ || !mixed) && waiting_ == 0) {
        CountIn(row, t, now);
        return;
    }
    if (PlatformCondInitMonotonic(&t.wake) != 0) {
        // No way to wait: it works uncounted, as it would without the gate.
        Forget(row);
        t.state = PAST_BOUND;
        return;
    }
    t.state = WAITING;
    (row->last ? row->last->next : row->first) = &t;
    row->last = &t;
    row->waiting++;
    waiting_++;
    // Whoever comes or frees a place gives out what is free; the waiter's own time-out, at
    // the age that puts it first, only covers places that went past the bound while nobody
    // came or left. (A shorter one would wake every waiter many times under a steady load.)
    while (t.state == WAITING) {
        timespec deadline;
        PlatformMonotonicNow(deadline);
        const int64_t waitMs = agedMs_ > 0 ? agedMs_ : 1;
        deadline.tv_sec += waitMs / 1000;
        deadline.tv_nsec += long(waitMs % 1000) * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        if (pthread_cond_timedwait(&t.wake, &lock.Mutex(), &deadline) == ETIMEDOUT)
            Sweep(PlatformMonotonicMs());
    }
    pthread_cond_destroy(&t.wake);
}

void TWorkGate::Leave(TWorkTicket& t) {
    TMutexLock lock(mutex_);
    if (t.state == AT_WORK) CountOut(t);
    t.state = OUT;
    Sweep(PlatformMonotonicMs());
}

int TWorkGate::AtWork() {
    TMutexLock lock(mutex_);
    return counted_;
}

int TWorkGate::Waiting() {
    TMutexLock lock(mutex_);
    return waiting_;
}

TWorkGate& AgentWorkGate() {
    static TWorkGate gate(std::max(PlatformUsableCpus() * PLACES_PER_CPU, FEWEST_PLACES), STALE_MS,
                          AGED_MS, MIXED_MS);
    return gate;
}

TWorkPlace::TWorkPlace(const TIPAddr& peer) {
    AgentWorkGate().Enter(ticket_, IPAddrShareKey(peer));
}

void TWorkPlace::Leave() {
    if (!held_) return;
    held_ = 0;
    AgentWorkGate().Leave(ticket_);
}
