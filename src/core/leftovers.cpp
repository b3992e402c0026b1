#include "core/leftovers.h"

#include <cstring>
#include <sys/stat.h>

#include "config/globals.h"
#include "util/fileutils.h"

namespace {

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

void Told(const char* path, long pid) {
    showmessage("Removed %s, left by process %ld\n", LOCAL, mtInfo, 1, path, pid);
}

}  // namespace

int RemoveLeftovers(const String& tmpDir, const String& zibPath, const String& keep) {
    int removed = RemoveLeftoversOfGoneProcesses(tmpDir, "zib.", FolderRest, S_IFDIR, keep, Told);
    // The upgrade script of earlier versions copied the new executable beside the old one
    // under its own id; the session's fixed "<zibpath>.new" is replaced by the next upgrade.
    if (ExtractFileName(zibPath).Length() > 0) {
        String prefix = ExtractFileName(zibPath) + ".new";
        prefix.SetZero();
        removed += RemoveLeftoversOfGoneProcesses(ExtractFilePath(zibPath), prefix.Data(),
                                                  NothingMore, S_IFREG, String(), Told);
    }
    return removed;
}

void LogTempFolderNotice(const char* text, int failure) {
    showmessage("%s\n", LOCAL, failure ? mtBad : mtInfo, 1, text);
}
