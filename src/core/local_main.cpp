// zib-local: runs one request in process, through the agent's own dispatcher and handlers,
// under a settings file, and writes the reply text (end marker included) to standard output.
// zib-query --local starts it, so that the client itself links none of the agent's settings or
// logging, and a test is tried exactly as the agent would answer it, before a server asks.
//
//   zib-local SETTINGS COMMAND [PARAM ...]
//
// Exit status: 0 a reply was written, 1 usage error or the settings did not load.
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>

#include "config/globals.h"
#include "core/dispatcher.h"
#include "core/upgrade.h"
#include "core/zib.h"
#include "protocol/client.h"
#include "protocol/zib_const.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: zib-local SETTINGS COMMAND [PARAM ...]\n", stderr);
        return 1;
    }
    if (strcmp(argv[2], "UpgradeCode") == 0) {
        // An upgrade is a transfer over a connection, not a request that can be tried here.
        fputs("zib-local: UpgradeCode cannot be run locally\n", stderr);
        return 1;
    }
    String error;
    ZIBSettings.Change(
        [&](TZIBSettings& s) {
            strncpy(s.configFile, argv[1], CONFIG_PATH_SIZE - 1);
            s.configFile[CONFIG_PATH_SIZE - 1] = '\0';
        },
        0, error);
    error = "";
    if (!ZIBSettings.LoadOptions(error)) {
        fprintf(stderr, "zib-local: %s: %s\n", argv[1], error.SetZero().Data());
        return 1;
    }
    // A trial is not an event of the agent: its logs and its record of served requests stay
    // as they are.
    ZIBSettings.Change(
        [](TZIBSettings& s) {
            s.replayFile = "";
            s.logSuccess = 0;
            s.logFails = 0;
            s.verbose = 0;
            s.interactive = 0;
        },
        0, error);

    std::vector<String> params;
    for (int i = 3; i < argc; i++) params.push_back(String(argv[i]));
    PXRequest request;
    request.text = zqBuildRequestText(argv[2], params.data(), (int)params.size());
    // Each trial is a request of its own, as a server's would be.
    request.sessionKey = zqNewSessionKey();
    ZIBReply reply;
    ThreadParams where;
    where.sock = -1;
    // The rights of a request from this host: management follows "manageaddr" as for a
    // local server.
    inet_pton(AF_INET, "127.0.0.1", &where.peer);
    UpgradeRec upgrade;
    ProcessPXRequest(request, reply, ZIBFlags, where, upgrade);
    reply.CommandSeparatorCheck();
    reply.text.AddChar('\r');
    size_t n = (size_t)reply.text.Length();
    if (fwrite(reply.text.Data(), 1, n, stdout) != n || fflush(stdout) != 0) return 1;
    return 0;
}
