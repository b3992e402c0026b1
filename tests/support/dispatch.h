// One request through the agent's dispatcher, as a session runs it once the packet is
// opened: from 127.0.0.1, with the settings in force. For tests of the command table and
// its rules without a socket.
#ifndef ZIB_TESTS_SUPPORT_DISPATCH_H
#define ZIB_TESTS_SUPPORT_DISPATCH_H

#include <arpa/inet.h>

#include <string>

#include "core/dispatcher.h"
#include "core/upgrade.h"
#include "core/zib.h"
#include "protocol/zib_const.h"

namespace support {

// text is the whole request ("Command\n<lines>\r"); the reply text comes back unsealed.
inline std::string Dispatch(const std::string& text, const std::string& sessionKey = "") {
    PXRequest request;
    request.text = String(text.c_str());
    if (!sessionKey.empty()) request.sessionKey = String(sessionKey.c_str());
    ZIBReply reply;
    TZIBFlags flags;
    UpgradeRec upgrade;
    ThreadParams conn{-1, {}};
    conn.peer = IPAddrV4(inet_addr("127.0.0.1"));
    ProcessPXRequest(request, reply, flags, conn, upgrade);
    return std::string(reply.text.Data(), static_cast<size_t>(reply.text.Length()));
}

}  // namespace support

#endif
