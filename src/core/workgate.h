// The requests at work: the places among which opened requests are answered.
#ifndef ZIB_CORE_WORKGATE_H
#define ZIB_CORE_WORKGATE_H

#include <cstdint>
#include <pthread.h>

#include "net/iplib.h"

// One request's place among those at work; it lives on its session's stack.
struct TWorkTicket {
    uint64_t key = 0;      // its peer's address, as the share at the cap counts it
    int64_t since = 0;     // when it began to wait, then when it got its place
    uint64_t arrival = 0;  // its turn among those that came, taken under the gate's lock
    int state = 0;         // out, waiting, at work, or at work for longer than counts
    pthread_cond_t wake;   // while it waits
    TWorkTicket* prev = nullptr;
    TWorkTicket* next = nullptr;
};

// The requests at work (opened, answered, sealed): a few per processor. A place that comes
// free goes to the waiting request whose address has the fewest at work, the oldest first
// among equals and any that waited past agedMs before all, so that a load from some
// addresses makes the monitoring server's requests wait behind none of it. A request that
// then waits on a child or a peer gives its place up, and one that holds it for longer than
// staleMs stops counting, so that a slow disk or a stuck peer holds nobody up for long.
// Until requests of another address came within mixedMs, none waits for a place (with
// mixedMs 0 the places always count).
class TWorkGate {
public:
    TWorkGate(int places, int staleMs, int agedMs, int mixedMs);
    ~TWorkGate();
    TWorkGate(const TWorkGate&) = delete;
    TWorkGate& operator=(const TWorkGate&) = delete;

    // Waits until t has a place.
    void Enter(TWorkTicket& t, uint64_t key);
    // Gives t's place up; nothing when it holds none.
    void Leave(TWorkTicket& t);

    int Places() const { return places_; }
    int AtWork();   // places counted as held
    int Waiting();  // requests waiting for one

private:
    struct TRow;
    TRow* RowOf(uint64_t key);
    void Forget(TRow* row);
    void CountIn(TRow* row, TWorkTicket& t, int64_t now);
    void CountOut(TWorkTicket& t);
    void Grant(int64_t now);
    void Sweep(int64_t now);

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    const int places_, staleMs_, agedMs_, mixedMs_;
    int counted_ = 0, waiting_ = 0;
    uint64_t arrivals_ = 0;  // requests that came so far: orders waiters within a millisecond
    int anyCame_ = 0;
    uint64_t lastKey_ = 0;           // the address of the request that came last
    int64_t mixedAt_ = INT64_MIN;    // when it was another's than the one before (never yet)
    TWorkTicket* oldest_ = nullptr;  // the places counted, in the order they were given
    TWorkTicket* newest_ = nullptr;
    TRow* rows_;  // the addresses at work or waiting
    int rowCount_ = 0;
};

// The agent's gate: two places per processor it may run on.
TWorkGate& AgentWorkGate();

// A place in the agent's gate for the request of peer, from construction to Leave or the end
// of the scope.
class TWorkPlace {
public:
    explicit TWorkPlace(const TIPAddr& peer);
    ~TWorkPlace() { Leave(); }
    TWorkPlace(const TWorkPlace&) = delete;
    TWorkPlace& operator=(const TWorkPlace&) = delete;
    void Leave();

private:
    TWorkTicket ticket_;
    int held_ = 1;  // only its own thread reads it; the ticket's state is the gate's
};

#endif
