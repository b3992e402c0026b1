// File and folder test functions: file-system space, folder size, file counts by age or
// size, one entry's size and times, and file checksums.
//
// The walks keep no state between calls and run on several session threads at once. They
// are iterative (a tree as deep as paths allow costs heap, not stack) and hold at most one
// folder open at a time: the names of a folder's subfolders are read first and walked after
// the folder is closed, so no depth runs out of descriptors. An entry that vanishes or cannot
// be examined while a folder is read is skipped; a subfolder that cannot be listed adds
// nothing. Symbolic links are neither counted nor followed.
#ifndef ZIB_HANDLERS_DISKTESTS_H
#define ZIB_HANDLERS_DISKTESTS_H

#include <cstdint>
#include <ctime>

#include "util/qdstring.h"

// The condition of a file count, numbered as requests send it.
enum TCountFilesMode {
    AllFiles = 0,     // every file
    OlderThan = 1,    // modification minute < current minute - value
    NewerThan = 2,    // modification minute > current minute - value
    BiggerThan = 3,   // size > value bytes
    SmallerThan = 4,  // size < value bytes
    SubFolders = 5    // no files: each subfolder (not "." or "..") matching the mask
};
extern const char* const CountFilesModeName[6];

// Total, free (superuser's reserve included) and unprivileged-available bytes of the file
// system holding path. 0 on failure, with the reason in errno.
int GetUNCDriveInfo(const char* path, double& total, double& free, double& available);

// Bytes of the non-folder entries matching the pattern, or -1 when the folder cannot be
// listed. path is a folder (pattern "*"), or a folder and a pattern as its last component.
// recursive descends into every subfolder, hidden and read-only ones included, with the
// same pattern.
double GetFolderSize(String path, int recursive);

// Entries of folder matching mask that meet mode and value, or -1. Without recursive, -1
// means the folder cannot be read or holds no match and no writable visible entry. With
// it, subfolders that are visible and writable are walked, and a folder without any
// writable visible entry (not even "." or "..") gives -1 and adds nothing.
int CountFiles(String folder, const String& mask, int recursive, TCountFilesMode mode, int value);

// Size, status-change and modification time of the entry itself (a link is not followed).
int GetFileInfo(const char* path, int64_t& size, time_t& statusChangeTime,
                time_t& modificationTime);

// CRC-32 register (reflected, preset all ones, no final inversion) over the bytes of a
// regular file. On failure error is "File is not specified", "Cannot open file" or
// "Read error".
int GetFileCRC(const char* path, uint32_t* crc, String& error);

// Whole minutes since the epoch, truncated toward zero.
int64_t now_min();
int64_t sec2min(time_t seconds);

#endif
