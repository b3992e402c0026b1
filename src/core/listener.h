// The listening loop: its sockets, the pid file, the fault handling and the loop itself.
#ifndef ZIB_CORE_LISTENER_H
#define ZIB_CORE_LISTENER_H

#include <csignal>
#include <cstdio>

#include "net/iplib.h"
#include "util/qdstring.h"

// Seconds after start during which a segmentation fault ends the process instead of
// restarting it (a fault that early is most likely a start-up fault that would repeat).
const int SEGV_RESTART_GRACE = 180;

// Opens the listening sockets on the "host" and "port" settings (TcpListen), with up to three
// attempts a second apart. Returns their number, or 0 with the reason in error. addrLen
// receives the size of the peer address record.
int Listen(TListenSockets& socks, unsigned& addrLen, String& error);

// The start-up socket test: 1 when a listening socket could be opened (and closed again);
// 0 when the process must end with code 4.
int SocketTest();

// Installs the SIGSEGV and SIGPIPE handling, opens the listening socket, creates the pid
// file and runs the listening loop. Returns only with code 4 (or exits the process).
int ServingStage(char** argv, char** envp);

// Creates and locks the pid file named by the "pidfile" setting; null on failure.
FILE* createpidfile();
// Closes f (if not null) and deletes the pid file.
void closepidfile(FILE* f);

// SIGSEGV handler (SA_SIGINFO form): records the fault for the listening loop. A fault the
// hardware raised in a session thread parks that thread, since it cannot go on; one in the
// listening loop's own thread ends the process under the default action.
void reloadapp(int sig, siginfo_t* info, void* context);

#endif
