// File and folder tests: space of a file system, folder size, file counts, file existence
// and times, file checksum. The work is done by the functions of disktests.h.
#include <cerrno>
#include <climits>
#include <ctime>

#include "handlers/cmd_processor.h"
#include "handlers/disktests.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

namespace {

int ClampInt(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// Path of anything on the file system: total, free and available bytes.
void ProcessTest_UNC(const PXRequest& params, ZIBReply& reply) {
    String path;
    if (!ParamText(params, 1, reply, path, "Path not specified")) return;
    // A server of another platform may end a folder with its own delimiter.
    if (path[path.Length()] == '\\') path.SetLength(path.Length() - 1);
    double total = 0, free = 0, available = 0;
    String cpath;
    int ok = 0, err = EINVAL;
    if (CPath(path, cpath)) {
        ok = GetUNCDriveInfo(cpath.Length() > 0 ? cpath.Data() : "", total, free, available);
        err = errno;
    }
    if (!ok) {
        char text[256];
        iplib_strerror_r(err, text, sizeof(text));
        reply.SetResult(ZIB_RESULT_CANNOT);
        reply.AddStringParam(text, 1);
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddIntParam(total);
    reply.AddIntParam(free);
    reply.AddIntParam(available);
}

// Folder or folder/pattern, subfolders flag (2), macro flag (8): bytes.
void ProcessTest_FolderSize(const PXRequest& params, ZIBReply& reply) {
    int recursive = zibDecodeBool(params.GetParam(2, 1));
    String path = PathParam(params, 1, 8);
    double size = GetFolderSize(path, recursive);
    if (size < 0) {
        reply.Fail(ZIB_RESULT_CANNOT, "Folder/File doesn`t exist or access denied");
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddIntParam(size);
}

// Folder, mask, subfolders flag, mode, mode's value, macro flag (11): the count.
void ProcessTest_CountFiles(const PXRequest& params, ZIBReply& reply) {
    String mask = params.GetParam(2, 1);
    int recursive = zibDecodeBool(params.GetParam(3, 1));
    int mode = zibDecodeInt(params.GetParam(4, 1));
    String folder = PathParam(params, 1, 11);
    if (mode < AllFiles || mode > SubFolders) {
        WrongParameter(reply);
        return;
    }
    int value = 0;
    if (!ParamInt(params, 5, reply, value)) return;
    int count = CountFiles(folder, mask, recursive, static_cast<TCountFilesMode>(mode), value);
    if (count < 0) {
        reply.Fail(ZIB_RESULT_CANNOT, "Folder doesn`t exist or access denied");
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddIntParam(count);
}

// Path or folder/pattern, macro flag (7): size, times, the path examined, its age.
void ProcessTest_FileExists(const PXRequest& params, ZIBReply& reply) {
    String path = PathParam(params, 1, 7);
    int64_t size = 0;
    time_t changed = 0, modified = 0;
    String cpath;
    int ok = CPath(path, cpath) && GetFileInfo(cpath.Data(), size, changed, modified);
    if (!ok) {
        String match = GetFirstMatchedFile(path);
        if (match.Length() > 0 && CPath(match, cpath)) {
            path = match;
            ok = GetFileInfo(cpath.Data(), size, changed, modified);
        }
    }
    if (!ok) {
        reply.Fail(ZIB_RESULT_CANNOT, "no such file or acess denied");
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddIntParam(static_cast<double>(size));
    reply.AddTimeParam(changed);
    reply.AddTimeParam(modified);
    reply.AddStringParam(path, 0);
    reply.AddStringParam("min", 0);
    reply.AddIntParam(ClampInt((static_cast<int64_t>(time(nullptr)) - modified) / 60));
}

// Path of a file: its checksum as an unsigned number.
void ProcessTest_FileCRC(const PXRequest& params, ZIBReply& reply) {
    String path = params.GetParam(1, 1);
    String cpath, error;
    uint32_t crc = 0;
    int ok = 0;
    if (!CPath(path, cpath)) error = "Cannot open file";
    else ok = GetFileCRC(cpath.Length() > 0 ? cpath.Data() : "", &crc, error);
    if (!ok) {
        reply.Fail(ZIB_RESULT_CANNOT, error);
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddIntParam(static_cast<double>(crc));
}

namespace {

const TCommandRow kRows[] = {
    TEST_ROW("TEST-UNC", ProcessTest_UNC, unc),
    TEST_ROW("TEST-FolderSize", ProcessTest_FolderSize, folderSize),
    TEST_ROW("TEST-CountFiles", ProcessTest_CountFiles, countFiles),
    TEST_ROW("TEST-FileExists", ProcessTest_FileExists, fileExists),
    TEST_ROW("TEST-FileCRC", ProcessTest_FileCRC, fileCRC),
};

}  // namespace

const TCommandFamily FileTestRequests = CommandFamily(kRows);
