// The agent's settings record and settings file, and the event log (console and log files).
//
// Sharing the settings between threads: the record in force is published whole and is never
// changed once published. A reader takes ZIBSettings.Get(), a shared pointer to that
// immutable record, and reads it as long as it likes; it never sees a half-written record.
// Every writer (a load or reload, a remote settings change, the port switch) works on a
// private copy under optmutex and publishes the copy in one step when it is done.
//
// Every String field of a published record has been SetZero()'d, so its Data() may be handed
// to the system library as a NUL-terminated text.
#ifndef ZIB_CONFIG_GLOBALS_H
#define ZIB_CONFIG_GLOBALS_H

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>

#include "net/iplib.h"
#include "util/lock.h"
#include "util/qdstring.h"

// Connections served at once unless "maxsessions" says otherwise. Each costs a thread; a
// connection beyond the cap is held until a place is its turn (fewest-held address first),
// or, while some session has not yet received a whole request, makes the oldest of those
// give way.
const int DEFAULT_MAX_SESSIONS = 256;
// MiB that the requests being received may hold between them unless "requestmemory" says
// otherwise; a request past it is refused. Room for a few of the largest requests (16 MiB),
// and little for a small host.
const int DEFAULT_REQUEST_MEMORY = 64;

// Room for the settings file path: at most 511 characters and the NUL.
const int CONFIG_PATH_SIZE = 512;

// What the table's flags say about a setting (the columns are explained in settings.def).
enum TSettingFlags : unsigned {
    sfKeptWhenAbsent = 1,
    sfSaved = 2,
    sfRemote = 4,
    sfEnable = 8,
    sfDefaultAtStart = 16,
    sfCommandLineFirst = 32,
};

// How a setting's value is read and written.
enum TSettingKind {
    skText,    // a String, taken as it is
    skList,    // a String of items, CR LF between them in memory
    skNumber,  // an int: the leading decimal number
    skFlag,    // an int, 0 or 1: 1 only for a value starting with '1' (exactly "1" remotely)
};

// The reply lists that report settings.
enum TSettingList {
    slNone,
    slTests,     // "Available tests" and its marks ("GetInfo")
    slInfo,      // lines of "GetInfo" after the test list
    slActions,   // "Available actions" and its marks ("GetInfo")
    slSettings,  // the lines "GetSettings" adds to "GetInfo"
};

// Every setting of the agent. A plain value: copying it copies every field. The fields are
// the rows of settings.def; configFile alone is not a setting.
class TZIBSettings {
public:
    TZIBSettings();

    char configFile[CONFIG_PATH_SIZE];  // settings file path; empty when none was given

#define SETTING_TEXT(field, ...) String field;
#define SETTING_LIST(field, ...) String field;
#define SETTING_NUMBER(field, ...) int field;
#define SETTING_FLAG(field, ...) int field;
#include "config/settings.def"
#undef SETTING_TEXT
#undef SETTING_LIST
#undef SETTING_NUMBER
#undef SETTING_FLAG

    // Makes every String field NUL-terminated (SetZero), as a published record's are.
    void TerminateTexts();

    // The operations below work on this record alone and take no lock; the owner of the
    // record keeps other threads away from it (ZIBSettings does so with optmutex).

    // Reads configFile into the fields. 1 when the file was read and the checks passed, else
    // 0; msg receives the error or warning texts (it may be non-empty with 1: the filter
    // warning). Fields keep what was read even when the result is 0.
    int LoadOptions_(String& msg);
    // Rewrites configFile in place with the current values (comments, unknown keys and the
    // order of lines survive). 1 on success; 0 with the error text in msg.
    int SaveOptions_(String& msg);
    // Recomputes activeFilter, the script paths and tmpDir (exported as TMPDIR); sets msg
    // only for the filter warning.
    void PutRight(String& msg);
};

// One row of settings.def (its columns are explained there). Exactly one of text (skText,
// skList) and number (skNumber, skFlag) is set.
struct TSettingDef {
    const char* key;   // settings file key; null: not in the file
    const char* name;  // remote and reply name; null: none
    TSettingKind kind;
    String TZIBSettings::*text;
    int TZIBSettings::*number;
    const char* textDefault;
    int numberDefault;
    unsigned flags;  // TSettingFlags
    TSettingList list;
    int order;  // place in list, from 1
};

// Every setting, in the order of settings.def.
extern const TSettingDef SettingTable[];
extern const int SettingTableSize;

// The row whose file key is key (already in lower case); null for an unknown key.
const TSettingDef* FindSettingKey(const char* key);
// The row of list at place order (from 1); null past the list's end.
const TSettingDef* FindSettingInList(TSettingList list, int order);

typedef std::shared_ptr<const TZIBSettings> PZIBSettings;

// Serialises whole loads, saves and other changes of the settings in force.
extern pthread_mutex_t optmutex;

// Holds the settings in force (see the top of this file). ZIBSettings is its only instance;
// it is never destroyed, so detached sessions may still read it while the process exits.
class TZIBSettingsStore {
public:
    // The record in force. Never null.
    PZIBSettings Get() const;
    // The same record without taking a share of it: valid only until this thread's next
    // Get() or Current(), so it is for short reads that call nothing else in between (the
    // event log reads it for every line).
    const TZIBSettings& Current() const;

    // Under optmutex: loads the settings file over a copy of the record in force. A load
    // that succeeds (1) is published; a failed one (0) leaves the record in force as it was,
    // so a broken or missing file never takes effect on a running agent. msg as LoadOptions_.
    int LoadOptions(String& msg);

    // Under optmutex: PutRight and rewrite the settings file from the record in force; the
    // derived values that PutRight recomputes are published whatever the save's result.
    int SaveOptions(String& msg);

    // Under optmutex: edit(TZIBSettings&) changes a copy of the record in force, which is then
    // published. With save set, the copy is first written to the settings file (SaveOptions_,
    // PutRight included) and the save's result and msg are returned; the change stays in
    // force even when the save fails. Without save the result is 1 and msg is emptied.
    // edit must not call back into ZIBSettings' writers (optmutex is not recursive).
    template <class Edit>
    int Change(Edit edit, int save, String& msg) {
        TMutexLock lock(optmutex);
        TZIBSettings work(*Get());
        edit(work);
        int result = 1;
        msg = "";
        if (save) result = work.SaveOptions_(msg);
        Publish(work);
        return result;
    }

    // Replaces the record in force by a copy of s. Only for a writer already holding
    // optmutex (or start-up before any other thread runs).
    void Publish(const TZIBSettings& s);

private:
    const PZIBSettings& Cached() const;
    // Plain data so that it is ready before any constructor of the program runs.
    mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    PZIBSettings* current_ = nullptr;   // made on first use; deliberately never freed
    std::atomic<unsigned> version_{0};  // counts publications; readers' cached copies check it
};

extern TZIBSettingsStore ZIBSettings;

// ---- Event log ----

// The type of an event; it decides where the event's line goes.
enum MsgType {
    mtOk = 0,     // console, success log (when logsuccess), verbose log
    mtBad = 1,    // console, failure log (when logfails), verbose log
    mtDebug = 2,  // only with -vd: console and verbose log
    mtInfo = 3    // console and verbose log
};

// The address of events that belong to no connection.
const TIPAddr LOCAL;

// Formats and writes one log line, for one event, to standard output (interactive) and the
// log files its type selects. With format non-zero, msg is a printf format (always one of
// the program's own literals: a peer's text goes in as an argument of "%s"); with format 0,
// msg is written literally and no arguments follow. Lines of concurrent callers never
// interleave; a message is cut at 511 characters. The console is written only when it can
// take the line at once: lines a stalled console cannot take are counted and the count is
// shown when it drains. A log file that stops (or starts again) being writable is reported
// once on the console and in the other log files in use.
void showmessage(const char* msg, const TIPAddr& addr, MsgType type, int format, ...)
    __attribute__((format(printf, 1, 5)));

// Appends text to the log file fileName. A name without '/' is placed in the directory of
// the settings file (when that path has one). Nothing happens for an empty name or a null
// text; a file that cannot be opened drops the text. Log files stay open between lines; at
// most once a second their names are looked up again, so a log file moved away or deleted
// (a rotation) is created again by a line written a second or more later.
void writelog(const String& fileName, const char* text);

// Serialises the formatting and writing of one log line.
extern pthread_mutex_t showmutex;

#endif
