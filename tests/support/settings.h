// Settings changes for one test: the record in force is put back when the guard goes.
#ifndef ZIB_TESTS_SUPPORT_SETTINGS_H
#define ZIB_TESTS_SUPPORT_SETTINGS_H

#include <cstdio>

#include "config/globals.h"

namespace support {

class ScopedSettings {
public:
    ScopedSettings() : saved_(ZIBSettings.Get()) {}
    ~ScopedSettings() {
        String msg;
        const TZIBSettings saved(*saved_);
        ZIBSettings.Change([&saved](TZIBSettings& s) { s = saved; }, 0, msg);
    }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

    // Changes the record in force; edit(TZIBSettings&). Text fields come out NUL-terminated,
    // as every published record's do.
    template <class Edit>
    void Change(Edit edit) {
        String msg;
        ZIBSettings.Change(edit, 0, msg);
    }

private:
    PZIBSettings saved_;
};

// A record of the defaults that reads configFile, as main sets one up from the command line.
inline TZIBSettings FreshSettings(const char* configFile) {
    TZIBSettings s;
    std::snprintf(s.configFile, sizeof s.configFile, "%s", configFile);
    return s;
}

// Sets every enable flag of s (the tests' and actions' switches) to on.
inline void SetEnableFlags(TZIBSettings& s, int on) {
    for (int i = 0; i < SettingTableSize; i++)
        if (SettingTable[i].flags & sfEnable) s.*SettingTable[i].number = on;
}

}  // namespace support

#endif
