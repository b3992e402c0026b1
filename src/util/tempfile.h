// A temporary file of one request in a shared temporary folder.
//
// The file is created exclusively (never through a name that exists already, a symbolic link
// planted there included) with owner-only permissions and close-on-exec, and it is closed and
// removed when the object goes, on every path of its owner.
#ifndef ZIB_UTIL_TEMPFILE_H
#define ZIB_UTIL_TEMPFILE_H

#include "util/qdstring.h"

// Room for a temporary file's path: at most 511 bytes and the NUL.
const int TEMPFILE_PATH_SIZE = 512;

// What TTempFile::Create came to.
enum TTempCreate {
    tcCreateFailed = -1,  // the file could not be created (errno set)
    tcNoName = 0,         // no free name, a path that would not fit, or a NUL in the folder
    tcCreated = 1         // created, open for reading and writing
};

class TTempFile {
public:
    TTempFile();
    ~TTempFile();
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    // Creates a new file in dir (empty: the working directory) named prefix, a number from
    // GetUniqueThreadID(), then:
    //   numbered != 0: "-" and the first n in 0..1998 whose name is free, then suffix;
    //   numbered == 0: suffix, a fresh number being taken for each name that is in use.
    // The path must fit into TEMPFILE_PATH_SIZE. A file the object held before is removed
    // first.
    TTempCreate Create(const String& dir, const char* prefix, const char* suffix, int numbered);

    int Fd() const { return fd_; }
    const char* Path() const { return path_; }
    bool Exists() const { return path_[0] != '\0'; }

    // Writes all n bytes at the current offset; 0 when fewer were written.
    int WriteAll(const char* data, int n);
    // Closes the descriptor and keeps the file (an executable cannot be run while open for
    // writing).
    void Close();
    // Closes and deletes the file.
    void Remove();

private:
    char path_[TEMPFILE_PATH_SIZE];
    int fd_;
};

// The agent's own folder of temporary files: made afresh at start under the "tmpdir" setting,
// owner-only, and removed at the end. Nobody else can enter it, so nobody can plant, swap or
// read a file in it whatever the folder above allows to others; only the folder itself could
// be renamed away from under its name, so a parent where others may do that (an ancestor
// writable by others without the sticky bit, or owned by another user) is refused.
//
// Made once by the main thread before any session starts; read by every thread afterwards.
class TPrivateFolder {
public:
    TPrivateFolder() = default;
    ~TPrivateFolder() = default;  // left in place on purpose: see Remove
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;

    // Makes "<parent>/zib.XXXXXX" with mode 0700. 1, or 0 with the reason in error.
    int Make(const String& parent, String& error);
    // Takes over a folder of this user that an earlier image of the process made (the caller
    // has checked it), with any file in it removed. 1 when it is there.
    int Adopt(const char* path);
    // The folder's path; empty before Make.
    const String& Path() const { return path_; }
    // Removes every file in the folder except those named in keep (null-terminated list of
    // names, or null). Returns how many files were removed.
    int Clear(const char* const* keep);
    // Removes every file and the folder itself. 1 when the folder is gone. Path() still names
    // it afterwards.
    int Remove();

private:
    String path_;
};

// The process's folder of temporary files.
extern TPrivateFolder AgentTempFolder;

// Where the temporary files of requests go: the private folder once made, else the "tmpdir"
// value given (tools and tests that run handlers without the agent's start-up).
String TempFolderFor(const String& tmpDir);

// 1 when others than the owner (or root) may rename or replace entries on the way to path: an
// existing folder of it, or a folder above it, is writable by group or others without the
// sticky bit, or owned by another user. The first such folder goes to where.
int PathOpenToOthers(const char* path, String& where);

#endif
