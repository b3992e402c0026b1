// zib-query --local: the request is answered on this host by the agent's handlers, run by the
// zib-local helper, which reads the settings file and links the agent's modules so that the
// client does not have to.
#ifndef ZIB_TOOLS_LOCAL_H
#define ZIB_TOOLS_LOCAL_H

#include <vector>

#include "util/qdstring.h"

// The helper: beside this client (a build tree), else where it installs from the client's own
// folder (any prefix), else where the build meant to install it.
String LocalHelperPath(const char* argv0);

// Runs the helper on settingsFile with the command and params; 1 with its reply text in reply,
// or 0 with error set (the helper's own messages go to the standard error, or nowhere when
// quiet: a plugin prints its status line and nothing else).
int RunLocal(const char* argv0, const char* settingsFile, const char* command,
             const std::vector<String>& params, String& reply, String& error, int quiet = 0);

#endif
