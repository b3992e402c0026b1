// File comparison and content search: is a file the same as another, does it hold the whole
// content of another, does it hold a string.
//
// Files are streamed through buffers whose size does not depend on the file's size (the
// content looked for excepted), so a search of a large log costs little memory. Every
// function opens only regular files, closes whatever it opened on every path and keeps no
// state between calls: they run on several session threads at once.
#ifndef ZIB_HANDLERS_FILE_COMPARE_OPS_H
#define ZIB_HANDLERS_FILE_COMPARE_OPS_H

#include <cstddef>
#include <cstdint>

#include "util/qdstring.h"

// Largest content file that FindFileInFile takes (it holds the content whole).
const int64_t MAX_CONTAINED_FILE_SIZE = 8388608;

// Bytes read per call from each file.
const int COMPARE_BLOCK = 128 * 1024;
const int SEARCH_BLOCK = 128 * 1024;

// 1 when the common length of the two files holds the same bytes (a file that is a prefix
// of the other compares equal: sizes are a separate question), 0 when it does not, -1 when
// a path is null or empty, a file is not a regular file or cannot be opened or read.
int CompareFiles(const char* path1, const char* path2);

// What the searches below return when the memory for the content or the window cannot be
// had: the request fails, the agent goes on.
const double SEARCH_NO_MEMORY = -2;

// Whether searchedPath holds the whole content of contentPath as one run of bytes: the
// 1-based offset of the first occurrence (an empty content file: 1), 0 when absent, -1 on
// an error, including a content file over MAX_CONTAINED_FILE_SIZE, SEARCH_NO_MEMORY.
double FindFileInFile(const char* searchedPath, const char* contentPath);

// Whether the file at path holds text: the 1-based offset of the first accepted occurrence,
// 0 when there is none, -1 for an empty text, a null or empty path, a file that is not a
// regular file or cannot be opened or read, SEARCH_NO_MEMORY. caseSensitive 0 folds ASCII letters only, and
// lower-cases the caller's text in place. wholeWord accepts an occurrence only when the
// file's bytes next to it (if any) are neither ASCII letters nor digits.
double FindStrInFile(const char* path, String& text, int caseSensitive, int wholeWord);
// The same, reading at most blockSize bytes per call (tests place reads where they want).
double FindStrInFileBlocks(const char* path, String& text, int caseSensitive, int wholeWord,
                           int blockSize);

// Every occurrence of a byte string in a buffer, in order, in time linear in the buffer
// whatever the string (two-way matching: a critical factorisation of the string, so that a
// mismatch never makes the search go back further than one period). Alignments are first
// filtered eight at a time, a machine word each, for the string's first and last bytes, so
// that an absent string costs a few word operations per eight bytes of the buffer.
class TByteSearch {
public:
    // needle: the string (lower-cased already when foldCase, which folds ASCII letters of
    // the buffer). The object keeps a pointer: needle must outlive it unchanged.
    TByteSearch(const unsigned char* needle, size_t length, int foldCase);

    // Where the search stands in one buffer; a fresh cursor starts at its beginning.
    struct Cursor {
        size_t pos = 0;     // next alignment to try
        size_t memory = 0;  // bytes at the start of that alignment known to match
    };

    // The 0-based start of the next occurrence in hay[0, n) at or after the cursor, which
    // moves past it; -1 when there is none left.
    ptrdiff_t Next(const unsigned char* hay, size_t n, Cursor& c) const;

private:
    template <bool Fold>
    ptrdiff_t Scan(const unsigned char* hay, size_t n, Cursor& c) const;
    template <bool Fold>
    size_t Candidate(const unsigned char* y, size_t last, size_t j) const;

    const unsigned char* x;
    size_t m;
    int fold;
    size_t ell;     // start of the right half of the critical factorisation
    size_t period;  // shift after a whole occurrence
    int periodic;   // the left half recurs one period later: keep the matched prefix
    // The first and last bytes in every byte of a word, and the case bit to set in the
    // buffer's word before comparing (folded letters only).
    uint64_t firstWord, lastWord, firstCase, lastCase;
};

#endif
