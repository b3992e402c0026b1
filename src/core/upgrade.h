// Receiving a new executable over a session and the script that installs it.
#ifndef ZIB_CORE_UPGRADE_H
#define ZIB_CORE_UPGRADE_H

#include <cstdio>

#include "protocol/md5.h"
#include "util/qdstring.h"

struct TDispatchContext;

// One session's upgrade state ("UpgradeCode", upgrade.cpp). A session whose record is active
// treats further received bytes as the new executable and its trailer instead of closing after
// its reply. Only one record in the process holds the upgrade at a time (ZIBFlags.upgradeBusy).
struct UpgradeRec {
    int active = 0;              // this session holds the upgrade; under upgrade_mutex
    long long expectedSize = 0;  // announced size of the new executable
    long long receivedSize = 0;  // bytes written to the temporary file so far
    FILE* file = nullptr;        // the temporary file while data is received
    String tempPath;             // empty until the upgrade starts
    MD5 digest;                  // over the bytes written
    String sessionKey;           // of the "UpgradeCode" request; opens the trailer
    String trailer;              // trailer bytes received so far (16 make it whole)

    UpgradeRec() = default;
    UpgradeRec(const UpgradeRec&) = delete;
    UpgradeRec& operator=(const UpgradeRec&) = delete;
    // A session that ends in the middle of a transfer gives the upgrade back and removes
    // its temporary file, so the next "UpgradeCode" can start.
    ~UpgradeRec();

    // Under upgrade_mutex: takes the process-wide upgrade for this session (1), or 0 when
    // another session holds it.
    int RequestUpgrade(const String& key);
    // Under upgrade_mutex: gives the upgrade back. Called on every end of an upgrade.
    void ClearanceUpgrade();
};

// Starts the upgrade (data null) or consumes one chunk of received bytes. 1 when nothing
// failed, else 0 with the reason in error. When rec.active is clear on return the transfer
// has ended: with a ready script in ZIBFlags.upgradeScript when error is empty.
int DoUpgrading(UpgradeRec& rec, const char* data, int length, String& error);

// The idle time-out ended a transfer whose trailer had begun to arrive: it is checked as it
// is, which ends the transfer (with "Wrong CRC").
int FinishUpgrading(UpgradeRec& rec, String& error);

// The upgrade script that renames newPath (complete and executable beside zibPath) over
// zibPath, starts the agent again with the arguments the script is given, and removes itself
// (scriptPath). Every path is quoted for the shell.
String UpgradeScriptText(const String& zibPath, const String& newPath, const String& scriptPath);

// Names of the upgrade's two files in the private temporary folder.
const char* const UPGRADE_FILE = "zib__.upd";
const char* const UPGRADE_SCRIPT = "zibupd__.sh";
// Appended to "zibpath": where the session puts the new executable for the script's rename.
const char* const UPGRADE_BESIDE_SUFFIX = ".new";

// Room for the upgrade script's path, its NUL included.
const int UPGRADE_SCRIPT_PATH_SIZE = 1024;
// Announced sizes of a new executable that are accepted.
const long long UPGRADE_MIN_SIZE = 101;
const long long UPGRADE_MAX_SIZE = 0x9FFFFF;

// "UpgradeCode" (upgrade.cpp): takes the upgrade and answers "200" when the session may send
// the new executable; "302" while another session upgrades, "501" for a size out of range.
void UpgradeRequest(TDispatchContext& ctx);

#endif
