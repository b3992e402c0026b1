#include "core/leftovers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/globals.h"
#include "util/fileutils.h"
#include "util/tempfile.h"

namespace {

// The process id that name carries after prefix and before the rest that check accepts, or
// 0 when name is not of that form.
long PidIn(const char* name, const char* prefix, int (*restOk)(const char* rest)) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return 0;
    const char* p = name + n;
    if (*p < '1' || *p > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (errno != 0 || pid <= 0 || !restOk(end)) return 0;
    return pid;
}

// ".XXXXXX" as mkdtemp fills it.
int FolderRest(const char* rest) {
    if (rest[0] != '.' || std::strlen(rest) != 7) return 0;
    for (int i = 1; i < 7; i++) {
        const char c = rest[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
    }
    return 1;
}

int NothingMore(const char* rest) { return rest[0] == '\0'; }

// Gone: no process has the id (one of another user still counts as running), or it is this
// process, which is starting now.
int ProcessGone(long pid) {
    if (pid == static_cast<long>(getpid())) return 1;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Entries of dir whose names take the form, of type, owned by this user, whose process is
// gone: each given to remove. How many remove took.
int Sweep(const String& dir, const char* prefix, int (*restOk)(const char*), mode_t type,
          const String& keep, int (*remove)(const char* path)) {
    String d(dir.Length() > 0 ? dir : String("."));
    d.SetZero();
    DIR* folder = opendir(d.Data());
    if (folder == nullptr) return 0;
    int removed = 0;
    while (struct dirent* e = readdir(folder)) {
        const long pid = PidIn(e->d_name, prefix, restOk);
        if (pid == 0) continue;
        String path = IncludeTrailingPathDelimiter(d) + e->d_name;
        path.SetZero();
        if (path == keep) continue;
        struct stat st;
        if (lstat(path.Data(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != geteuid())
            continue;
        if (!ProcessGone(pid)) continue;
        if (remove(path.Data())) {
            removed++;
            showmessage("Removed %s, left by process %ld\n", LOCAL, mtInfo, 1, path.Data(), pid);
        }
    }
    closedir(folder);
    return removed;
}

int RemoveFolder(const char* path) { return RemoveFolderAndFiles(path, nullptr); }

int RemoveFile(const char* path) { return unlink(path) == 0; }

}  // namespace

int RemoveLeftovers(const String& tmpDir, const String& zibPath, const String& keep) {
    String k(keep);
    k.SetZero();
    int removed = Sweep(tmpDir, "zib.", FolderRest, S_IFDIR, k, RemoveFolder);
    // The upgrade script copies the new executable beside the old one under its own id.
    if (ExtractFileName(zibPath).Length() > 0) {
        String prefix = ExtractFileName(zibPath) + ".new";
        prefix.SetZero();
        removed +=
            Sweep(ExtractFilePath(zibPath), prefix.Data(), NothingMore, S_IFREG, k, RemoveFile);
    }
    return removed;
}

void LogTempFolderNotice(const char* text, int failure) {
    showmessage("%s\n", LOCAL, failure ? mtBad : mtInfo, 1, text);
}
