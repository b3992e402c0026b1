/*
 * Defines the single process-wide status record, counters starting at zero.
 */
#include "config/agentstatus.h"

#include "version.h"

// Values are positional and must follow the struct's field order.
TAgentStatus AgentStatus = {
    "QD Sentrovel",
    "NetBSD",
    ZIB_VERSION,
    "Sentrovel for Pexlor, https://sentrovel.example/",
    0,
    0,
    {0},
    {0},
    {0},
};
