// Feeds arbitrary paths with file name macros to GetFileUsingSpecialMacros, inside a small
// fixed tree of a private folder (files and folders of distinct ages, a hidden file, a
// symbolic link newer than everything, an empty folder).
//
// The input is a path below the tree's folder; inputs that could leave it ("..") are not used.
// Traps when the answer differs from a model that resolves the macros left to right with its
// own folder reading, or when an unresolved macro does not give the path back unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/fileutils.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string root;

const char* const kTree[] = {"link",       "MiXed",   "empty",   "2021/inner/only",
                             "2021/inner", "2021",    "2020/b",  "2020/a",
                             "2020",       ".hidden", "new.log", "old.log"};

void RemoveTree() {
    for (const char* e : kTree) {
        const std::string p = root + "/" + e;
        if (unlink(p.c_str()) != 0) rmdir(p.c_str());
    }
    rmdir(root.c_str());
}

void Touch(const std::string& path, int dir, long age) {
    const std::string full = root + "/" + path;
    if (dir) {
        if (mkdir(full.c_str(), 0700) != 0) std::abort();
    } else {
        int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) std::abort();
        close(fd);
    }
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = 1000000000L + age * 1000;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    if (utimes(full.c_str(), tv) != 0) std::abort();
}

struct TMacro {
    const char* text;
    bool folder;
    bool newest;
};
const TMacro kMacros[] = {
    {"%newestfile%", false, true},
    {"%oldestfile%", false, false},
    {"%newestfolder%", true, true},
    {"%oldestfolder%", true, false},
};

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The entry a macro picks in folder; the tree's ages are distinct, so no tie arises.
std::string Pick(const std::string& folder, const TMacro& m) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr) return std::string();
    std::string best;
    time_t bestTime = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode) != m.folder) continue;
        if (!best.empty() && (m.newest ? st.st_mtime <= bestTime : st.st_mtime >= bestTime))
            continue;
        best = e->d_name;
        bestTime = st.st_mtime;
    }
    closedir(d);
    return best;
}

std::string Model(const std::string& path) {
    std::string resolved, rest = path;
    for (;;) {
        const std::string lowered = Lower(rest);
        size_t at = std::string::npos;
        const TMacro* macro = nullptr;
        for (const TMacro& m : kMacros) {
            size_t p = lowered.find(m.text);
            if (p != std::string::npos && (at == std::string::npos || p < at)) {
                at = p;
                macro = &m;
            }
        }
        if (macro == nullptr) return resolved + rest;
        resolved += rest.substr(0, at);
        rest.erase(0, at + std::strlen(macro->text));
        const std::string name = Pick(resolved, *macro);
        if (name.empty()) return path;
        resolved += name;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/zib-macros-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    Touch("old.log", 0, 1);
    Touch("new.log", 0, 9);
    Touch(".hidden", 0, 5);
    Touch("2020", 1, 2);
    Touch("2020/a", 0, 3);
    Touch("2020/b", 0, 4);
    Touch("2021", 1, 8);
    Touch("2021/inner", 1, 6);
    Touch("2021/inner/only", 0, 7);
    Touch("empty", 1, 10);
    Touch("MiXed", 1, 0);
    if (symlink("new.log", (root + "/link").c_str()) != 0) std::abort();
    // Younger than everything, so a walk that followed or kept links would pick it.
    struct timeval tv[2] = {{2000000000L, 0}, {2000000000L, 0}};
    lutimes((root + "/link").c_str(), tv);
    std::atexit(RemoveTree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    const std::string rel(reinterpret_cast<const char*>(data), size);
    if (rel.find("..") != std::string::npos) return 0;
    const std::string p = root + "/" + rel;
    String in;
    in.CopyData(p.data(), static_cast<int>(p.size()));
    String out = GetFileUsingSpecialMacros(in);
    // Every macro is longer than any name of the tree.
    Check(out.Length() <= in.Length());
    // A path with a NUL only goes through for memory safety.
    if (rel.find('\0') != std::string::npos) return 0;
    const std::string want = Model(p);
    Check(out.Length() == static_cast<int>(want.size()) &&
          std::memcmp(out.Data(), want.data(), want.size()) == 0);
    return 0;
}
