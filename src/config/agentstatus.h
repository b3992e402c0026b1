// The agent's status record: identity texts and connection counters, reported by "GetInfo".
// Sessions and the listening loop change the counters from many threads at once, so they are
// lock-free atomics; a reader gets each counter whole (the three need not be one snapshot).
#ifndef ZIB_CONFIG_AGENTSTATUS_H
#define ZIB_CONFIG_AGENTSTATUS_H

#include <atomic>
#include <cstdint>

struct TAgentStatus {
    const char* AgentName;
    const char* AgentPlatform;
    const char* AgentVersion;
    const char* AgentDeveloper;
    int Service;                             // never set by this agent
    int Active;                              // never set by this agent
    std::atomic<int32_t> ActiveConnections;  // sessions running now
    std::atomic<int32_t> OpenedConnections;  // sessions started since this image started
    std::atomic<int32_t> FailedConnections;  // connections refused by the address filter
};

extern TAgentStatus AgentStatus;

#endif
