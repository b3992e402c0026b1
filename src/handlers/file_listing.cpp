// "GetFilesList": the subfolders and files of one folder, with optional size and time
// columns, so the server can browse the host to pick paths for its tests.
#include <cstring>

#include "handlers/cmd_processor.h"
#include "handlers/disktests.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

namespace {

struct TListColumns {
    int size, changed, modified;
    int Count() const { return 2 + size + changed + modified; }
};

// Name, attributes and the asked columns of one entry.
void AddFileStr(ZIBReply& out, const TSearchRec& e, const TListColumns& c) {
    out.AddStringParam(e.Name, 0);
    out.AddIntParam(e.Attr);
    if (c.size) out.AddIntParam(static_cast<double>(e.Size));
    if (c.changed) out.AddTimeParam(e.ChangeTime);
    if (c.modified) out.AddTimeParam(e.Time);
}

// Calls add(entry) for each entry of folder whose name matches pattern and whose attributes
// all lie in `attributes`, as the directory search reports them. A folder that cannot be
// opened has none.
template <class Add>
void ReadListed(const String& folder, const String& pattern, int attributes, Add add) {
    TSearchRec rec;
    for (int r = FindFirst(folder, pattern, attributes, rec); r == 0; r = FindNext(rec)) add(rec);
}

// The folder to list, ending in '/': a path that is neither marked nor found as a folder
// stands for its own folder.
String ListedFolder(String folder) {
    if (folder.Length() == 0) return "/";
    if (folder[folder.Length()] != '/' && !DirectoryExists(folder))
        folder = ExtractFilePath(folder);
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
    TListColumns columns = {zibDecodeBool(params.GetParam(7, 1)),
                            zibDecodeBool(params.GetParam(8, 1)),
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
            ReadListed(cfolder, "*", attributes, [&](const TSearchRec& e) {
                if ((e.Attr & faDirectory) == 0 || std::strcmp(e.Name, ".") == 0) return;
                AddFileStr(entries, e, columns);
                count++;
            });
        if (files)
            ReadListed(cfolder, pattern, attributes, [&](const TSearchRec& e) {
                if ((e.Attr & faDirectory) != 0) return;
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

namespace {

// "GetFilesList" serves every file test, so any one of them opens it.
int AnyFileTest(const TZIBSettings& s) {
    return s.folderSize || s.countFiles || s.fileExists || s.fileCRC || s.compareFiles || s.textLog;
}

const TCommandRow kRows[] = {
    RULE_ROW("GetFilesList", ProcessInfo_GetFileList, rkInfo, AnyFileTest),
};

}  // namespace

const TCommandFamily FileListingRequests = CommandFamily(kRows);
