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
    // 1: created, open for reading and writing. 0: no free name could be had, or the path
    // would not fit into TEMPFILE_PATH_SIZE. -1: the file could not be created (errno set).
    // A file the object held before is removed first.
    int Create(const String& dir, const char* prefix, const char* suffix, int numbered);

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

#endif
