// zib-query --upgrade: sends a new executable to an agent, with progress on a terminal.
#ifndef ZIB_TOOLS_UPLOAD_H
#define ZIB_TOOLS_UPLOAD_H

#include "util/qdstring.h"

// Reads path, checks the size the agent accepts, sends it and prints the final result.
// Returns the process exit status: 0 only for the final "200"; 1 another result; 2 a file
// that cannot be read or whose size is refused before connecting; 3 no reply.
int UploadExecutable(const char* host, int port, const String& password, int timeoutMs,
                     const char* path);

#endif
