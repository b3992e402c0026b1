// The process's life: what a restart hands on, the control signals, the private temporary
// folder and the end of the process.
#ifndef ZIB_CORE_LIFECYCLE_H
#define ZIB_CORE_LIFECYCLE_H

#include "util/qdstring.h"

//
// A restart replaces the image in the same process and hands on, in the environment, what
// the next image needs; each image takes these variables out of its environment first thing,
// so no child ever sees them.
extern const char* const RESTART_ENV;   // this image replaces an earlier one of the process
extern const char* const CHILDREN_ENV;  // pids of the children the earlier image left
extern const char* const
    UPGRADE_ENV;  // the upgrade script's outcome ("installed" or "failed: ...")
extern const char* const TMPFOLDER_ENV;  // the private temporary folder, kept across the restart
extern const char* const LISTEN_ENV;     // descriptors of the listening sockets left open

// Takes the variables above out of the environment and adopts the children named. First
// thing in main.
void TakeRestartState();
// 1 when this image replaced an earlier one in the same process.
int RestartedImage();
// The listening sockets the earlier image left open, when they are what host:port names
// (TcpListenAdopt): their count with out and addrLen set, once. 0 when none were handed on
// or they do not match, in which case they are closed and the caller listens anew.
int TakeHandedListenSockets(const char* host, int port, TListenSockets& out, unsigned& addrLen);
// Remembers the port "-p" gave (0: none), which a new image starts from.
void SetCommandLinePort(int port);
// Loads the settings file into a scratch record as a new image would (the settings in force
// stay as they are) and, unless an upgrade is replacing it, checks that "zibpath" can be
// started. 1, or 0 with the reasons on one line in error: a new image would not start.
int CheckNextImageSettings(String& error, int replacing = 0);
// A reload or restart refused for reason ("ReloadApp", "Reload on SIGHUP"): logged as a
// failure and written to standard error.
void SettingsRefused(const char* what, const String& reason);
// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread; called before any thread is made,
// so that every thread inherits the mask and only the listening loop takes them, at its tick
// (DeliverControlSignals). A restart keeps them blocked across execve.
void BlockControlSignals();
// SIGTERM and SIGINT end the agent as "QUIT" does; SIGHUP reloads the settings when detached.
void InstallControlSignals(int detached);
// Lets the control signals that are pending run their handlers, in the listening loop's thread.
void DeliverControlSignals();
// Makes the private temporary folder under "tmpdir", or takes over the earlier image's. 1,
// or 0 with the reason in error.
int MakeTempFolder(String& error);
// Logs what the upgrade script reported, once, in the image the script started.
void LogUpgradeOutcome();
// Ends the process from the listening loop: the private folder goes, output is flushed, and
// no static destructor runs under sessions that may still be running.
[[noreturn]] void EndProcess(int code);
// 1 when the executable at path takes the listening sockets a restart hands on (an older
// build would not: the sockets are then closed before it starts, as it expects).
int ImageTakesListenSockets(const char* path);
// Replaces the image by path (the agent, or with script set the upgrade script) in this
// process, with argv and the process's current environment plus what is handed on, socks
// among it (left open across execve). Returns only when execve failed, socks still open.
void ExecuteImageInPlace(const char* path, char** argv, int script, const TListenSockets& socks);

#endif
