// Settings changes for one test: the record in force is put back when the guard goes.
#ifndef ZIB_TESTS_SUPPORT_SETTINGS_H
#define ZIB_TESTS_SUPPORT_SETTINGS_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

// A record of every row's default, as the table states them.
inline TZIBSettings TableDefaults() {
    TZIBSettings s;
    for (int i = 0; i < SettingTableSize; i++) {
        const TSettingDef& r = SettingTable[i];
        if (r.text) s.*r.text = r.textDefault;
        else s.*r.number = r.numberDefault;
    }
    return s;
}

// The rows of a reply list in their places. Found by a walk of the whole table rather than
// the agent's own lookup, so that a reply can be checked against it.
inline std::vector<const TSettingDef*> ListRows(TSettingList list) {
    std::vector<const TSettingDef*> rows;
    for (int i = 0; i < SettingTableSize; i++)
        if (SettingTable[i].list == list) rows.push_back(&SettingTable[i]);
    std::sort(rows.begin(), rows.end(),
              [](const TSettingDef* a, const TSettingDef* b) { return a->order < b->order; });
    return rows;
}

// The names of a list's rows in their places.
inline std::vector<std::string> ListNames(TSettingList list) {
    std::vector<std::string> names;
    for (const TSettingDef* r : ListRows(list)) names.push_back(r->name);
    return names;
}

// A flag list's names as the status reply carries them: each followed by an escaped CR LF.
inline std::string EncodedNames(TSettingList list) {
    std::string text;
    for (const TSettingDef* r : ListRows(list)) text += std::string(r->name) + "%0D%0A";
    return text;
}

// One mark per row of a flag list, '1' where s has the flag on.
inline std::string ListMarks(TSettingList list, const TZIBSettings& s) {
    std::string marks;
    for (const TSettingDef* r : ListRows(list)) marks += s.*r->number ? '1' : '0';
    return marks;
}

// A row's "<name>=<value>" line as the replies give it: a flag as 0 or 1, a number in
// decimal, a text as it is, and a list's items joined by an escaped CR LF.
inline std::string ReplyLine(const TSettingDef& r, const TZIBSettings& s) {
    std::string value;
    if (r.kind == skFlag) {
        value = s.*r.number ? "1" : "0";
    } else if (r.kind == skNumber) {
        value = std::to_string(s.*r.number);
    } else {
        const String& text = s.*r.text;
        for (int i = 1; i <= text.Length(); i++) {
            const char c = text[i];
            if (r.kind == skList && c == '\r') value += "%0D";
            else if (r.kind == skList && c == '\n') value += "%0A";
            else value += c;
        }
    }
    return std::string(r.name) + "=" + value;
}

}  // namespace support

#endif
