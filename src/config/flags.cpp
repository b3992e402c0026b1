// The enable flags of the tests and actions: one row per flag, read by the settings load and
// save, the status lists, "SetSettings" and the dispatcher.
#include "config/globals.h"

const TFlagDef EnableFlags[] = {
    {&TZIBSettings::unc, "unc", "UNC", 1, 1},
    {&TZIBSettings::freeSpace, "freespace", "Drive Space", 1, 1},
    {&TZIBSettings::folderSize, "foldersize", "Folder Size", 1, 1},
    {&TZIBSettings::countFiles, "countfiles", "Count Files", 1, 1},
    {&TZIBSettings::fileExists, "fileexists", "File Availability", 1, 1},
    {&TZIBSettings::fileCRC, "filecrc", "File Integrity", 1, 1},
    {&TZIBSettings::compareFiles, "comparefiles", "File Compare", 1, 1},
    {&TZIBSettings::process, "process", "Process", 1, 1},
    {&TZIBSettings::cpuUsage, "cpuusage", "CPU Usage", 1, 1},
    {&TZIBSettings::script, "script", "Script", 1, 1},
    {&TZIBSettings::external, "external", "External", 1, 1},
    {&TZIBSettings::ping, "ping", "Ping", 1, 1},
    {&TZIBSettings::tcp, "tcp", "TCP", 1, 1},
    {&TZIBSettings::udp, "udp", "UDP", 1, 1},
    {&TZIBSettings::textLog, "textlog", "Text Log", 1, 1},
    // Reported by "GetInfo" but never changed remotely.
    {&TZIBSettings::shellScript, "shellscript", "Shell Script", 0, 1},
    {&TZIBSettings::executeAction, "executeaction", "Execute external command", 1, 0},
    {&TZIBSettings::tcpUdpAction, "tcpudpaction", "TCP/UDP send", 1, 0},
    {&TZIBSettings::syslogAction, "syslogaction", "Syslog", 1, 0},
    // Tests of other platforms: no key in the file, still switchable remotely.
    {&TZIBSettings::service, nullptr, "Service", 1, 0},
    {&TZIBSettings::ntEventLog, nullptr, "NT Event Log", 1, 0},
    {&TZIBSettings::perfCounter, nullptr, "Perf Counter", 1, 0},
    {&TZIBSettings::snmp, nullptr, "SNMP", 1, 1},
};
const int EnableFlagCount = static_cast<int>(sizeof(EnableFlags) / sizeof(EnableFlags[0]));

const TFlagDef* FindEnableFlag(int TZIBSettings::*field) {
    for (const TFlagDef& f : EnableFlags)
        if (f.field == field) return &f;
    return nullptr;
}
