// The settings table: the rows of settings.def, with the rules every row must keep checked as
// the program is compiled.
#include <cstddef>
#include <cstring>

#include "config/globals.h"

#define SETTING_TEXT(field, key, name, def, flags, list, order) \
    {key, name, skText, &TZIBSettings::field, nullptr, def, 0, flags, list, order},
#define SETTING_LIST(field, key, name, def, flags, list, order) \
    {key, name, skList, &TZIBSettings::field, nullptr, def, 0, flags, list, order},
#define SETTING_NUMBER(field, key, name, def, flags, list, order) \
    {key, name, skNumber, nullptr, &TZIBSettings::field, nullptr, def, flags, list, order},
#define SETTING_FLAG(field, key, name, def, flags, list, order) \
    {key, name, skFlag, nullptr, &TZIBSettings::field, nullptr, def, flags, list, order},

constexpr TSettingDef SettingTable[] = {
#include "config/settings.def"
};

#undef SETTING_TEXT
#undef SETTING_LIST
#undef SETTING_NUMBER
#undef SETTING_FLAG

const int SettingTableSize = static_cast<int>(sizeof(SettingTable) / sizeof(SettingTable[0]));

namespace {

constexpr int kRowCount = static_cast<int>(sizeof(SettingTable) / sizeof(SettingTable[0]));

// The record's fields are configFile and the rows, in the rows' order: a field declared by
// hand would be missed by whatever walks the table (a String of it would escape
// TerminateTexts, and a published record would hand the system library a text without its
// NUL). This is the size those fields take, laid out as the compiler lays out a class.
constexpr size_t RowFieldsSize() {
    const size_t most = alignof(String) > alignof(int) ? alignof(String) : alignof(int);
    size_t at = sizeof(char[CONFIG_PATH_SIZE]);
    for (const TSettingDef& r : SettingTable) {
        const size_t align = r.text ? alignof(String) : alignof(int);
        at = (at + align - 1) / align * align + (r.text ? sizeof(String) : sizeof(int));
    }
    return (at + most - 1) / most * most;
}
static_assert(sizeof(TZIBSettings) == RowFieldsSize(),
              "every field of TZIBSettings but configFile is a row of settings.def");

constexpr bool Same(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

constexpr bool LowerCase(const char* s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') return false;
    return true;
}

// Keys and names each name one row: the load and "SetSettings" take the first match.
constexpr bool KeysAndNamesUnique() {
    for (int i = 0; i < kRowCount; i++)
        for (int j = i + 1; j < kRowCount; j++) {
            if (SettingTable[i].key && SettingTable[j].key &&
                Same(SettingTable[i].key, SettingTable[j].key))
                return false;
            if (SettingTable[i].name && SettingTable[j].name &&
                Same(SettingTable[i].name, SettingTable[j].name))
                return false;
        }
    return true;
}

// A row's flags and columns fit together.
constexpr bool RowsConsistent() {
    for (int i = 0; i < kRowCount; i++) {
        const TSettingDef& r = SettingTable[i];
        const bool isText = r.kind == skText || r.kind == skList;
        if (isText != (r.text != nullptr) || isText == (r.number != nullptr)) return false;
        if (isText && r.textDefault == nullptr) return false;
        if (r.key && !LowerCase(r.key)) return false;       // keys are compared in lower case
        if ((r.flags & sfSaved) && !r.key) return false;    // saved under its key
        if ((r.flags & sfRemote) && !r.name) return false;  // set by its name
        if (r.list != slNone && !r.name) return false;      // reported by its name
        if ((r.flags & sfEnable) && r.kind != skFlag) return false;
        if ((r.flags & sfCommandLineFirst) && r.kind != skNumber) return false;
        // The marks lists hold flags only.
        if ((r.list == slTests || r.list == slActions) && r.kind != skFlag) return false;
        if ((r.list == slNone) != (r.order == 0)) return false;
    }
    return true;
}

// Each list's places are 1, 2, ... without a gap or a place taken twice.
constexpr bool ListsDense() {
    for (int list = slTests; list <= slSettings; list++) {
        int members = 0;
        for (int i = 0; i < kRowCount; i++)
            if (SettingTable[i].list == list) members++;
        for (int order = 1; order <= members; order++) {
            int holders = 0;
            for (int i = 0; i < kRowCount; i++)
                if (SettingTable[i].list == list && SettingTable[i].order == order) holders++;
            if (holders != 1) return false;
        }
    }
    return true;
}

static_assert(KeysAndNamesUnique(), "a settings key or name is given twice");
static_assert(RowsConsistent(), "a settings row's columns contradict each other");
static_assert(ListsDense(), "a reply list's places have a gap or a place given twice");

}  // namespace

const TSettingDef* FindSettingKey(const char* key) {
    for (const TSettingDef& r : SettingTable)
        if (r.key && std::strcmp(r.key, key) == 0) return &r;
    return nullptr;
}

const TSettingDef* FindSettingInList(TSettingList list, int order) {
    for (const TSettingDef& r : SettingTable)
        if (r.list == list && r.order == order) return &r;
    return nullptr;
}
