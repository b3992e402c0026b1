// Portable file-system layer: path helpers, file queries, directory search with wildcard
// patterns and attribute filters, and unique names for temporary files.
//
// Paths use '/' as their only delimiter and every byte is one character (no multibyte
// handling). Queries never produce error texts: a failure gives the neutral value
// (false, -1, an empty String) and the caller words the failure.
//
// Sizes are 64-bit and times are time_t, so files over 2 GiB and dates after 2038 come
// through unchanged wherever the platform's time_t is 64-bit.
//
// Every function may run on several threads at once; a TSearchRec belongs to one thread.
#ifndef ZIB_UTIL_FILEUTILS_H
#define ZIB_UTIL_FILEUTILS_H

#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <sys/types.h>

#include "util/qdstring.h"

// "." or "..".
bool IsDotsName(const char* name);
// A hidden entry's name: it begins with '.' and is neither "." nor "..".
bool IsHiddenName(const char* name);

// Entry attribute bits reported in TSearchRec::Attr and accepted by FindFirst.
enum {
    faReadOnly = 1,    // the agent's user may not write the entry
    faHidden = 2,      // the name begins with '.' and is neither "." nor ".."
    faSysFile = 4,     // neither a directory nor a regular file (device, pipe, socket, link)
    faVolumeID = 8,    // never set
    faDirectory = 16,  // a directory, or a symbolic link to one
    faArchive = 32,    // never set
    faSymLink = 64,    // a symbolic link (never reported: outside faAnyFile)
    faAnyFile = 63
};

// One directory search and the entry it found last.
//
// The record owns its directory stream: FindClose releases it, and so do destruction,
// assignment and a new FindFirst on the same record. A copy carries the entry description
// and the search parameters but not the stream, so only the original can go on searching
// (FindNext on a copy returns -1); this keeps passing an entry by value safe.
class TSearchRec {
public:
    time_t Time;        // modification time of the entry (the link itself for a symbolic link)
    time_t ChangeTime;  // status-change time of the entry
    int64_t Size;       // size in bytes
    int Attr;           // fa* bits
    char Name[256];     // entry name, NUL-terminated, cut to 255 bytes
    mode_t Mode;        // file type and permission bits as the file system reports them

    TSearchRec();
    ~TSearchRec();
    TSearchRec(const TSearchRec& r);
    TSearchRec(TSearchRec&& r) noexcept;
    TSearchRec& operator=(const TSearchRec& r);
    TSearchRec& operator=(TSearchRec&& r) noexcept;

    bool IsOpen() const { return FindHandle != nullptr; }

private:
    void CopyEntry(const TSearchRec& r);

    DIR* FindHandle;
    int ExcludeAttr;  // entries having any of these bits are skipped
    bool AllNames;    // the pattern is "*", which every name matches
    String Folder;    // searched directory, always ending in '/'
    String Pattern;   // wildcard pattern for entry names

    friend int FindFirst(const String& folder, const String& pattern, int attributes,
                         TSearchRec& rec);
    friend int FindNext(TSearchRec& rec);
    friend void FindClose(TSearchRec& rec);
};

// Starts a search of folder (empty: the working directory) for names matching pattern
// (shell wildcards, no flags: '*' and '?' also match a leading '.'). Entries having an
// attribute outside (attributes & 63) are skipped; entries without any attribute bit are
// always reported, symbolic links never. Returns 0 with rec describing the first entry
// (the search stays open), -1 when nothing qualifies (the search is closed), or the system
// error number when the folder cannot be opened.
int FindFirst(const String& folder, const String& pattern, int attributes, TSearchRec& rec);
// Next qualifying entry: 0 when found, -1 at the end, on a read error or with no open search.
int FindNext(TSearchRec& rec);
// Closes the search if open; harmless when already closed.
void FindClose(TSearchRec& rec);

// Splits at the last '/' into folder and pattern and returns folder + name of the first
// matching entry that is neither a directory nor a symbolic link, or an empty String.
String GetFirstMatchedFile(const String& pathAndPattern);

// Replaces each of the macros %newestfile%, %oldestfile%, %newestfolder% and %oldestfolder%
// (any ASCII case) from left to right by the name of the entry it selects in the folder
// written before it: the latest or earliest modified non-folder or folder, never a symbolic
// link, "." or "..", hidden entries included; ties go to the entry read first. An empty
// folder part means the working directory. When any macro selects nothing the argument
// comes back unchanged.
String GetFileUsingSpecialMacros(String path);

// A NUL-terminated copy of s for the system library, in out. A path holding a NUL byte would
// be read as a shorter, different path, so it is refused (false, out untouched).
bool CPath(const String& s, String& out);

// Path helpers; positions are 1-based, 0 means none.
String IncludeTrailingPathDelimiter(const String& s);  // "" gives "/"
String ExcludeTrailingPathDelimiter(const String& s);  // "/" gives ""
int LastDelimiter(const char* delimiters, const String& s);
bool IsPathDelimiter(const String& s, int i);
String ExtractFilePath(const String& s);  // up to and including the last '/', or ""
String ExtractFileName(const String& s);  // after the last '/', at most 4095 bytes

// File queries; symbolic links are followed. The String forms refuse a path with an
// embedded NUL byte (neutral result) instead of silently acting on a shorter path.
bool FileExists(const char* path);  // an existing regular file
bool FileExists(const String& path);
bool DirectoryExists(const char* path);
bool DirectoryExists(const String& path);
int64_t FileSize(const char* path);  // -1 when the path cannot be examined
int64_t FileSize(const String& path);
time_t FileAge(const char* path);  // modification time, -1 when it cannot be read
time_t FileAge(const String& path);
bool DeleteFile(const char* path);
bool DeleteFile(const String& path);
String GetCurrentDir();  // "" when it cannot be determined

// Every byte is a single-byte character.
enum { mbSingleByte = 0, mbLeadByte = 1, mbTrailByte = 2 };
bool isLeadByte(char c);                   // always false
int StrCharLength(const char* s);          // always 1
int ByteType(const String& s, int index);  // always mbSingleByte

// Writes a temporary file path into dst (size bytes) and returns 1, or stores "" and
// returns 0; returns 0 leaving dst alone when dst is null or size < 16. The directory is
// $TMPDIR, else $TMP, else the working directory. With a name, the path is that name in
// the directory (0 when it does not fit whole). Without one, it is "tmp-<id>-<n>" with
// id from GetUniqueThreadID() and the first n in 0..1998 for which nothing of that name
// exists yet.
int gettempfilename(char* dst, int size, const char* name);

// Leftovers of processes that are gone: the entries of dir (empty: the working directory)
// named prefix, a process id (no leading zero) and a rest that restOk accepts, of type
// (S_IFDIR, S_IFREG), owned by this user, whose process no longer runs or is this one (an
// earlier image of it, or an earlier process of the same id). A process of another user
// counts as running. Each is given to remove (folders: their files and themselves), except
// keep; done (may be null) hears of each removed path. Nothing whose name, type and owner
// do not all fit is touched. Returns how many went.
int RemoveLeftoversOfGoneProcesses(const String& dir, const char* prefix,
                                   int (*restOk)(const char* rest), unsigned type,
                                   const String& keep, void (*done)(const char* path, long pid));

// A number that differs on every call within the process: (pid << 16) + counter, in
// 32-bit arithmetic.
long GetUniqueThreadID();

#endif
