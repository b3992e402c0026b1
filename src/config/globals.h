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

// Every setting of the agent. A plain value: copying it copies every field.
class TZIBSettings {
public:
    TZIBSettings();

    int interactive;   // "-i": stay in the foreground and print log lines on the console
    int verbose;       // "-v" or "-vd": write every log line to verboseLogFile
    int verboseDebug;  // "-vd": also produce debug events
    char configFile[CONFIG_PATH_SIZE];  // settings file path; empty when none was given

    String tmpDir;       // "tmpdir": directory of temporary files (normalised by PutRight)
    String zibPath;      // "zibpath": full path of the agent's own executable
    String pidFile;      // "pidfile": pid file path; empty means none
    String host;         // "host": local address to listen on; empty means all
    int port;            // "port" or "-p": TCP port to listen on
    int timeout;         // "timeout": session idle time-out in milliseconds
    int delayForScripts; // "delayforscripts": microseconds before a written script is started
    int maxSessions;     // "maxsessions": connections served at once (see DEFAULT_MAX_SESSIONS)
    String replayFile;   // "replayfile": where used session keys are kept; empty: memory only
    int requestMemory;   // "requestmemory": MiB all requests in flight may hold (see DEFAULT_REQUEST_MEMORY)
    String password;     // "password": the shared secret; never logged or printed
    String comment;      // "comment": free text reported by the status command
    String verboseLogFile;  // "verboselogfile": every log line when verbose is set
    int logSuccess;      // "logsuccess": success events go to okLogFile
    String okLogFile;    // "oklogfile"
    int filterActive;    // "filteractive": accept connections only from activeFilter
    int logFails;        // "logfails": failure events go to badLogFile
    String badLogFile;   // "badlogfile"
    int logSystem;       // "logsystem": the events of the log files go to the system log too
    String logFacility;  // "logfacility": its facility, a syslog.conf name or a number
    int logFacilityCode; // derived: the facility's code (daemon for an unknown name)
    String logSocket;    // "logsocket": the system logger's socket; empty: the system's own
    String filterList;   // "filterlist": candidate filter items, separated by CR LF
    int allowUpdates;    // "allowupdates": the remote upgrade is permitted
    String updateAddr;   // "updateaddr": address list allowed to upgrade
    String filterMarks;  // "filtermarks": '1' per active item of filterList
    int allowManage;     // "allowmanage": the management commands are permitted
    String manageAddr;   // "manageaddr": address list allowed to manage
    String activeFilter; // derived: CR LF, then each marked item followed by CR LF

    // Enable flags: a request runs only when its flag is 1. service, ntEventLog, perfCounter
    // and snmp have no key in the file; a load resets them and a save leaves them out.
    int unc;
    int freeSpace;
    int folderSize;
    int countFiles;
    int fileExists;
    int fileCRC;
    int compareFiles;
    int process;
    int service;
    int ntEventLog;
    int cpuUsage;
    int perfCounter;
    int snmp;
    int script;
    int external;
    int ping;
    int tcp;
    int udp;
    int textLog;
    int shellScript;
    int executeAction;
    int tcpUdpAction;
    int syslogAction;

    String cpuUsageScript;  // "cpuusagescript"
    String procListScript;  // "proclistscript"
    String procCntScript;   // "proccntscript"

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

// One enable flag of a test or action, written once: its field, its settings file key, the
// name the status lists and "SetSettings" use, and its default.
struct TFlagDef {
    int TZIBSettings::*field;
    const char* key;   // settings file key; null: not in the file (a load resets it, a save skips it)
    const char* name;  // name in "GetInfo"'s lists and in "SetSettings"
    int remote;        // 1 when "SetSettings" may change it
    int byDefault;
};

// Every enable flag, in the order a save appends missing keys.
extern const TFlagDef EnableFlags[];
extern const int EnableFlagCount;
// The row of a flag field; null for a field that is not an enable flag.
const TFlagDef* FindEnableFlag(int TZIBSettings::*field);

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
    PZIBSettings* current_ = nullptr;  // made on first use; deliberately never freed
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
