// Feeds arbitrary settings files to the settings loader and its in-place save.
//
// The input is written as the settings file of a private folder and loaded. Besides crashes
// and hangs it traps when:
//   - two loads of the same file disagree (result, message or any field);
//   - a save of the loaded record followed by a load changes a number or a flag, or a
//     line the save does not own (the keys it only reads);
//   - a second save and load changes anything: whatever a save normalises (line ends inside
//     values, values cut to the line limit) it normalises once;
//   - a save leaves its ".New" file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/globals.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string folder;
std::string file;

// tmpDir follows the process environment when the file's folder does not exist, so no
// comparison looks at it.
bool Compared(const TSettingDef& r) { return r.text != &TZIBSettings::tmpDir; }

bool SameNumbers(const TZIBSettings& a, const TZIBSettings& b) {
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (r.number && a.*r.number != b.*r.number) return false;
    }
    return true;
}

// The texts of lines a save copies as they are.
bool SameReadOnly(const TZIBSettings& a, const TZIBSettings& b) {
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (r.text && r.key && !(r.flags & sfSaved) && Compared(r) && !(a.*r.text == b.*r.text))
            return false;
    }
    return true;
}

bool Same(const TZIBSettings& a, const TZIBSettings& b) {
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (r.text && Compared(r) && !(a.*r.text == b.*r.text)) return false;
    }
    return SameNumbers(a, b);
}

struct TLoad {
    TZIBSettings s;
    int result = 0;
    String msg;
};

void Load(TLoad& l) {
    std::snprintf(l.s.configFile, sizeof l.s.configFile, "%s", file.c_str());
    l.result = l.s.LoadOptions_(l.msg);
}

void Save(TZIBSettings& s) {
    String msg;
    Check(s.SaveOptions_(msg) == 1);
    struct stat st;
    Check(stat((file + ".New").c_str(), &st) != 0);
}

void RemoveFolder() {
    for (const char* end : {"", ".New", ".Old"}) unlink((file + end).c_str());
    rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Saves sync the file; a memory file system keeps that cheap.
    struct stat st;
    std::string base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/zib-settings-fuzz-XXXXXX";
    std::string buf(tmpl);
    if (mkdtemp(&buf[0]) == nullptr) std::abort();
    folder = buf;
    file = folder + "/zib.cfg";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    FILE* f = std::fopen(file.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(data, 1, size, f) == size);
    Check(std::fclose(f) == 0);

    TLoad first, again;
    Load(first);
    Load(again);
    Check(first.result == again.result && first.msg == again.msg && Same(first.s, again.s));

    Save(first.s);
    TLoad saved;
    Load(saved);
    Check(SameNumbers(first.s, saved.s) && SameReadOnly(first.s, saved.s));
    Check(saved.result == first.result);

    Save(saved.s);
    TLoad twice;
    Load(twice);
    Check(twice.result == saved.result && twice.msg == saved.msg && Same(saved.s, twice.s));

    unlink((file + ".Old").c_str());
    return 0;
}
