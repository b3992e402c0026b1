// "GetFilesList": the subfolders and files of one folder, with optional size and time
// columns, so the server can browse the host to pick paths for its tests.
#include <cstring>
#include <ctime>

#include "handlers/cmd_processor.h"
#include "handlers/disktests.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

namespace {

struct TListColumns {
    int size, changed, modified;
    int Count() const { return 2 + size + changed + modified; }
};

// Name, attributes and the asked columns of one entry. The status-change time is that of
// the entry itself, 0 (the epoch) when it can no longer be examined.
void AddFileStr(ZIBReply& out, const String& folder, const TSearchRec& entry, const TListColumns& c) {
    out.AddStringParam(entry.Name, 0);
    out.AddIntParam(entry.Attr);
    if (c.size) out.AddIntParam(static_cast<double>(entry.Size));
    if (c.changed) {
        int64_t size = 0;
        time_t changed = 0, modified = 0;
        String path;
        if (!CText(folder + entry.Name, path) || !GetFileInfo(path.Data(), size, changed, modified))
            changed = 0;
        out.AddTimeParam(changed);
    }
    if (c.modified) out.AddTimeParam(entry.Time);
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
    TSearchRec rec;
    if (folders) {
        for (int r = FindFirst(folder, "*", attributes, rec); r == 0; r = FindNext(rec)) {
            if ((rec.Attr & faDirectory) == 0 || std::strcmp(rec.Name, ".") == 0) continue;
            AddFileStr(entries, folder, rec, columns);
            count++;
        }
        FindClose(rec);
    }
    if (files) {
        for (int r = FindFirst(folder, pattern, attributes, rec); r == 0; r = FindNext(rec)) {
            if ((rec.Attr & faDirectory) != 0) continue;
            AddFileStr(entries, folder, rec, columns);
            count++;
        }
        FindClose(rec);
    }

    reply.SetResult(ZIB_RESULT_OK);
    reply.AddStringParam(folder, 0);
    reply.AddIntParam(count);
    reply.AddIntParam(columns.Count());
    reply.CommandSeparatorCheck();
    reply.text += entries.text;
}
