// A temporary file of one request in a shared temporary folder.
//
// The file is created exclusively (never through a name that exists already, a symbolic link
// planted there included) with owner-only permissions and close-on-exec, and it is closed and
// removed when the object goes, on every path of its owner.
#ifndef ZIB_UTIL_TEMPFILE_H
#define ZIB_UTIL_TEMPFILE_H

#include <pthread.h>

#include <vector>

#include "util/qdstring.h"

// Room for a temporary file's path: at most 511 bytes and the NUL.
const int TEMPFILE_PATH_SIZE = 512;

// What TTempFile::Create came to.
enum TTempCreate {
    tcCreateFailed = -1,  // the file could not be created (errno set)
    tcNoName = 0,         // no free name, a path that would not fit, or a NUL in the folder
    tcCreated = 1         // created, open for reading and writing
};

class TPrivateFolder;

// A hold on the agent's folder of temporary files, taken by a request for the files it makes
// there: a folder left behind by a change of "tmpdir" stays until its last holder lets go.
// An empty hold (no private folder: tools and tests that run handlers without the agent's
// start-up) names the "tmpdir" value itself.
class TTempFolderUse {
public:
    TTempFolderUse() = default;
    ~TTempFolderUse() { Release(); }
    TTempFolderUse(TTempFolderUse&& o) noexcept;
    TTempFolderUse& operator=(TTempFolderUse&& o) noexcept;
    TTempFolderUse(const TTempFolderUse&) = delete;
    TTempFolderUse& operator=(const TTempFolderUse&) = delete;

    const String& Path() const { return path_; }
    // For callers that only build a path in the folder and hold nothing.
    operator String() const { return path_; }  // NOLINT: implicit on purpose
    void Release();

private:
    friend class TPrivateFolder;
    friend class TTempFile;
    TPrivateFolder* owner_ = nullptr;
    long generation_ = 0;
    String path_;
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
    // The same in the folder of a hold, which the object keeps while it holds the file. A
    // private folder that vanished is made again, and the file made there.
    TTempCreate Create(TTempFolderUse&& dir, const char* prefix, const char* suffix, int numbered);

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
    TTempFolderUse folder_;
};

// The agent's own folder of temporary files: made at start under the "tmpdir" setting,
// owner-only, and removed at the end. Nobody else can enter it, so nobody can plant, swap or
// read a file in it whatever the folder above allows to others; only the folder itself could
// be renamed away from under its name, so a parent where others may do that (an ancestor
// writable by others without the sticky bit, or owned by another user) is refused.
//
// It follows the setting: the first use after "tmpdir" changed makes a new folder there, and
// the old one goes once its last holder lets go. One that vanished (a cleaner of /tmp
// removed it) is made again at its next use. Every operation may run on any thread.
//
// Its name carries the process id, "zib.<pid>.XXXXXX", so that a later start can tell the
// leftovers of a process that is gone from the folder of one that runs.
class TPrivateFolder {
public:
    TPrivateFolder();
    ~TPrivateFolder() = default;  // left in place on purpose: see Remove
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;

    // Where the changes of the folder are told (one line without its end, and whether it is
    // a failure, from the thread that met them, no lock of this class held); null: nowhere.
    void SetNotice(void (*notice)(const char* text, int failure)) { notice_ = notice; }

    // Makes "<parent>/zib.<pid>.XXXXXX" with mode 0700. 1, or 0 with the reason in error.
    int Make(const String& parent, String& error);
    // Takes over a folder of this user under parent that an earlier image of the process made
    // (the caller has checked it), with any file in it removed. 1 when it is there.
    int Adopt(const char* path, const String& parent);
    // The folder's path; empty before Make.
    String Path() const;
    // A hold on the folder for files of a request, under tmpDir (the setting in force): made
    // anew where the setting moved or the folder vanished.
    TTempFolderUse Use(const String& tmpDir);
    // Removes every file in the folder except those named in keep (null-terminated list of
    // names, or null), and the folders a change of setting left that can go. Returns how
    // many files were removed from the folder.
    int Clear(const char* const* keep);
    // Removes every file and the folder itself, and the folders a change of setting left. 1
    // when the folder is gone. Path() still names it afterwards.
    int Remove();

private:
    friend class TTempFolderUse;
    struct TLeft {
        String path;
        long generation;
        int users;
    };
    void Release(long generation);
    // Under lock_: makes a fresh folder under parent into path_; 1, or 0 with error.
    int MakeLocked(const String& parent, String& error);
    void Notice(const String& text, int failure) const;

    mutable pthread_mutex_t lock_;
    String path_;
    String parent_;
    long generation_ = 0;
    int users_ = 0;
    String failedParent_;  // where the last change of folder failed (told once)
    std::vector<TLeft> left_;
    void (*notice_)(const char*, int) = nullptr;
};

// The process's folder of temporary files.
extern TPrivateFolder AgentTempFolder;

// Where the temporary files of requests go, held while the result lives: the private folder
// once made, else the "tmpdir" value given.
TTempFolderUse TempFolderFor(const String& tmpDir);

// Empties folder of its files and removes it (a folder of this agent's own). 1 when gone.
int RemoveFolderAndFiles(const char* folder, const char* const* keep);

// 1 when others than the owner (or root) may rename or replace entries on the way to path: an
// existing folder of it, or a folder above it, is writable by group or others without the
// sticky bit, or owned by another user. The first such folder goes to where.
int PathOpenToOthers(const char* path, String& where);

#endif
