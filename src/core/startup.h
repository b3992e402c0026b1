// Start-up: the command line, detaching, and the whole run of the process.
#ifndef ZIB_CORE_STARTUP_H
#define ZIB_CORE_STARTUP_H

// What the command line sets. port is 0 when "-p" was not given.
struct TCommandLine {
    int interactive = 0;
    int verbose = 0;
    int verboseDebug = 0;
    int port = 0;
    int check = 0;  // "-t": load the settings file, print what it gives and exit
    const char* configFile = nullptr;
};

// Parses the strictly positional command line: [-d|-i|-t] [-v] [-vd] [-p <port>] <cfg_file>.
// Returns 1, or 0 with the text for showhelp in *message.
int ParseCommandLine(int argc, char** argv, TCommandLine& out, const char** message);

// Prints msg and the usage text, then exits with code 1.
[[noreturn]] void showhelp(const char* msg);

// Detaches into the background: 0 in the child, -1 when the process cannot be split. The
// parent waits until the child is ready (DaemonReady: listening, pid file written), then
// prints "Daemon started" and exits with code 0; when the child ends first, the parent exits
// with the child's code (its messages went to the same console).
int daemon_init();
// In a detached child: tells the waiting parent that start-up is complete and lets go of the
// console. Does nothing in any other process.
void DaemonReady();

// SIGHUP handler of a detached agent: asks the listening loop to reload the settings.
void reloadcfg(int sig);

// The whole start-up and serving; returns the process exit code.
int ZibMain(int argc, char** argv, char** envp);

#endif
