// The store of used session keys and the dispatcher's check (see replay.h).
//
// The file holds one line per key: the first 16 bytes of the key's SHA-1 digest in hex, oldest
// first. Only digests are kept, so the file cannot open recorded traffic. It is replaced whole
// and atomically (a private new file, then a rename), never written through a link.
#include "core/replay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/ciplib.h"
#include "util/fd.h"
#include "util/lock.h"
#include "util/platform.h"

namespace {

const int DIGEST_BYTES = 16;
const int LINE_BYTES = 2 * DIGEST_BYTES + 1;

std::string KeyDigest(const String& key) {
    THash_SHA sha;
    const unsigned char* d =
        reinterpret_cast<const unsigned char*>(sha.GetHash(key.Data(), key.Length()));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < DIGEST_BYTES; i++) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

bool IsDigestLine(const char* line, size_t n) {
    if (n != (size_t)(2 * DIGEST_BYTES)) return false;
    for (size_t i = 0; i < n; i++)
        if (!((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f')))
            return false;
    return true;
}

String SystemText(const char* what, const String& path) {
    int err = errno;
    char buf[256];
    String msg(what);
    msg += " '";
    msg += path;
    msg += "': ";
    msg += PlatformErrorText(err, buf, sizeof buf);
    return msg;
}

}  // namespace

TReplayStore::TReplayStore(int capacity) : capacity_(capacity > 0 ? (size_t)capacity : 1) {
    pthread_mutex_init(&lock_, nullptr);
}

TReplayStore::~TReplayStore() { pthread_mutex_destroy(&lock_); }

int TReplayStore::Count() const {
    TMutexLock g(lock_);
    return (int)order_.size();
}

void TReplayStore::Remember(const std::string& digest) {
    if (!seen_.insert(digest).second) return;
    order_.push_back(digest);
    while (order_.size() > capacity_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
}

void TReplayStore::Load(const String& path, String& error) {
    String p(path);
    p.SetZero();
    // Not through a link, not a fifo that would hold the request, nothing but a plain file.
    int fd = open(p.Data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) error = SystemText("Cannot read replay keys", path);
        return;
    }
    TFile f(fdopen(fd, "r"));
    if (f.Get() == nullptr) {
        close(fd);
        error = SystemText("Cannot read replay keys", path);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = String("Cannot read replay keys '") + path + "': not a regular file";
        return;
    }
    // A file longer than the store holds is read to its end all the same: its newest keys
    // are the ones kept. Damaged lines are skipped.
    char line[LINE_BYTES + 2];
    while (fgets(line, sizeof line, f.Get())) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        if (!whole) {
            int c;
            while ((c = fgetc(f.Get())) != EOF && c != '\n') {}
            continue;
        }
        if (IsDigestLine(line, n - 1)) Remember(std::string(line, n - 1));
    }
}

int TReplayStore::Save(String& error) const {
    String fresh = path_ + ".New";
    fresh.SetZero();
    String target(path_);
    target.SetZero();
    unlink(fresh.Data());  // a leftover (or a planted link) is removed, never followed
    int fd = open(fresh.Data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = SystemText("Cannot write replay keys", fresh);
        return 0;
    }
    std::string text;
    text.reserve(order_.size() * LINE_BYTES);
    for (const std::string& d : order_) {
        text += d;
        text += '\n';
    }
    int ok = WriteAll(fd, text.data(), text.size());
    if (ok && fsync(fd) != 0) ok = 0;
    if (!ok) error = SystemText("Cannot write replay keys", fresh);
    if (close(fd) != 0 && ok) {
        ok = 0;
        error = SystemText("Cannot write replay keys", fresh);
    }
    if (ok && rename(fresh.Data(), target.Data()) != 0) {
        ok = 0;
        error = SystemText("Cannot replace replay keys", path_);
    }
    if (!ok) unlink(fresh.Data());
    return ok;
}

int TReplayStore::FirstUse(const String& sessionKey, const String& path, String& error) {
    error = "";
    std::string digest = KeyDigest(sessionKey);
    TMutexLock g(lock_);
    if (!loaded_ || path != path_) {
        path_ = path;
        loaded_ = true;
        if (path_.Length() > 0) Load(path_, error);
    }
    if (seen_.count(digest)) return 0;
    Remember(digest);
    // Written before the request acts, so that a crash or a restart it causes cannot let
    // its bytes act again.
    if (path_.Length() > 0) {
        String saveError;
        if (!Save(saveError) && error.Length() == 0) error = saveError;
    }
    return 1;
}

TReplayStore& AgentReplayStore() {
    static TReplayStore store;
    return store;
}

String ReplayFilePath(const TZIBSettings& s) {
    String name(s.replayFile);
    name.Trim();
    if (name.Length() == 0 || name.Pos('/') > 0) return name;
    // Beside the settings file; with none, the keys are kept in memory only.
    const char* slash = strrchr(s.configFile, '/');
    if (s.configFile[0] == '\0') return String();
    if (slash == nullptr) return name;
    return String(s.configFile).Copy(1, (int)(slash - s.configFile) + 1) + name;
}

int AdmitOnce(const PXRequest& request, const TIPAddr& peer) {
    PZIBSettings s = ZIBSettings.Get();
    String error;
    int first = AgentReplayStore().FirstUse(request.sessionKey, ReplayFilePath(*s), error);
    if (error.Length() > 0) {
        error.SetZero();
        showmessage("%s\n", LOCAL, mtBad, 1, error.Data());
    }
    if (!first) showmessage("Replayed request refused\n", peer, mtBad, 0);
    return first;
}

// ---- keys seen ----

TSeenKeys::TSeenKeys(int slots)
    : slots_(slots >= 8 ? slots : 8), fillLimit_((slots >= 8 ? slots : 8) / 4 * 3) {
    pthread_mutex_init(&lock_, nullptr);
}

TSeenKeys::~TSeenKeys() {
    free(newer_);
    free(older_);
    pthread_mutex_destroy(&lock_);
}

uint64_t TSeenKeys::Digest(const char* key, int n) {
    THash_SHA sha;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(sha.GetHash(key, n));
    uint64_t digest = 0;
    for (int i = 0; i < 8; i++) digest = digest << 8 | d[i];
    return digest == 0 ? 1 : digest;  // 0 marks a free slot
}

// Under lock_: open addressing, looked at one slot after the other from the digest's own.
long TSeenKeys::Find(const uint64_t* table, uint64_t digest) const {
    if (!table) return -1;
    const uint64_t mask = (uint64_t)slots_ - 1;
    for (uint64_t i = digest & mask;; i = (i + 1) & mask) {
        if (table[i] == digest) return (long)i;
        if (table[i] == 0) return -1;
    }
}

// Under lock_: empties slot, moving back the digests after it that would no longer be found
// past the gap.
void TSeenKeys::Remove(uint64_t* table, long slot) {
    const uint64_t mask = (uint64_t)slots_ - 1;
    uint64_t gap = (uint64_t)slot;
    table[gap] = 0;
    for (uint64_t j = (gap + 1) & mask; table[j] != 0; j = (j + 1) & mask) {
        const uint64_t home = table[j] & mask;
        // It may fill the gap when the gap lies between its own slot and where it stands.
        if (((j - home) & mask) >= ((j - gap) & mask)) {
            table[gap] = table[j];
            table[j] = 0;
            gap = j;
        }
    }
}

int TSeenKeys::FirstSight(const char* key, int n, uint64_t* digestOut) {
    const uint64_t digest = Digest(key, n);
    if (digestOut) *digestOut = digest;
    TMutexLock g(lock_);
    if (Find(newer_, digest) >= 0 || Find(older_, digest) >= 0) return 0;
    if (!newer_ || newerCount_ >= fillLimit_) {
        // The newer table is full (or there is none yet): it turns older, the older goes.
        // Zeroed pages cost no memory until keys land in them.
        uint64_t* fresh = static_cast<uint64_t*>(calloc((size_t)slots_, sizeof(uint64_t)));
        if (!fresh) return 1;
        free(older_);
        older_ = newer_;
        newer_ = fresh;
        newerCount_ = 0;
    }
    const uint64_t mask = (uint64_t)slots_ - 1;
    uint64_t i = digest & mask;
    while (newer_[i] != 0) i = (i + 1) & mask;
    newer_[i] = digest;
    newerCount_++;
    return 1;
}

void TSeenKeys::Forget(uint64_t digest) {
    if (digest == 0) return;
    TMutexLock g(lock_);
    const long inNewer = Find(newer_, digest);
    if (inNewer >= 0) {
        Remove(newer_, inNewer);
        newerCount_--;
        return;
    }
    const long inOlder = Find(older_, digest);
    if (inOlder >= 0) Remove(older_, inOlder);
}

TSeenKeys& AgentSeenKeys() {
    static TSeenKeys keys;
    return keys;
}

namespace {

// The sealed session key as it stands in a packet whose head was found sound: 1 with at and n
// set, 0 when the packet holds none.
int SealedKeyOf(const PXRequest& packet, const char*& at, int& n) {
    const String& t = packet.text;
    const int length = t.Length();
    if (length < OFFSET_PSWD - 1 + SIZELEN_PSWD) return 0;
    const int digestLength = DecodeLength(t.Data() + OFFSET_PSWD - 1, SIZELEN_PSWD);
    const long long keyAt = (long long)OFFSET_KEY - 1 + digestLength;
    if (digestLength < 0 || keyAt + SIZELEN_KEY > length) return 0;
    n = DecodeLength(t.Data() + keyAt, SIZELEN_KEY);
    if (n <= 0 || keyAt + SIZELEN_KEY + n > length) return 0;
    at = t.Data() + keyAt + SIZELEN_KEY;
    return 1;
}

}  // namespace

int FirstSightOfKey(const PXRequest& packet, uint64_t* digest) {
    *digest = 0;
    const char* key;
    int n;
    return SealedKeyOf(packet, key, n) ? AgentSeenKeys().FirstSight(key, n, digest) : 1;
}

void ForgetSeenKey(uint64_t digest) { AgentSeenKeys().Forget(digest); }
