// The request dispatcher: the command table and the dispatcher's own commands.
#ifndef ZIB_CORE_DISPATCHER_H
#define ZIB_CORE_DISPATCHER_H

#include "core/zib.h"
#include "handlers/cmd_processor.h"

class PXRequest;
class ZIBReply;
struct UpgradeRec;

// Turns one opened request into one reply. Returns 1 when the command was recognised
// (whatever its result code), 0 for a missing end marker, an empty or an unknown command,
// and a replayed request that acts.
int ProcessPXRequest(PXRequest& request, ZIBReply& reply, TZIBFlags& flags, ThreadParams conn,
                     UpgradeRec& upgrade);

// What the dispatcher's own commands (and the upgrade request) work with.
struct TDispatchContext {
    PXRequest& request;       // the opened request, for its session key (its text is lent to
                              // params while the handler runs)
    const PXRequest& params;  // the parameter lines only
    ZIBReply& reply;
    TZIBFlags& flags;
    ThreadParams conn;
    UpgradeRec& upgrade;
};

// The command table: the rows of these families (handlers/cmd_processor.h), in lookup order.
extern const TCommandFamily* const CommandFamilies[];
extern const int CommandFamilyCount;

#endif
