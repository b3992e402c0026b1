// Daemon core: what the start-up, the listening loop, the sessions and the dispatcher share.
//
// Threads: the main thread runs the start-up and then the listening loop; each accepted
// connection is served by one detached session thread. Sessions and signal handlers talk to
// the loop only through the flags of ZIBFlags, which the loop polls at least once a second;
// signal handlers do nothing but set such flags (all flags are lock-free atomics).
#ifndef ZIB_CORE_ZIB_H
#define ZIB_CORE_ZIB_H

#include <atomic>
#include <ctime>
#include <pthread.h>

#include "net/iplib.h"
#include "util/qdstring.h"

// Process exit codes.
enum {
    exitOk = 0,      // "QUIT" handled; parent of a successful detach
    exitUsage = 1,   // command-line error, or the settings file failed to load
    exitDaemon = 2,  // the process could not detach
    exitCrypto = 3,  // an encryption self-check failed
    exitListen = 4   // no listening socket, or a fatal accept error
};

// Process-wide control flags. Sessions and signal handlers set them; the listening loop
// acts on them at its next tick.
class TZIBFlags {
public:
    TZIBFlags();
    TZIBFlags(const TZIBFlags&) = delete;
    TZIBFlags& operator=(const TZIBFlags&) = delete;

    int upgradeBusy;                      // an upgrade is being received; under upgrade_mutex
    std::atomic<int> terminateRequested;  // "QUIT" (1) or SIGTERM/SIGINT: the loop exits with 0
    std::atomic<int> restartRequested;    // "ReloadApp" or a late fault: re-execute the agent
    std::atomic<int> scriptRequested;     // an upgrading session ended: run upgradeScript
    std::atomic<int> reloadRequested;     // SIGHUP: the loop reloads the settings file
    std::atomic<int> faultSignalled;      // SIGSEGV arrived: the loop logs and decides
    String upgradeScript;                 // path of a ready upgrade script; under thread_mutex
    time_t startTime;                     // when this process image started
};

extern TZIBFlags ZIBFlags;

// terminateRequested when a termination signal asked for it.
const int TERMINATE_BY_SIGNAL = 2;

// Guards ZIBFlags.upgradeScript and the end-of-session test that turns it into
// scriptRequested. (The session counters themselves are atomics, see AgentStatus.)
extern pthread_mutex_t thread_mutex;
// Guards ZIBFlags.upgradeBusy and the active flag of the session holding the upgrade.
extern pthread_mutex_t upgrade_mutex;

// The connection of one request: filled for each accepted connection, by the listening loop
// or by the session thread that accepted it, and passed by value from then on.
class TWorkPlace;
struct TSessionEntry;
struct ThreadParams {
    int sock = -1;
    TIPAddr peer;
    TSessionEntry* entry = nullptr;  // the session's place among the sessions in progress
    int nonBlocking = 0;             // the socket was accepted non-blocking
    TWorkPlace* place = nullptr;     // the request's place at work, while it holds one
};

#endif
