// Daemon core: start-up and command line, the listening loop, client sessions and the
// request dispatcher.
//
// Threads: the main thread runs the start-up and then the listening loop; each accepted
// connection is served by one detached session thread. Sessions and signal handlers talk to
// the loop only through the flags of ZIBFlags, which the loop polls at least once a second;
// signal handlers do nothing but set such flags (all flags are lock-free atomics).
#ifndef ZIB_CORE_ZIB_H
#define ZIB_CORE_ZIB_H

#include <atomic>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <csignal>

#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "protocol/md5.h"
#include "util/qdstring.h"

class PXRequest;
class ZIBReply;
class TWorkPlace;

// Process exit codes.
enum {
    exitOk = 0,      // "QUIT" handled; parent of a successful detach
    exitUsage = 1,   // command-line error, or the settings file failed to load
    exitDaemon = 2,  // the process could not detach
    exitCrypto = 3,  // an encryption self-check failed
    exitListen = 4   // no listening socket, or a fatal accept error
};

// Seconds after start during which a segmentation fault ends the process instead of
// restarting it (a fault that early is most likely a start-up fault that would repeat).
const int SEGV_RESTART_GRACE = 180;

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
struct TSessionEntry;
struct ThreadParams {
    int sock = -1;
    TIPAddr peer;
    TSessionEntry* entry = nullptr;  // the session's place among the sessions in progress
    int nonBlocking = 0;             // the socket was accepted non-blocking
    TWorkPlace* place = nullptr;     // the request's place at work, while it holds one
};

// One session's upgrade state ("UpgradeCode", upgrade.cpp). A session whose record is active
// treats further received bytes as the new executable and its trailer instead of closing after
// its reply. Only one record in the process holds the upgrade at a time (ZIBFlags.upgradeBusy).
struct UpgradeRec {
    int active = 0;              // this session holds the upgrade; under upgrade_mutex
    long long expectedSize = 0;  // announced size of the new executable
    long long receivedSize = 0;  // bytes written to the temporary file so far
    FILE* file = nullptr;        // the temporary file while data is received
    String tempPath;             // empty until the upgrade starts
    MD5 digest;                  // over the bytes written
    String sessionKey;           // of the "UpgradeCode" request; opens the trailer
    String trailer;              // trailer bytes received so far (16 make it whole)

    UpgradeRec() = default;
    UpgradeRec(const UpgradeRec&) = delete;
    UpgradeRec& operator=(const UpgradeRec&) = delete;
    // A session that ends in the middle of a transfer gives the upgrade back and removes
    // its temporary file, so the next "UpgradeCode" can start.
    ~UpgradeRec();

    // Under upgrade_mutex: takes the process-wide upgrade for this session (1), or 0 when
    // another session holds it.
    int RequestUpgrade(const String& key);
    // Under upgrade_mutex: gives the upgrade back. Called on every end of an upgrade.
    void ClearanceUpgrade();
};

// Starts the upgrade (data null) or consumes one chunk of received bytes. 1 when nothing
// failed, else 0 with the reason in error. When rec.active is clear on return the transfer
// has ended: with a ready script in ZIBFlags.upgradeScript when error is empty.
int DoUpgrading(UpgradeRec& rec, const char* data, int length, String& error);

// The idle time-out ended a transfer whose trailer had begun to arrive: it is checked as it
// is, which ends the transfer (with "Wrong CRC").
int FinishUpgrading(UpgradeRec& rec, String& error);

// The upgrade script that renames newPath (complete and executable beside zibPath) over
// zibPath, starts the agent again with the arguments the script is given, and removes itself
// (scriptPath). Every path is quoted for the shell.
String UpgradeScriptText(const String& zibPath, const String& newPath, const String& scriptPath);

// Names of the upgrade's two files in the private temporary folder.
const char* const UPGRADE_FILE = "zib__.upd";
const char* const UPGRADE_SCRIPT = "zibupd__.sh";
// Appended to "zibpath": where the session puts the new executable for the script's rename.
const char* const UPGRADE_BESIDE_SUFFIX = ".new";

// Room for the upgrade script's path, its NUL included.
const int UPGRADE_SCRIPT_PATH_SIZE = 1024;
// Announced sizes of a new executable that are accepted.
const long long UPGRADE_MIN_SIZE = 101;
const long long UPGRADE_MAX_SIZE = 0x9FFFFF;

// ---- start-up (startup.cpp) ----

// What the command line sets. port is 0 when "-p" was not given.
struct TCommandLine {
    int interactive = 0;
    int verbose = 0;
    int verboseDebug = 0;
    int port = 0;
    int check = 0;  // "-t": load the settings file, print what it gives and exit
    const char* configFile = nullptr;
};

// Parses the strictly positional command line: [-d|-i|-t] [-v] [-vd] [-p <port>] <cfg_file>.
// Returns 1, or 0 with the text for showhelp in *message.
int ParseCommandLine(int argc, char** argv, TCommandLine& out, const char** message);

// Prints msg and the usage text, then exits with code 1.
[[noreturn]] void showhelp(const char* msg);

// Detaches into the background: 0 in the child, -1 when the process cannot be split. The
// parent waits until the child is ready (DaemonReady: listening, pid file written), then
// prints "Daemon started" and exits with code 0; when the child ends first, the parent exits
// with the child's code (its messages went to the same console).
int daemon_init();
// In a detached child: tells the waiting parent that start-up is complete and lets go of the
// console. Does nothing in any other process.
void DaemonReady();

// SIGHUP handler of a detached agent: asks the listening loop to reload the settings.
void reloadcfg(int sig);

// The whole start-up and serving; returns the process exit code.
int ZibMain(int argc, char** argv, char** envp);

// ---- the process's life (lifecycle.cpp) ----
//
// A restart replaces the image in the same process and hands on, in the environment, what
// the next image needs; each image takes these variables out of its environment first thing,
// so no child ever sees them.
extern const char* const RESTART_ENV;   // this image replaces an earlier one of the process
extern const char* const CHILDREN_ENV;  // pids of the children the earlier image left
extern const char* const
    UPGRADE_ENV;  // the upgrade script's outcome ("installed" or "failed: ...")
extern const char* const TMPFOLDER_ENV;  // the private temporary folder, kept across the restart
extern const char* const LISTEN_ENV;     // descriptors of the listening sockets left open

// Takes the variables above out of the environment and adopts the children named. First
// thing in main.
void TakeRestartState();
// 1 when this image replaced an earlier one in the same process.
int RestartedImage();
// The listening sockets the earlier image left open, when they are what host:port names
// (TcpListenAdopt): their count with out and addrLen set, once. 0 when none were handed on
// or they do not match, in which case they are closed and the caller listens anew.
int TakeHandedListenSockets(const char* host, int port, TListenSockets& out, unsigned& addrLen);
// Remembers the port "-p" gave (0: none), which a new image starts from.
void SetCommandLinePort(int port);
// Loads the settings file into a scratch record as a new image would (the settings in force
// stay as they are) and, unless an upgrade is replacing it, checks that "zibpath" can be
// started. 1, or 0 with the reasons on one line in error: a new image would not start.
int CheckNextImageSettings(String& error, int replacing = 0);
// A reload or restart refused for reason ("ReloadApp", "Reload on SIGHUP"): logged as a
// failure and written to standard error.
void SettingsRefused(const char* what, const String& reason);
// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread; called before any thread is made,
// so that every thread inherits the mask and only the listening loop takes them, at its tick
// (DeliverControlSignals). A restart keeps them blocked across execve.
void BlockControlSignals();
// SIGTERM and SIGINT end the agent as "QUIT" does; SIGHUP reloads the settings when detached.
void InstallControlSignals(int detached);
// Lets the control signals that are pending run their handlers, in the listening loop's thread.
void DeliverControlSignals();
// Makes the private temporary folder under "tmpdir", or takes over the earlier image's. 1,
// or 0 with the reason in error.
int MakeTempFolder(String& error);
// Logs what the upgrade script reported, once, in the image the script started.
void LogUpgradeOutcome();
// Ends the process from the listening loop: the private folder goes, output is flushed, and
// no static destructor runs under sessions that may still be running.
[[noreturn]] void EndProcess(int code);
// 1 when the executable at path takes the listening sockets a restart hands on (an older
// build would not: the sockets are then closed before it starts, as it expects).
int ImageTakesListenSockets(const char* path);
// Replaces the image by path (the agent, or with script set the upgrade script) in this
// process, with argv and the process's current environment plus what is handed on, socks
// among it (left open across execve). Returns only when execve failed, socks still open.
void ExecuteImageInPlace(const char* path, char** argv, int script, const TListenSockets& socks);

// ---- listening loop (listener.cpp) ----

// Opens the listening sockets on the "host" and "port" settings (TcpListen), with up to three
// attempts a second apart. Returns their number, or 0 with the reason in error. addrLen
// receives the size of the peer address record.
int Listen(TListenSockets& socks, unsigned& addrLen, String& error);

// The start-up socket test: 1 when a listening socket could be opened (and closed again);
// 0 when the process must end with code 4.
int SocketTest();

// Installs the SIGSEGV and SIGPIPE handling, opens the listening socket, creates the pid
// file and runs the listening loop. Returns only with code 4 (or exits the process).
int ServingStage(char** argv, char** envp);

// Creates and locks the pid file named by the "pidfile" setting; null on failure.
FILE* createpidfile();
// Closes f (if not null) and deletes the pid file.
void closepidfile(FILE* f);

// SIGSEGV handler (SA_SIGINFO form): records the fault for the listening loop. A fault the
// hardware raised in a session thread parks that thread, since it cannot go on; one in the
// listening loop's own thread ends the process under the default action.
void reloadapp(int sig, siginfo_t* info, void* context);

// ---- session (session.cpp) ----

// Serves one session on the connection given, and closes it.
void ClientExecute(const ThreadParams& start);

// Hands an accepted connection to a session thread of its own: a session thread whose
// previous session has ended and that waits for the next one, else a new detached thread.
// Threads are never shared by two sessions at once; their number follows the sessions in
// progress, which the listening loop caps. A thread idle for SESSION_THREAD_IDLE_SECONDS ends. When no thread can be had, the
// connection is closed and 0 returned. create is pthread_create except in tests that need
// it to fail.
typedef int (*TThreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int StartSession(int sock, const TIPAddr& peer, TThreadCreate create = pthread_create,
                 int nonBlocking = 0);

// Session threads waiting for a next session right now.
int ParkedSessionThreads();
// Session threads that have ended (idle for long enough) since the start.
long SessionThreadsEnded();

// ---- the requests at work (workgate.cpp) ----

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

// ---- sessions in progress (session_pool.cpp) ----
//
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

// ---- session threads that accept for themselves (session_pool.cpp) ----
//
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

// ---- dispatcher (dispatcher.cpp) ----

// Turns one opened request into one reply. Returns 1 when the command was recognised
// (whatever its result code), 0 for a missing end marker, an empty or an unknown command,
// and a replayed request that acts.
int ProcessPXRequest(PXRequest& request, ZIBReply& reply, TZIBFlags& flags, ThreadParams params,
                     UpgradeRec& upgrade);

// What the dispatcher's own commands (and the upgrade request) work with.
struct TDispatchContext {
    PXRequest& request;       // the opened request, for its session key (its text is lent to
                              // params while the handler runs)
    const PXRequest& params;  // the parameter lines only
    ZIBReply& reply;
    TZIBFlags& flags;
    ThreadParams conn;
    UpgradeRec& upgrade;
};

// "UpgradeCode" (upgrade.cpp): takes the upgrade and answers "200" when the session may send
// the new executable; "302" while another session upgrades, "501" for a size out of range.
void UpgradeRequest(TDispatchContext& ctx);

// The command table: the rows of these families (handlers/cmd_processor.h), in lookup order.
extern const TCommandFamily* const CommandFamilies[];
extern const int CommandFamilyCount;

#endif
