// One client session: reading the request, answering it and closing.
#ifndef ZIB_CORE_SESSION_H
#define ZIB_CORE_SESSION_H

#include "core/zib.h"

// Serves one session on the connection given, and closes it.
void ClientExecute(const ThreadParams& start);

#endif
