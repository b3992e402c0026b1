// The console side of the event log (showmessage and writelog are declared in globals.h).
#ifndef ZIB_CONFIG_LOG_H
#define ZIB_CONFIG_LOG_H

// Writes every console line that still waits for the console's writer thread, before the
// caller goes on: for whoever is about to end the process, replace its image or give the
// console to somebody else.
void FlushConsole();

#endif
