/*
 * Creates temporary files under names not yet taken and manages one private folder that can hold
 * them. A TTempFile owns both a descriptor and a path: Create fills them, WriteAll needs the
 * descriptor, Close gives up only the descriptor, and Remove, which the destructor also calls,
 * deletes the file as well. TPrivateFolder gets its path from Make or Adopt, and TempFolderFor
 * prefers that path over the caller's folder once it is set.
 */
#include "util/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.h"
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

int TTempFile::WriteAll(const char* data, int n) {
    if (fd_ < 0 || n < 0) return 0;
    return ::WriteAll(fd_, data, static_cast<size_t>(n));
}

void TTempFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Emptying the path makes a second call do nothing, so an explicit Remove and the destructor can
// both run.
void TTempFile::Remove() {
    Close();
    if (path_[0] != '\0') unlink(path_);
    path_[0] = '\0';
}

TPrivateFolder AgentTempFolder;

String TempFolderFor(const String& tmpDir) {
    return AgentTempFolder.Path().Length() > 0 ? AgentTempFolder.Path() : tmpDir;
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

int TPrivateFolder::Make(const String& parent, String& error) {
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
    int n = std::snprintf(templ, sizeof templ, "%s%szib.XXXXXX", dir, sep);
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
    // mkdtemp has replaced the X's in place, so templ now holds the real name.
    path_ = templ;
    path_.SetZero();
    return 1;
}

int TPrivateFolder::Adopt(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    path_ = path;
    path_.SetZero();
    Clear(nullptr);
    return 1;
}

// keep is a null-terminated list of entry names; null keeps nothing. Subdirectories stay, as
// unlink does not remove them, and are not counted.
int TPrivateFolder::Clear(const char* const* keep) {
    if (path_.Length() == 0) return 0;
    DIR* d = opendir(path_.Data());
    if (d == nullptr) return 0;
    int removed = 0;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool kept = false;
        for (const char* const* k = keep; k != nullptr && *k != nullptr; ++k)
            if (std::strcmp(*k, name) == 0) kept = true;
        if (kept) continue;
        // Fits the longest path Make can build: 4095 bytes, a slash, a 255-byte name and the NUL.
        char full[4096 + 256];
        int n = std::snprintf(full, sizeof full, "%s/%s", path_.Data(), name);
        if (n < 0 || n >= static_cast<int>(sizeof full)) continue;
        if (unlink(full) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

int TPrivateFolder::Remove() {
    if (path_.Length() == 0) return 1;
    Clear(nullptr);
    // The path stays: sessions still running may read it, and find the folder gone.
    return rmdir(path_.Data()) == 0 || errno == ENOENT;
}
