// Settings changes for one test: the record in force is put back when the guard goes.
#ifndef ZIB_TESTS_SUPPORT_SETTINGS_H
#define ZIB_TESTS_SUPPORT_SETTINGS_H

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

    // Changes the record in force; edit(TZIBSettings&). Text fields are made NUL-terminated,
    // as every published record's are.
    template <class Edit>
    void Change(Edit edit) {
        String msg;
        ZIBSettings.Change(
            [&edit](TZIBSettings& s) {
                edit(s);
                Terminate(s);
            },
            0, msg);
    }

private:
    static void Terminate(TZIBSettings& s) {
        String* texts[] = {&s.tmpDir,   &s.zibPath,     &s.pidFile,        &s.host,
                           &s.password, &s.comment,     &s.verboseLogFile, &s.okLogFile,
                           &s.badLogFile, &s.filterList, &s.updateAddr,    &s.filterMarks,
                           &s.manageAddr, &s.activeFilter, &s.cpuUsageScript, &s.procListScript,
                           &s.procCntScript, &s.replayFile, &s.logFacility, &s.logSocket};
        for (String* t : texts) t->SetZero();
    }
    PZIBSettings saved_;
};

}  // namespace support

#endif
