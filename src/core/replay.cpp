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

// Under lock_: 1 when table holds digest (0 marks a free slot; no digest is 0). Open
// addressing, looked at one slot after the other from the digest's own.
int TSeenKeys::Find(const uint64_t* table, uint64_t digest) const {
    if (!table) return 0;
    const uint64_t mask = (uint64_t)slots_ - 1;
    for (uint64_t i = digest & mask;; i = (i + 1) & mask) {
        if (table[i] == digest) return 1;
        if (table[i] == 0) return 0;
    }
}

int TSeenKeys::FirstSight(const char* key, int n) {
    THash_SHA sha;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(sha.GetHash(key, n));
    uint64_t digest = 0;
    for (int i = 0; i < 8; i++) digest = digest << 8 | d[i];
    if (digest == 0) digest = 1;
    TMutexLock g(lock_);
    if (Find(newer_, digest) || Find(older_, digest)) return 0;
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

TSeenKeys& AgentSeenKeys() {
    static TSeenKeys keys;
    return keys;
}

int FirstSightOfKey(const PXRequest& packet) {
    const String& t = packet.text;
    const int n = t.Length();
    if (n < OFFSET_PSWD - 1 + SIZELEN_PSWD) return 1;
    const int digestLength = DecodeLength(t.Data() + OFFSET_PSWD - 1, SIZELEN_PSWD);
    const long long keyAt = (long long)OFFSET_KEY - 1 + digestLength;
    if (digestLength < 0 || keyAt + SIZELEN_KEY > n) return 1;
    const int keyLength = DecodeLength(t.Data() + keyAt, SIZELEN_KEY);
    if (keyLength <= 0 || keyAt + SIZELEN_KEY + keyLength > n) return 1;
    return AgentSeenKeys().FirstSight(t.Data() + keyAt + SIZELEN_KEY, keyLength);
}
