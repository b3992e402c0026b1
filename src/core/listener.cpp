// Serving stage: the listening socket, the pid file, the fault handler and the listening
// loop that turns control flags into actions and accepted connections into sessions.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <climits>
#include <cstdint>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "config/agentstatus.h"
#include "config/globals.h"
#include "core/lifecycle.h"
#include "core/listener.h"
#include "core/session_pool.h"
#include "core/startup.h"
#include "core/upgrade.h"
#include "core/zib.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"
#include "util/lock.h"
#include "util/platform.h"
#include "util/runner.h"

namespace {

// The thread that runs the listening loop; a fault there cannot be left to the loop.
pthread_t mainThread;

// Path of the pid file this process created; the setting may change before it is removed.
String createdPidFile;

// How long the loop lets a session finish its reply before it terminates.
const int CONTROL_REPLY_GRACE_MS = 1000;
// How long the sessions in progress get to answer before the image is replaced; the
// connections that come meanwhile wait in the listen queue for the next image.
const int RESTART_DRAIN_MS = 5000;

// Listening sockets the socket test took over from an earlier image, kept open for the
// serving stage (closing them would refuse and drop connections).
TListenSockets testedSockets;
unsigned testedAddrLen = 0;

// TcpListen on "host" of s and the port given (not always the setting's: a port switch
// tries the new one, then the old), up to three attempts a second apart; sockets the socket
// test or an earlier image left open for that host and port are taken instead.
int ListenRetrying(const TZIBSettings& s, int port, TListenSockets& socks, unsigned& addrLen,
                   String& error) {
    const char* host = s.host.Length() ? s.host.Data() : nullptr;
    error = "";
    if (testedSockets.count > 0 && port == s.port) {
        socks = testedSockets;
        addrLen = testedAddrLen;
        testedSockets = TListenSockets();
        return socks.count;
    }
    // Those of the earlier image serve on when host and port are still theirs.
    const int handed = TakeHandedListenSockets(host, port, socks, addrLen);
    if (handed > 0) return handed;
    int count = 0;
    for (int attempt = 0; attempt < 3 && count == 0; attempt++) {
        count = TcpListen(host, port, socks, &addrLen, error);
        if (count == 0) sleep(1);
    }
    error.SetZero();
    return count;
}

void CloseSocket(int sock) {
    if (sock <= 0) return;
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// Gives the session that asked for a terminate or restart the chance to send its reply.
void WaitForSessions() {
    for (int waited = 0; waited < CONTROL_REPLY_GRACE_MS; waited += 10) {
        if (AgentStatus.ActiveConnections.load() <= 0) return;
        PlatformSleepMs(10);
    }
}

void RestartFailed(const char* message, TListenSockets& socks, unsigned& addrLen, int port) {
    showmessage("%s", LOCAL, mtBad, 1, message);
    if (socks.count > 0) return;  // serve on where we were
    String error;
    if (ListenRetrying(*ZIBSettings.Get(), port, socks, addrLen, error) == 0) {
        showmessage("Cannot open original port either. Terminating\n", LOCAL, mtBad, 0);
        EndProcess(exitListen);
    }
}

// Idle session threads added at a time when the loop had to accept a connection itself.
const int ACCEPTING_THREADS_STEP = 2;

// Pause after an accept failed for want of descriptors or memory.
const int ACCEPT_BACKOFF_MS = 50;
// Descriptors kept free beyond one per session: log files, the settings file, the pipes and
// sockets of the requests being served.
const long RESERVED_DESCRIPTORS = 64;
// When the accept error was last logged (monotonic ms), 0 for never.
int64_t lastAcceptErrorLog = 0;

// The soft limit of open descriptors, raised to the hard one (a session costs one, and
// many sessions must not starve the requests they serve). Returns the limit in force.
long RaiseDescriptorLimit() { return PlatformRaiseDescriptorLimit(1048576); }

long descriptorLimit = 1024;

// Sessions served at once: the setting, kept well below the descriptor limit (each session
// may open a few descriptors of its own while its request runs).
int SessionCap(const TZIBSettings& s) {
    long byDescriptors = (descriptorLimit - RESERVED_DESCRIPTORS) / 2;
    if (byDescriptors < 1) byDescriptors = 1;
    return s.maxSessions < byDescriptors ? s.maxSessions : (int)byDescriptors;
}

// Allocator arenas the session threads share.
const int ALLOCATOR_ARENAS = 4;

// Places kept above the cap for addresses below their share when every session is working.
int SessionReserve(int cap) { return std::max(2, cap / 16); }

// Connections accepted at the cap and held, unread, until a place is theirs: so the address of
// a connection is known before it is given a place, and one address filling the listen queue
// does not keep another behind it. Their number stays within the descriptors the sessions
// leave.
size_t HeldCap(int cap) {
    long room = (descriptorLimit - RESERVED_DESCRIPTORS) / 2 - (cap + SessionReserve(cap));
    if (room > cap) room = cap;
    if (room < 8) room = 8;
    return (size_t)room;
}

// Logs what the cap did, once a minute at most, with how often.
struct TCapLog {
    const char* format;
    int64_t last = 0;
    long since = 0;
    void Note() {
        since++;
        const int64_t now = MonotonicMs();
        if (last != 0 && now - last < 60000) return;
        last = now;
        showmessage(format, LOCAL, mtBad, 1, since);
        since = 0;
    }
};
TCapLog evictions{"Session limit reached: %ld waiting connection(s) closed for new ones\n"};
TCapLog refusals{
    "Session limit reached: %ld connection(s) refused: their address holds its share\n"};
void NoteEviction() { evictions.Note(); }

struct THeldConnection {
    int sock;
    TIPAddr peer;
    int64_t since;   // MonotonicMs of the accept
    int whole;       // its whole request is waiting in the socket
    int64_t looked;  // MonotonicMs of the last look at its socket
};
// How often the socket of a held connection is looked at for its request.
const int64_t HELD_LOOK_MS = 5;
// The least a whole request held at the cap waits for a place.
const int64_t HELD_WHOLE_WAIT_MS = 60 * 1000;
std::vector<THeldConnection> held;
std::vector<TIPAddr> heldPeers;  // the addresses of held in the order places are offered
std::vector<size_t> heldOrder;   // the index in held of each of heldPeers

// How long a held connection whose whole request waits is kept for a place: as long as a
// whole request may take to come (ten idle time-outs, at least a minute); with the time-out
// off, as a session then waits, without a bound.
int64_t HeldWholeBoundMs(const TZIBSettings& s) {
    if (s.timeout <= 0) return INT64_MAX;
    return std::max<int64_t>(HELD_WHOLE_WAIT_MS, int64_t(s.timeout) * 10);
}

// Whether a small request has come whole into the socket of a held connection: looked at
// without reading, so that the session still gets every byte.
int RequestWaiting(int sock) {
    if (WaitFd(sock, POLLIN, 0) <= 0) return 0;
    char head[2048];
    const ssize_t n = recv(sock, head, sizeof(head), MSG_PEEK);
    return n >= 4 && DecodeLength(head, 4) + 4 <= n;
}

void LookAtHeld() {
    const int64_t now = MonotonicMs();
    for (THeldConnection& h : held) {
        if (h.whole || now - h.looked < HELD_LOOK_MS) continue;
        h.whole = RequestWaiting(h.sock);
        h.looked = now;
    }
}

int AllHeldWhole() {
    LookAtHeld();
    for (const THeldConnection& h : held)
        if (!h.whole) return 0;
    return 1;
}

// Gives places to the held connections that may have one now: the address that holds the
// fewest sessions first, and within it those whose request is waiting whole (they work at
// once), then the oldest.
void StartHeld(const TZIBSettings& s) {
    if (held.empty()) return;
    LookAtHeld();
    // A connection still short of its request past the idle time-out is idle: it goes. One
    // whose whole request waits is not; its session's deadlines start with its place, and it
    // waits for one as long as a whole request may take to come, then is given up and told.
    const int64_t now = MonotonicMs();
    const int64_t wholeBound = HeldWholeBoundMs(s);
    size_t kept = 0;
    for (size_t i = 0; i < held.size(); i++) {
        const int64_t waited = now - held[i].since;
        if (!held[i].whole && s.timeout > 0 && waited > s.timeout) {
            CloseSocket(held[i].sock);
            refusals.Note();
        } else if (held[i].whole && waited > wholeBound) {
            showmessage("Request given up after waiting %lld ms for a place\n", held[i].peer, mtBad,
                        1, (long long)waited);
            CloseSocket(held[i].sock);
        } else {
            held[kept++] = held[i];
        }
    }
    held.resize(kept);
    const int cap = SessionCap(s);
    while (!held.empty()) {
        heldPeers.clear();
        heldOrder.clear();
        for (int pass = 1; pass >= 0; pass--)
            for (size_t i = 0; i < held.size(); i++)
                if (held[i].whole == pass) {
                    heldPeers.push_back(held[i].peer);
                    heldOrder.push_back(i);
                }
        int evicted = 0;
        const int pick =
            AdmitHeld(heldPeers.data(), (int)heldPeers.size(), cap, SessionReserve(cap), &evicted);
        if (pick < 0) return;
        if (evicted) NoteEviction();
        const size_t at = heldOrder[(size_t)pick];
        const THeldConnection c = held[at];
        held.erase(held.begin() + (long)at);
        StartSession(c.sock, c.peer, pthread_create, 1);
    }
}

// Every hold is taken: a held connection of the address that holds the most of them is
// refused, so that the hold can go to a peer of another address; the oldest whose request
// has not come whole, as at the cap, else the newest.
void RefuseOneHeld() {
    LookAtHeld();
    // Held per address: few addresses as a rule, so a short list.
    std::vector<std::pair<uint64_t, int>> counts;
    for (const THeldConnection& h : held) {
        size_t i = 0;
        while (i < counts.size() && counts[i].first != IPAddrShareKey(h.peer)) i++;
        if (i == counts.size()) counts.push_back(std::make_pair(IPAddrShareKey(h.peer), 0));
        counts[i].second++;
    }
    uint64_t heaviest = 0;
    int most = 0;
    for (const auto& c : counts)
        if (c.second > most) {
            most = c.second;
            heaviest = c.first;
        }
    size_t victim = held.size();
    for (size_t i = 0; i < held.size() && victim == held.size(); i++)
        if (IPAddrShareKey(held[i].peer) == heaviest && !held[i].whole) victim = i;
    for (size_t i = held.size(); i-- > 0 && victim == held.size();)
        if (IPAddrShareKey(held[i].peer) == heaviest) victim = i;
    CloseSocket(held[victim].sock);
    held.erase(held.begin() + (long)victim);
    refusals.Note();
}

// A peak of sessions leaves the allocator holding what their threads freed: it goes back to
// the system once the agent is quiet (a second without a connection and no session left), or
// after session threads ended, so that resident memory follows the load down.
void ReleaseMemoryAfterPeak() {
    static long servedAtLast = 0, endedAtLast = 0;
    const long served = (long)AgentStatus.OpenedConnections.load();
    const long ended = SessionThreadsEnded();
    const bool quietAfterWork = served != servedAtLast && ActiveSessions() == 0;
    if (!quietAfterWork && ended == endedAtLast) return;
    servedAtLast = served;
    endedAtLast = ended;
    PlatformReleaseFreeMemory();
}

// A session of its own for a connection that passed the filter, which logs the
// acceptance: the loop itself never waits for the log while connections queue up. At the cap
// the connection is held until a place is its turn.
void PlaceConnection(int sock, const TIPAddr& peer, const TZIBSettings& s, int cap) {
    if (held.empty() && ActiveSessions() < cap) {
        StartSession(sock, peer, pthread_create, 1);
        return;
    }
    THeldConnection c;
    c.sock = sock;
    c.peer = peer;
    c.since = MonotonicMs();
    c.whole = 0;
    c.looked = 0;
    held.push_back(c);
    // A place it may have now (one kept above the cap for an address below its share) comes
    // before refusing anybody's hold.
    StartHeld(s);
    if (held.size() > HeldCap(cap)) RefuseOneHeld();
}

int IsTransientAcceptError(int e) {
    return e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK || e == EPROTO || e == EMFILE ||
           e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPERM;
}

// What the listening loop carries from one turn to the next.
struct TListening {
    TListenSockets socks;
    unsigned addrLen;
    int port;  // the port in force
    FILE* pidFile;
    char** argv;
    // Without it the threads could not wake the loop: it then accepts every connection itself.
    int wakeFd;
};

int MakeRoomAtCap(const TZIBSettings& s);

// Before the image is replaced: no thread accepts any more, what the threads took and what
// the loop holds gets its session, and the sessions in progress get a while to answer.
void FinishSessions() {
    const int64_t until = MonotonicMs() + RESTART_DRAIN_MS;
    for (;;) {
        MakeRoomAtCap(*ZIBSettings.Get());
        if (held.empty() && ConnectionsInFlight() == 0 && ActiveSessions() == 0 &&
            AgentStatus.ActiveConnections.load() <= 0)
            return;
        if (MonotonicMs() >= until) return;
        PlatformSleepMs(5);
    }
}

// Replaces the process image in place by path, which starts the agent image (path itself,
// or through the upgrade script the one it renames into place): the listening sockets are
// handed on open where that image takes them. Only returns when execve failed, the sockets
// still open unless they were closed for an image that does not take them. The pid file
// stays as it is: the process, which it names, goes on.
void ExecuteImage(const char* path, const char* image, TListenSockets& socks, char** argv,
                  int script) {
    if (ImageTakesListenSockets(image)) {
        RetireAcceptingThreads(socks, 1);
        FinishSessions();
        ExecuteImageInPlace(path, argv, script, socks);
        return;
    }
    RetireAcceptingThreads(socks);
    WaitForSessions();
    CloseListenSockets(socks);
    ExecuteImageInPlace(path, argv, script, socks);
}

// 1. Control signals and flags; children an earlier image left are reaped as they end.
void ActOnFlags(TListening& l) {
    DeliverControlSignals();
    RunnerReapOrphans();
    if (ZIBFlags.reloadRequested.exchange(0)) {
        // A failed load leaves the settings in force as they were, and says why.
        String msg;
        if (ZIBSettings.LoadOptions(msg)) showmessage("Settings reloaded\n", LOCAL, mtInfo, 0);
        else SettingsRefused("Reload on SIGHUP", msg);
    }
    if (ZIBFlags.faultSignalled.exchange(0)) {
        showmessage("Segmentation fault!!\n", LOCAL, mtBad, 0);
        if (time(nullptr) - ZIBFlags.startTime <= SEGV_RESTART_GRACE) {
            // Too early to be worth a restart: end the way an unhandled fault does.
            fflush(nullptr);
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
            _exit(128 + SIGSEGV);
        }
        showmessage("Restarting..\n", LOCAL, mtBad, 0);
        ZIBFlags.restartRequested = 1;
    }
    if (ZIBFlags.terminateRequested) {
        if (ZIBFlags.terminateRequested == TERMINATE_BY_SIGNAL)
            showmessage("Terminate signal received. Terminating..\n", LOCAL, mtInfo, 0);
        else showmessage("Terminate request received. Terminating..\n", LOCAL, mtInfo, 0);
        WaitForSessions();
        closepidfile(l.pidFile);
        EndProcess(exitOk);
    }
    if (ZIBFlags.restartRequested) {
        showmessage("Reload request received. Executing..\n", LOCAL, mtInfo, 0);
        String path = ZIBSettings.Get()->zibPath;
        path.SetZero();
        ExecuteImage(path.Data(), path.Data(), l.socks, l.argv, 0);
        ZIBFlags.restartRequested = 0;
        RestartFailed("Error: cannot start new instance\n", l.socks, l.addrLen, l.port);
    }
    if (ZIBFlags.scriptRequested) {
        showmessage("Upgrade request received. Executing..\n", LOCAL, mtInfo, 0);
        String script;
        {
            TMutexLock lock(thread_mutex);
            script = ZIBFlags.upgradeScript;
        }
        String image = ZIBSettings.Get()->zibPath + UPGRADE_BESIDE_SUFFIX;
        image.SetZero();
        ExecuteImage(script.SetZero().Data(), image.Data(), l.socks, l.argv, 1);
        // The script never ran: the new executable beside the old one stays unused.
        unlink(image.Data());
        ZIBFlags.scriptRequested = 0;
        RestartFailed("Error: cannot start upgrading script\n", l.socks, l.addrLen, l.port);
    }
}

// 2. A remote settings change moves the listening port; a port that cannot be opened is
// given up for the one in force before. Returns the settings in force after.
PZIBSettings FollowPort(TListening& l) {
    PZIBSettings settings = ZIBSettings.Get();
    if (settings->port == l.port) return settings;
    RetireAcceptingThreads(l.socks);
    CloseListenSockets(l.socks);
    String error;
    const int newPort = settings->port;
    if (ListenRetrying(*settings, newPort, l.socks, l.addrLen, error) != 0) {
        l.port = newPort;
        showmessage("Server port switching .. Ok\n", LOCAL, mtOk, 0);
        // Only a port in force goes to the file ("SetSettings" saved the old one).
        int saved = 0;
        String saveMsg;
        ZIBSettings.Change(
            [newPort, &saved, &saveMsg](TZIBSettings& s) {
                TZIBSettings file(s);
                file.port = newPort;
                saved = file.SaveOptions_(saveMsg);
            },
            0, error);
        if (!saved)
            showmessage("Remote settings change not saved: %s\n", LOCAL, mtBad, 1,
                        saveMsg.SetZero().Data());
    } else {
        showmessage("Error: cannot open new port for listening\n", LOCAL, mtBad, 0);
        const int oldPort = l.port;
        ZIBSettings.Change([oldPort](TZIBSettings& s) { s.port = oldPort; }, 0, error);
        if (ListenRetrying(*ZIBSettings.Get(), oldPort, l.socks, l.addrLen, error) == 0) {
            showmessage("Cannot open original port either. Terminating\n", LOCAL, mtBad, 0);
            EndProcess(exitListen);
        }
        showmessage("Return to original port\n", LOCAL, mtBad, 0);
    }
    return ZIBSettings.Get();
}

// 3. Places go to the connections held at the cap and to those the threads handed over.
// Returns the cap.
int MakeRoomAtCap(const TZIBSettings& s) {
    StartHeld(s);
    const int cap = SessionCap(s);
    int sock;
    TIPAddr peer;
    while (TakeHandedConnection(sock, peer)) PlaceConnection(sock, peer, s, cap);
    return cap;
}

// 4. Waits for a connection, at most one second; with connections held at the cap, looks
// again soon for a place that came free. Below the cap and with nothing held, idle session
// threads accept for themselves and the loop only waits to be woken: when the last of them
// took a connection, when one handed a connection over, or when an accept failed. 1 when the
// loop is to accept one itself now.
int WaitForConnection(const TListening& l, int cap) {
    int threadsAccept;
    if (held.empty() && ActiveSessions() < cap) {
        threadsAccept = LetSessionThreadsAccept(l.socks, cap);
    } else {
        StopSessionThreadsAccepting();
        threadsAccept = AcceptingThreads();
    }
    pollfd waitOn[1 + LISTEN_SOCKETS_MAX];
    int waitCount = 0;
    if (l.wakeFd >= 0) waitOn[waitCount++] = pollfd{l.wakeFd, POLLIN, 0};
    const int firstSocket = waitCount;
    // While a thread is in accept the loop keeps off the sockets: a connection it was
    // woken for may be gone when it accepts, and the loop must not block there.
    if (!threadsAccept)
        for (int i = 0; i < l.socks.count; i++)
            waitOn[waitCount++] = pollfd{l.socks.fd[i], POLLIN, 0};
    const int ready = poll(waitOn, (nfds_t)waitCount, held.empty() ? 1000 : 20);
    if (ready > 0 && l.wakeFd >= 0 && (waitOn[0].revents & POLLIN)) DrainSessionWake();
    int connecting = 0;
    for (int i = firstSocket; i < waitCount && ready > 0; i++)
        if (waitOn[i].revents & (POLLIN | POLLERR | POLLHUP)) connecting = 1;
    if (!connecting) {
        if (ready == 0 && held.empty()) ReleaseMemoryAfterPeak();
        return 0;
    }
    if (held.size() >= HeldCap(cap) && AllHeldWhole()) {
        // Every hold taken by a request ready to work: a place that comes free goes to
        // them first. Only when none does for a while is the next connection looked at,
        // lest one address that fills the listen queue keep every other behind it. (A
        // held connection still short of its request gives way to the next at once.)
        if (WaitSessionRoom(cap, 50)) return 0;
    }
    return 1;
}

// An accept that failed: the peer gave up before we took it, or descriptors or memory ran
// out for a moment, neither a reason to stop serving everybody else. Out of descriptors, a
// session still waiting for its request gives way, and the loop backs off a little instead of
// spinning; the error is logged once a minute at most. Any other error ends the process.
void AcceptFailed(int e) {
    if (e == EINTR) return;
    if (!IsTransientAcceptError(e)) {
        showmessage("Accept fatal error: %s\n\n", LOCAL, mtBad, 1, GetErrorStr(e).SetZero().Data());
        EndProcess(exitListen);
    }
    if (e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK || e == EPROTO) return;
    const int64_t now = MonotonicMs();
    if (lastAcceptErrorLog == 0 || now - lastAcceptErrorLog >= 60000) {
        lastAcceptErrorLog = now;
        showmessage("Accept error: %s\n", LOCAL, mtBad, 1, GetErrorStr(e).SetZero().Data());
    }
    if (e == EMFILE || e == ENFILE) EvictWaitingSession();
    PlatformSleepMs(ACCEPT_BACKOFF_MS);
}

// 5. Accepts one connection, admits it by the settings in force now rather than a second
// ago, and gives it a place.
void AcceptOne(const TListening& l, int cap) {
    sockaddr_storage peerAddr;
    memset(&peerAddr, 0, sizeof(peerAddr));
    socklen_t len = sizeof(peerAddr);
    // Close-on-exec from the start: a command a session runs meanwhile must not keep
    // another client's connection open.
    const int sock = AcceptAny(l.socks, (sockaddr*)&peerAddr, &len, 1, 0);
    if (sock < 0) {
        AcceptFailed(errno);
        return;
    }
    ListenerAccepted();
    TIPAddr peer;
    PZIBSettings settings = ZIBSettings.Get();
    if (!AdmitConnection(sock, (const sockaddr*)&peerAddr, len, *settings, peer)) return;
    PlaceConnection(sock, peer, *settings, cap);
    // No thread was waiting in accept for it: have more of them wait next time.
    if (held.empty() && l.wakeFd >= 0) AddAcceptingThreads(ACCEPTING_THREADS_STEP);
}

[[noreturn]] void ListeningLoop(const TListenSockets& socks, unsigned addrLen, FILE* pidFile,
                                char** argv) {
    TListening l{socks, addrLen, ZIBSettings.Get()->port, pidFile, argv, SessionWakeFd()};
    for (;;) {
        ActOnFlags(l);
        PZIBSettings settings = FollowPort(l);
        const int cap = MakeRoomAtCap(*settings);
        if (WaitForConnection(l, cap)) AcceptOne(l, cap);
    }
}

}  // namespace

int Listen(TListenSockets& socks, unsigned& addrLen, String& error) {
    PZIBSettings s = ZIBSettings.Get();
    return ListenRetrying(*s, s->port, socks, addrLen, error);
}

int SocketTest() {
    printf("Sock testing .. ");
    fflush(stdout);
    unsigned addrLen = 0;
    String error;
    TListenSockets socks;
    PZIBSettings s = ZIBSettings.Get();
    if (TakeHandedListenSockets(s->host.Length() ? s->host.Data() : nullptr, s->port, socks,
                                addrLen) > 0) {
        // Still listening from the earlier image: kept for the serving stage.
        testedSockets = socks;
        testedAddrLen = addrLen;
        puts("Ok");
        return 1;
    }
    if (Listen(socks, addrLen, error) == 0) {
        printf("TCP listen error:\n%s\n\n", error.Data());
        fflush(stdout);
        return 0;
    }
    puts("Ok");
    CloseListenSockets(socks);
    return 1;
}

FILE* createpidfile() {
    String path = ZIBSettings.Get()->pidFile;
    path.SetZero();
    // Started by hand or by an init script, nobody may have made the run-time folder (a
    // service manager makes it): its last level is made, owner-writable only.
    String folder = ExtractFilePath(path);
    if (folder.Length() > 1) {
        folder.SetLength(folder.Length() - 1);
        folder.SetZero();
        if (mkdir(folder.Data(), 0755) != 0 && errno != EEXIST)
            showmessage("Cannot make the folder of the pid file %s\n", LOCAL, mtBad, 1,
                        folder.Data());
    }
    // Opened without truncation: the content belongs to whoever holds the lock.
    int fd = open(path.Data(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        showmessage("Failed to create pid file %s\n", LOCAL, mtBad, 1, path.Data());
        return nullptr;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        showmessage("Failed to lock pid file %s\n", LOCAL, mtBad, 1, path.Data());
        fclose(f);
        return nullptr;
    }
    if (ftruncate(fd, 0) != 0 || fprintf(f, "%d\n", (int)getpid()) < 0 || fflush(f) != 0) {
        showmessage("Failed to create pid file %s\n", LOCAL, mtBad, 1, path.Data());
        fclose(f);
        return nullptr;
    }
    createdPidFile = path;
    return f;
}

void closepidfile(FILE* f) {
    if (!f) return;
    // Removed while still locked, so a starting instance never loses its fresh file to us.
    DeleteFile(createdPidFile);
    createdPidFile = "";
    fclose(f);
}

void reloadapp(int, siginfo_t* info, void*) {
    // Logging and the restart decision belong to the listening loop.
    ZIBFlags.faultSignalled = 1;
    // A fault raised by the hardware repeats as soon as the handler returns.
    if (PlatformIsHardwareFault(info)) {
        if (pthread_equal(pthread_self(), mainThread)) {
            // Nobody else can act on the flag: die under the default action.
            signal(SIGSEGV, SIG_DFL);
            return;
        }
        // A session thread cannot go on: park it while the loop decides.
        for (;;) pause();
    }
}

int ServingStage(char** argv, char** envp) {
    mainThread = pthread_self();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = reloadapp;
    sigemptyset(&sa.sa_mask);
    // On the session thread's own signal stack (see session.cpp), so that a stack overflow
    // still reaches the handler.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    descriptorLimit = RaiseDescriptorLimit();
    // Few arenas: memory one session thread freed serves the next instead of staying in an
    // arena of its own after the peak (each thread still has its small cache).
    PlatformLimitAllocatorArenas(ALLOCATOR_ARENAS);

    unsigned addrLen = 0;
    String error;
    TListenSockets socks;
    if (Listen(socks, addrLen, error) == 0) {
        printf("TCP listen error: %s\n\n", error.Data());
        fflush(stdout);
        return exitListen;
    }

    PZIBSettings s = ZIBSettings.Get();
    FILE* pidFile = nullptr;
    if (!s->interactive && s->pidFile.Length() > 0) pidFile = createpidfile();
    DaemonReady();
    LogUpgradeOutcome();

    showmessage("Listening...\n", LOCAL, mtInfo, 0);
    // The environment goes to a restart as it is then, not as main was given it.
    (void)envp;
    ListeningLoop(socks, addrLen, pidFile, argv);
}
