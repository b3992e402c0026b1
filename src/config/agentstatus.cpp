#include "config/agentstatus.h"

TAgentStatus AgentStatus = {
    "QD Sentrovel", "NetBSD", "1.29", "Sentrovel for Pexlor, https://sentrovel.example/", 0, 0, {0}, {0}, {0},
};
