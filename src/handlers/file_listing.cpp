// "GetFilesList": the subfolders and files of one folder, with optional size and time
// columns, so the server can browse the host to pick paths for its tests.
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handlers/cmd_processor.h"
#include "handlers/disktests.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

namespace {

struct TListColumns {
    int size, changed, modified;
    int Count() const { return 2 + size + changed + modified; }
};

// One entry as the directory search describes it, with its status-change time.
struct TListEntry {
    char name[256];  // cut to 255 bytes, as the search reports names
    int attr;
    int64_t size;
    time_t changed, modified;
};

// Name, attributes and the asked columns of one entry.
void AddFileStr(ZIBReply& out, const TListEntry& e, const TListColumns& c) {
    out.AddStringParam(e.name, 0);
    out.AddIntParam(e.attr);
    if (c.size) out.AddIntParam(static_cast<double>(e.size));
    if (c.changed) out.AddTimeParam(e.changed);
    if (c.modified) out.AddTimeParam(e.modified);
}

// Calls add(entry) for each entry of folder (ending in '/', NUL-terminated) whose name
// matches pattern and whose attributes all lie in `attributes`, the way FindFirst and FindNext
// report them (symbolic links never), with one examination per entry relative to the open
// folder. Entries that cannot be examined are skipped; a folder that cannot be opened has none.
template <class Add>
void ReadListed(const String& folder, const String& pattern, int attributes, Add add) {
    String cpattern;
    if (!CPath(pattern, cpattern)) return;
    const bool all = pattern == "*";
    const int excluded = ~(attributes & faAnyFile);
    DIR* dir = opendir(folder.Data());
    if (dir == nullptr) return;
    const int fd = dirfd(dir);
    TListEntry e;
    while (struct dirent* d = readdir(dir)) {
        const char* name = d->d_name;
        if (!all && fnmatch(cpattern.Data(), name, 0) != 0) continue;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        int attr = S_ISDIR(st.st_mode) ? faDirectory : S_ISREG(st.st_mode) ? 0 : faSysFile;
        if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) attr |= faHidden;
        if ((attr & excluded) != 0) continue;
        if (faccessat(fd, name, W_OK, 0) != 0) attr |= faReadOnly;
        if ((attr & excluded) != 0) continue;
        size_t n = std::strlen(name);
        if (n > sizeof(e.name) - 1) n = sizeof(e.name) - 1;
        std::memcpy(e.name, name, n);
        e.name[n] = '\0';
        e.attr = attr;
        e.size = static_cast<int64_t>(st.st_size);
        e.changed = st.st_ctime;
        e.modified = st.st_mtime;
        add(e);
    }
    closedir(dir);
}

// The folder to list, ending in '/': a path that is neither marked nor found as a folder
// stands for its own folder.
String ListedFolder(String folder) {
    if (folder.Length() == 0) return "/";
    if (folder[folder.Length()] != '/' && !DirectoryExists(folder)) folder = ExtractFilePath(folder);
    return IncludeTrailingPathDelimiter(folder);
}

}  // namespace

// Folder, file pattern, then the flags: subfolders, files, hidden, system, size column,
// status-change column, modification column.
void ProcessInfo_GetFileList(const PXRequest& params, ZIBReply& reply) {
    String folder = ListedFolder(params.GetParam(1, 1));
    String pattern = params.GetParam(2, 1);
    if (pattern.Length() == 0) pattern = "*";
    int folders = zibDecodeBool(params.GetParam(3, 1));
    int files = zibDecodeBool(params.GetParam(4, 1));
    int hidden = zibDecodeBool(params.GetParam(5, 1));
    int system = zibDecodeBool(params.GetParam(6, 1));
    TListColumns columns = {zibDecodeBool(params.GetParam(7, 1)), zibDecodeBool(params.GetParam(8, 1)),
                            zibDecodeBool(params.GetParam(9, 1))};
    int attributes = faAnyFile;
    if (!hidden) attributes &= ~faHidden;
    if (!system) attributes &= ~faSysFile;

    // The count comes before the entries, so they are gathered apart first.
    ZIBReply entries;
    int count = 0;
    String cfolder;
    if (CPath(folder, cfolder)) {
        if (folders)
            ReadListed(cfolder, "*", attributes, [&](const TListEntry& e) {
                if ((e.attr & faDirectory) == 0 || std::strcmp(e.name, ".") == 0) return;
                AddFileStr(entries, e, columns);
                count++;
            });
        if (files)
            ReadListed(cfolder, pattern, attributes, [&](const TListEntry& e) {
                if ((e.attr & faDirectory) != 0) return;
                AddFileStr(entries, e, columns);
                count++;
            });
    }

    reply.SetResult(ZIB_RESULT_OK);
    reply.AddStringParam(folder, 0);
    reply.AddIntParam(count);
    reply.AddIntParam(columns.Count());
    reply.text += entries.text;
}
