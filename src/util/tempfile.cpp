#include "util/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "util/fd.h"
#include "util/lock.h"
#include "util/fileutils.h"
#include "util/platform.h"

namespace {

const int kNames = 1999;

}  // namespace

TTempFile::TTempFile() : fd_(-1) { path_[0] = '\0'; }

TTempFile::~TTempFile() { Remove(); }

// Any file this object still holds is removed first, even if the new attempt then fails.
TTempCreate TTempFile::Create(const String& dir, const char* prefix, const char* suffix,
                              int numbered) {
    Remove();
    // A NUL inside the folder's name would name another folder.
    if (dir.Length() > 0 && std::memchr(dir.Data(), 0, static_cast<size_t>(dir.Length())))
        return tcNoName;
    String folder(dir);
    folder.SetZero();
    const char* d = folder.Length() > 0 ? folder.Data() : ".";
    // d is never empty here, since "." replaces an empty folder, so the index stays in range.
    // "/tmp" gets a slash, "/" does not.
    const char* sep = d[std::strlen(d) - 1] == '/' ? "" : "/";
    if (prefix == nullptr) prefix = "";
    if (suffix == nullptr) suffix = "";

    // With O_EXCL an existing name, even a symbolic link, fails with EEXIST, so the file opened is
    // always a new one.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    long id = GetUniqueThreadID();
    char candidate[TEMPFILE_PATH_SIZE];
    for (int n = 0; n < kNames; ++n) {
        int k = numbered ? std::snprintf(candidate, sizeof candidate, "%s%s%s%ld-%d%s", d, sep,
                                         prefix, id, n, suffix)
                         : std::snprintf(candidate, sizeof candidate, "%s%s%s%ld%s", d, sep, prefix,
                                         id, suffix);
        if (k < 0 || k >= static_cast<int>(sizeof candidate)) return tcNoName;
        int fd;
        do {
            fd = open(candidate, flags, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fd_ = fd;
            std::memcpy(path_, candidate, static_cast<size_t>(k) + 1);
            return tcCreated;
        }
        // Only a taken name is worth another try. A numbered name moves on to the next n, an
        // unnumbered one needs a fresh id or it would repeat.
        if (errno != EEXIST) return tcCreateFailed;
        if (!numbered) id = GetUniqueThreadID();
    }
    return tcNoName;
}

TTempCreate TTempFile::Create(TTempFolderUse&& dir, const char* prefix, const char* suffix,
                              int numbered) {
    TTempCreate made = Create(dir.Path(), prefix, suffix, numbered);
    if (made == tcCreateFailed && errno == ENOENT && dir.owner_ != nullptr) {
        // The folder went between the hold and the file: the next hold makes it again.
        dir = dir.owner_->Use(String());
        made = Create(dir.Path(), prefix, suffix, numbered);
    }
    if (made == tcCreated) folder_ = std::move(dir);
    return made;
}

int TTempFile::WriteAll(const char* data, int n) {
    if (fd_ < 0 || n < 0) return 0;
    return ::WriteAll(fd_, data, static_cast<size_t>(n));
}

void TTempFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void TTempFile::Remove() {
    Close();
    if (path_[0] != '\0') unlink(path_);
    path_[0] = '\0';
    folder_.Release();
}

TPrivateFolder AgentTempFolder;

TTempFolderUse TempFolderFor(const String& tmpDir) { return AgentTempFolder.Use(tmpDir); }

// ---- TTempFolderUse ----------------------------------------------------------------------

TTempFolderUse::TTempFolderUse(TTempFolderUse&& o) noexcept
    : owner_(o.owner_), generation_(o.generation_), path_(std::move(o.path_)) {
    o.owner_ = nullptr;
}

TTempFolderUse& TTempFolderUse::operator=(TTempFolderUse&& o) noexcept {
    if (this != &o) {
        Release();
        owner_ = o.owner_;
        generation_ = o.generation_;
        path_ = std::move(o.path_);
        o.owner_ = nullptr;
    }
    return *this;
}

void TTempFolderUse::Release() {
    if (owner_ != nullptr) owner_->Release(generation_);
    owner_ = nullptr;
}

int PathOpenToOthers(const char* path, String& where) {
    char resolved[4096];
    if (path == nullptr || path[0] == '\0') path = ".";
    if (realpath(path, resolved) == nullptr) return 0;  // Make reports the folder's own error
    const uid_t me = geteuid();
    size_t len = std::strlen(resolved);
    // From the folder itself up to the root.
    for (;;) {
        struct stat st;
        if (lstat(resolved, &st) == 0) {
            // A sticky directory passes because others cannot rename entries they do not own
            // there: mode 1777 is accepted, 0777 and 0775 are not.
            const bool byOthers =
                (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_mode & S_ISVTX);
            const bool foreignOwner = st.st_uid != me && st.st_uid != 0;
            if (byOthers || foreignOwner) {
                where = resolved;
                return 1;
            }
        }
        // The root has just been checked when len is 1. "/a/b" is cut to "/a", then to "/".
        if (len <= 1) return 0;
        while (len > 1 && resolved[len - 1] != '/') --len;
        if (len > 1) --len;  // drop the slash too, except the root's
        resolved[len] = '\0';
    }
}

TPrivateFolder::TPrivateFolder() { pthread_mutex_init(&lock_, nullptr); }

int TPrivateFolder::Make(const String& parent, String& error) {
    TMutexLock g(lock_);
    return MakeLocked(parent, error);
}

int TPrivateFolder::MakeLocked(const String& parent, String& error) {
    String p(parent);
    p.SetZero();
    const char* dir = p.Length() > 0 ? p.Data() : ".";
    String open;
    if (PathOpenToOthers(dir, open)) {
        error = String("Temporary folder ") + dir + " is not safe: others may rename entries in " +
                open;
        return 0;
    }
    // Longer than a temporary file's path may be: such a folder still serves, and only the
    // names that do not fit are refused, each in its request.
    char templ[4096];
    const char* sep = dir[std::strlen(dir) - 1] == '/' ? "" : "/";
    int n = std::snprintf(templ, sizeof templ, "%s%szib.%ld.XXXXXX", dir, sep,
                          static_cast<long>(getpid()));
    if (n < 0 || n >= static_cast<int>(sizeof templ)) {
        error = String("Temporary folder ") + dir + " is too long";
        return 0;
    }
    // mkdtemp makes it 0700 whatever the umask; owned by us since we made it.
    if (mkdtemp(templ) == nullptr) {
        char text[256];
        error = String("Cannot make a temporary folder in ") + dir + ": " +
                PlatformErrorText(errno, text, sizeof text);
        return 0;
    }
    path_ = templ;
    path_.SetZero();
    parent_ = parent;
    parent_.SetZero();
    return 1;
}

int TPrivateFolder::Adopt(const char* path, const String& parent) {
    if (path == nullptr || path[0] == '\0') return 0;
    {
        TMutexLock g(lock_);
        path_ = path;
        path_.SetZero();
        parent_ = parent;
        parent_.SetZero();
    }
    Clear(nullptr);
    return 1;
}

String TPrivateFolder::Path() const {
    TMutexLock g(lock_);
    return path_;
}

void TPrivateFolder::Notice(const String& text, int failure) const {
    if (notice_ == nullptr || text.Length() == 0) return;
    String t(text);
    notice_(t.SetZero().Data(), failure);
}

TTempFolderUse TPrivateFolder::Use(const String& tmpDir) {
    TTempFolderUse use;
    String told;
    int failure = 1;
    {
        TMutexLock g(lock_);
        if (path_.Length() == 0) {
            use.path_ = tmpDir;
            return use;
        }
        String current(path_);
        current.SetZero();
        if (tmpDir.Length() > 0 && tmpDir != parent_) {
            // The setting moved: a new folder there; the old one goes with its last holder.
            String error;
            const String old(current);
            if (MakeLocked(tmpDir, error)) {
                if (users_ > 0 || rmdir(old.Data()) != 0)
                    left_.push_back({old, generation_, users_});
                generation_++;
                users_ = 0;
                failedParent_ = "";
                told = String("Temporary folder now ") + path_ + " (was " + old + ")";
                failure = 0;
            } else if (failedParent_ != tmpDir) {
                failedParent_ = tmpDir;
                told = error + "; temporary files stay in " + old;
            }
        } else {
            struct stat st;
            const int gone = lstat(current.Data(), &st) != 0;
            const int why = gone ? errno : 0;
            if (gone || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
                (st.st_mode & 07777) != 0700) {
                // Removed from under us (a cleaner of old files), or another has put something
                // of theirs under its name: made again under its own name when that is free,
                // else afresh.
                const char* what = gone ? " was removed: " : " was replaced: ";
                String error;
                if (why == ENOENT && mkdir(current.Data(), 0700) == 0 &&
                    chmod(current.Data(), 0700) == 0) {
                    told = String("Temporary folder ") + current + what + "made again";
                } else if (MakeLocked(parent_, error)) {
                    told = String("Temporary folder ") + current + what + "now " + path_;
                } else {
                    told = String("Temporary folder ") + current + what + error;
                }
            }
        }
        users_++;
        use.owner_ = this;
        use.generation_ = generation_;
        use.path_ = path_;
    }
    Notice(told, failure);
    return use;
}

void TPrivateFolder::Release(long generation) {
    String gone;
    {
        TMutexLock g(lock_);
        if (generation == generation_) {
            users_--;
            return;
        }
        for (size_t i = 0; i < left_.size(); i++) {
            if (left_[i].generation != generation) continue;
            if (--left_[i].users > 0) return;
            gone = left_[i].path;
            left_.erase(left_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Its holders' files are gone with them; what is left there was made by none of them.
    if (gone.Length() > 0) RemoveFolderAndFiles(gone.SetZero().Data(), nullptr);
}

namespace {

// Removes the files in folder but those named in keep; how many went.
int UnlinkFilesIn(const char* folder, const char* const* keep) {
    DIR* d = opendir(folder);
    if (d == nullptr) return 0;
    int removed = 0;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool kept = false;
        for (const char* const* k = keep; k != nullptr && *k != nullptr; ++k)
            if (std::strcmp(*k, name) == 0) kept = true;
        if (kept) continue;
        char full[4096 + 256];
        int n = std::snprintf(full, sizeof full, "%s/%s", folder, name);
        if (n < 0 || n >= static_cast<int>(sizeof full)) continue;
        if (unlink(full) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

}  // namespace

int RemoveFolderAndFiles(const char* folder, const char* const* keep) {
    UnlinkFilesIn(folder, keep);
    return rmdir(folder) == 0 || errno == ENOENT;
}

int TPrivateFolder::Clear(const char* const* keep) {
    String path;
    std::vector<String> left;
    {
        TMutexLock g(lock_);
        path = path_;
        for (const TLeft& l : left_) left.push_back(l.path);
    }
    // Folders the setting left, for the end or a new image of the process: their requests
    // are cut off, and those holding what keep names stay for it.
    for (String& l : left) RemoveFolderAndFiles(l.SetZero().Data(), keep);
    if (path.Length() == 0) return 0;
    return UnlinkFilesIn(path.SetZero().Data(), keep);
}

int TPrivateFolder::Remove() {
    Clear(nullptr);
    String path = Path();
    if (path.Length() == 0) return 1;
    // The path stays: sessions still running may read it, and find the folder gone.
    return rmdir(path.SetZero().Data()) == 0 || errno == ENOENT;
}
