// A temporary folder for one test, removed with everything in it.
#ifndef ZIB_TESTS_SUPPORT_TEMPDIR_H
#define ZIB_TESTS_SUPPORT_TEMPDIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace support {

class TempDir {
public:
    TempDir() {
        // A settings load in this process may have exported a relative or vanished TMPDIR.
        const char* base = getenv("TMPDIR");
        struct stat st;
        if (!base || base[0] != '/' || stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) base = "/tmp";
        std::string templ = std::string(base) + "/zib-test-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            // Without its own folder every file of the test would land in "/"; stop here.
            fprintf(stderr, "cannot create a temporary folder from %s: %s\n", templ.c_str(),
                    strerror(errno));
            abort();
        }
        path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
    }
    std::string path_;
};

}  // namespace support

#endif
