// Refusal of replayed requests. The server picks a fresh session key for every request, so a
// key seen twice means somebody recorded a request and sent its bytes again; without the
// password nobody can make a new one. The keys of the requests that run, change or send
// something are remembered (a bounded number, the newest kept) and kept across restarts in a
// small file, so such a request acts at most once.
#ifndef ZIB_CORE_REPLAY_H
#define ZIB_CORE_REPLAY_H

#include <pthread.h>

#include <cstdint>

#include <deque>
#include <string>
#include <unordered_set>

#include "config/globals.h"
#include "protocol/zib_const.h"

// How many keys are remembered: the oldest is forgotten when a new one comes.
const int REPLAY_KEYS = 4096;

class TReplayStore {
public:
    explicit TReplayStore(int capacity = REPLAY_KEYS);
    ~TReplayStore();
    TReplayStore(const TReplayStore&) = delete;
    TReplayStore& operator=(const TReplayStore&) = delete;

    // 1 when sessionKey has not been used before (it is remembered from now on), 0 when it
    // has. path is the file the keys are kept in (empty: memory only); when it differs from
    // the last call's, the keys it holds are taken in first. error receives a text when that
    // file cannot be read or written; the key is then still remembered in memory.
    int FirstUse(const String& sessionKey, const String& path, String& error);
    int Count() const;

private:
    void Remember(const std::string& digest);
    void Load(const String& path, String& error);
    int Save(String& error) const;

    mutable pthread_mutex_t lock_;
    size_t capacity_;
    std::deque<std::string> order_;         // oldest first
    std::unordered_set<std::string> seen_;  // the same digests, for the lookup
    String path_;
    bool loaded_ = false;
};

// The store of the agent process.
TReplayStore& AgentReplayStore();

// The file the settings name ("replayfile"); a name without '/' lies beside the settings
// file, as the log files do. Empty when the keys are kept in memory only.
String ReplayFilePath(const TZIBSettings& s);

// The session keys of every request lately seen, read-only ones too, in memory only: a
// recording sent again, from any number of addresses, is refused before it takes a place at
// work or any slow work. Keys are held as 64-bit digests in two tables of SEEN_KEY_SLOTS
// slots, filled to three quarters each: when the newer is full the older is dropped, so the
// last SEEN_KEYS_KEPT keys at least, and at most twice that many, are known.
const int SEEN_KEY_SLOTS = 1 << 19;
const int SEEN_KEYS_KEPT = SEEN_KEY_SLOTS / 4 * 3;

class TSeenKeys {
public:
    explicit TSeenKeys(int slots = SEEN_KEY_SLOTS);
    ~TSeenKeys();
    TSeenKeys(const TSeenKeys&) = delete;
    TSeenKeys& operator=(const TSeenKeys&) = delete;

    // 1 when the key of these n bytes has not been seen (it is from now on), 0 when it has.
    // 1 also when no memory could be had for the tables: the key is then not refused.
    // *digest (when given) receives what Forget takes.
    int FirstSight(const char* key, int n, uint64_t* digest = nullptr);
    // A key taken in by FirstSight is no longer known.
    void Forget(uint64_t digest);
    static uint64_t Digest(const char* key, int n);

private:
    // The slot of digest in table, or -1.
    long Find(const uint64_t* table, uint64_t digest) const;
    void Remove(uint64_t* table, long slot);

    mutable pthread_mutex_t lock_;
    const int slots_;      // of each table, a power of two
    const int fillLimit_;  // digests a table takes before the newer one turns older
    uint64_t* newer_ = nullptr;
    uint64_t* older_ = nullptr;
    int newerCount_ = 0;
};

// The agent's keys seen.
TSeenKeys& AgentSeenKeys();

// The session's check of a whole request whose head was found sound: 1 when its session key
// comes for the first time, 0 for a replay. Only the sealed key as it stands in the packet is
// looked at, which one recording always carries the same and which cannot be changed without
// changing the key it opens to.
// *digest receives what ForgetSeenKey takes (0: nothing to forget).
int FirstSightOfKey(const PXRequest& packet, uint64_t* digest);
// A key taken in by FirstSightOfKey is forgotten, its packet having turned out no request of
// the server's (it did not open, or asked for nothing the agent knows): a peer that only
// shows the digest cannot push the server's keys out with keys of its own making.
void ForgetSeenKey(uint64_t digest);

// The dispatcher's check for a request that acts: 1 when it may go on, 0 when its session
// key has been used before (logged as a failure event).
int AdmitOnce(const PXRequest& request, const TIPAddr& peer);

#endif
