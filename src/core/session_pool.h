// Session threads and the sessions in progress: starting a session, the cap's bookkeeping,
// and the idle threads that accept for themselves.
#ifndef ZIB_CORE_SESSION_POOL_H
#define ZIB_CORE_SESSION_POOL_H

#include <cstddef>
#include <pthread.h>
#include <sys/socket.h>

#include "config/globals.h"
#include "net/iplib.h"

struct TSessionEntry;

// Hands an accepted connection to a session thread of its own: a session thread whose
// previous session has ended and that waits for the next one, else a new detached thread.
// Threads are never shared by two sessions at once; their number follows the sessions in
// progress, which the listening loop caps. A thread idle for SESSION_THREAD_IDLE_SECONDS ends. When no thread can be had, the
// connection is closed and 0 returned. create is pthread_create except in tests that need
// it to fail.
typedef int (*TThreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int StartSession(int sock, const TIPAddr& peer, TThreadCreate create = pthread_create,
                 int nonBlocking = 0);

// Admits a connection just accepted, on either accept path (the listening loop's or an
// idle session thread's): takes the peer's address from what accept gave and applies the
// address filter of s. 1 with peer set; 0 when the filter refused the peer, which is then
// counted, logged and closed here, so that both paths refuse alike.
int AdmitConnection(int sock, const sockaddr* addr, socklen_t len, const TZIBSettings& s,
                    TIPAddr& peer);

// Session threads waiting for a next session right now.
int ParkedSessionThreads();
// Session threads that have ended (idle for long enough) since the start.
long SessionThreadsEnded();

// StartSession enters every connection it hands on, in the order they came; the session
// leaves when it ends (before it closes its socket). The listening loop keeps their number
// under a cap. A peer is trusted for what it has proved, and a password digest proves little
// (it travels in clear): at the cap, sessions whose request is not yet whole give way oldest
// first, and no address holds more than its share of the places while others wait.

// Sessions in progress.
int ActiveSessions();
// Shuts down the connection of the oldest session whose request is not yet whole, that has
// read nothing for a moment and whose socket holds no unread bytes, and takes it off the list
// (its thread then ends it). 1 when there was one, 0 when none may give way.
int EvictWaitingSession();
// Of count connections held back at the cap (oldest first, by their peers' addresses), the
// index of the one that may start a session now, its place made: the first of the address
// holding the fewest sessions. Below the cap that is the oldest. At the cap, an address at its
// share (the cap over the addresses that hold or wait) makes room among its own sessions only;
// one below it has the oldest session of an address above its share give way, else the oldest
// of all, else takes one of reserve places above the cap. *evicted is 1 when a session gave
// way. -1 when none may start now.
int AdmitHeld(const TIPAddr* held, int count, int cap, int reserve, int* evicted);
// Waits up to waitMs for the number of sessions to fall below cap. 1 when it has.
int WaitSessionRoom(int cap, int waitMs);
// The session has just read bytes of its request: it is spared at the cap for a moment.
void SessionRead(TSessionEntry* entry);
// The session's whole request is in: it works on it and no longer gives way.
void SessionHasWholeRequest(TSessionEntry* entry);
// The session is over; its socket may be closed after this. Frees the entry.
void SessionEnded(TSessionEntry* entry);

// While the gate is open, up to SESSION_THREADS_ACCEPTING idle session threads wait in accept
// on the listening socket and serve what they take (the address filter and the cap are theirs
// to apply then); the listening loop only watches its wake descriptor. A thread that takes the
// last waiting place, or whose accept fails, closes the gate and wakes the loop, which then
// accepts itself until threads are free again. At the cap, what a thread takes goes to the loop.

// Idle session threads waiting in accept at most.
const int SESSION_THREADS_ACCEPTING = 8;
// The descriptor that becomes readable when the listening loop must look: a thread took the
// last waiting place, an accept failed, a connection was handed over. -1 if none could be made.
int SessionWakeFd();
// Empties the wake descriptor.
void DrainSessionWake();
// Opens the gate on the listening sockets for sessions under cap and sends parked threads to
// accept. Returns how many threads accept now (or have not left yet): while any do, the loop
// must not accept.
int LetSessionThreadsAccept(const TListenSockets& socks, int cap);
// Closes the gate: threads still in accept hand what they take to the loop.
void StopSessionThreadsAccepting();
// Threads in accept, or on their way there or out.
int AcceptingThreads();
// Connections taken from accept that are not yet a session: in a thread on its way to enter
// it, or handed to the loop.
int ConnectionsInFlight();
// The listening loop accepted a connection itself: threads may accept again.
void ListenerAccepted();
// The loop had to accept itself for want of waiting threads: up to step more idle threads are
// started for the gate to send to accept, as long as fewer than SESSION_THREADS_ACCEPTING are
// idle, so that the pool grows in steps with the load.
void AddAcceptingThreads(int step);
// A connection a thread accepted (and passed through the filter) for the loop to place. 1 with
// sock and peer set, 0 when there is none.
int TakeHandedConnection(int& sock, TIPAddr& peer);
// Before the listening sockets are closed: no thread accepts on them any more when this
// returns (what they take meanwhile is dropped), unless the system offers no way to wake them
// within a second. With handOver the sockets are to stay open for a new image: they are not
// shut down (which would drop the connections in their queue), and what a thread takes
// meanwhile goes to the loop (TakeHandedConnection) to be served.
void RetireAcceptingThreads(const TListenSockets& socks, int handOver = 0);

// How long a session thread waits for a next session before it ends.
const int SESSION_THREAD_IDLE_SECONDS = 60;
// Stack of a session thread: the sessions and handlers keep buffers of a few KiB at most,
// and the system default (often 8 MiB) makes every new thread map and release that much.
const size_t SESSION_THREAD_STACK = 512 * 1024;

#endif
