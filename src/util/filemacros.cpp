// File name macros: a path may name an entry as the newest or oldest file or folder of the
// folder before the macro, so a test can follow rotating logs and dated folders.

#include "util/fileutils.h"

#include <cstring>

namespace {

struct TMacro {
    const char* text;  // lower case, as matched against the lowered rest of the path
    int length;
    bool folder;  // selects folders (else anything that is not a folder)
    bool newest;  // latest modification time (else earliest)
};

// The four differ within their first 12 bytes, so the first occurrence of each names it.
const TMacro kMacros[] = {
    {"%newestfile%", 12, false, true},
    {"%oldestfile%", 12, false, false},
    {"%newestfolder%", 14, true, true},
    {"%oldestfolder%", 14, true, false},
};

// The entry of folder that macro selects, or "" when none qualifies. One pass, no sorting:
// ties go to the entry read first.
String SelectEntry(const String& folder, const TMacro& macro) {
    String name;
    bool found = false;
    time_t best = 0;
    TSearchRec rec;
    // Every kind except symbolic links, hidden entries included.
    for (int r = FindFirst(folder, "*", faAnyFile, rec); r == 0; r = FindNext(rec)) {
        if (std::strcmp(rec.Name, ".") == 0 || std::strcmp(rec.Name, "..") == 0) continue;
        if (((rec.Attr & faDirectory) != 0) != macro.folder) continue;
        if (found && (macro.newest ? rec.Time <= best : rec.Time >= best)) continue;
        found = true;
        best = rec.Time;
        name = rec.Name;
    }
    FindClose(rec);
    return name;
}

}  // namespace

String GetFileUsingSpecialMacros(String path) {
    String resolved;
    String rest = path;
    String lowered = path;
    lowered.LowerCase();
    for (;;) {
        int m = 0;
        const TMacro* macro = nullptr;
        for (const TMacro& candidate : kMacros) {
            int p = lowered.Pos(candidate.text, candidate.length);
            if (p != 0 && (m == 0 || p < m)) {
                m = p;
                macro = &candidate;
            }
        }
        if (macro == nullptr) return resolved + rest;

        resolved += rest.Copy(1, m - 1);
        rest.Delete(1, m - 1 + macro->length);
        lowered.Delete(1, m - 1 + macro->length);

        String name = SelectEntry(resolved, *macro);
        // Half a resolution would point the test at an unrelated entry; give the request's
        // own text back instead.
        if (name.Length() == 0) return path;
        resolved += name;
    }
}
