// What earlier processes of the agent left behind when they were killed, and the log lines
// of the agent's folder of temporary files.
#ifndef ZIB_CORE_LEFTOVERS_H
#define ZIB_CORE_LEFTOVERS_H

#include "util/qdstring.h"

// Removes, under tmpDir, the private folders of this user whose name carries the id of a
// process that is gone, or of this process (an earlier image of it made them), with their
// files; keep (the folder this image took over) stays. Beside zibPath, the copies of an
// upgrade ("<zibPath>.new<pid>") of such a process. Nothing whose name, type or owner does
// not prove it the agent's own is touched. Returns how many entries went.
int RemoveLeftovers(const String& tmpDir, const String& zibPath, const String& keep);

// A line about the private folder in the logs (the notice of AgentTempFolder).
void LogTempFolderNotice(const char* text, int failure);

#endif
