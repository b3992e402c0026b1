// A plugin run on the agent's host ("--run"): the command line is wrapped in a small shell
// script sent as "TEST-ShellScript"; the script reports the command's exit status and first
// output line, which become this plugin's own, as check_nrpe passes them on.
#ifndef ZIB_TOOLS_REMOTE_RUN_H
#define ZIB_TOOLS_REMOTE_RUN_H

#include "util/qdstring.h"

// The "TEST-ShellScript" request text that runs commandLine with /bin/sh on the agent's host,
// killed after limitSeconds (at least 1).
String RemoteRunRequest(const String& commandLine, int limitSeconds);

// The status line and exit code for the agent's reply: the command's first line and its exit
// status 0-3 unchanged; any other status, no output line, a refusal or a failed run UNKNOWN.
int RemoteRunStatus(const String& reply, String& line);

#endif
