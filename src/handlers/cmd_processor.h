// Request handlers: one function per command of the dispatcher's table.
//
// Every handler has the same form: it reads its parameters by position from params (the
// request lines after the command line), checks its own enable setting first, and leaves
// the complete answer in reply, starting with a result code line. A handler never fails
// outside its reply. Handlers run on session threads, several at a time; they read the
// settings through the config module's snapshot and keep their own data on the stack.
//
// The permissions of the management commands ("GetSettings", "SetSettings") are checked by
// the dispatcher before the handler runs; "GetInfo" needs none.
#ifndef ZIB_HANDLERS_CMD_PROCESSOR_H
#define ZIB_HANDLERS_CMD_PROCESSOR_H

class PXRequest;
class ZIBReply;

// ---- status and settings (status_settings.cpp) ----

// "GetInfo": identity, connection counters, test and action lists with their enable marks,
// port, time-out, comment and the running system.
void GetAgentStatus(const PXRequest& params, ZIBReply& reply);
// "GetSettings": the "GetInfo" reply followed by the logging, password, filter and
// management settings.
void GetAgentSettings(const PXRequest& params, ZIBReply& reply);
// "SetSettings": applies every "Name=value" line it knows and saves the settings file as one
// step; "200" when the file was rewritten, else "300" and the save's error text. The new
// values are in force even when the save fails.
void SetAgentSettings(const PXRequest& params, ZIBReply& reply);

// ---- requests this platform or agent does not support (unsupported.cpp) ----
// Each always replies "500" and a fixed text, whatever its parameters and settings.

void ProcessTest_DiskSpace(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Service(const PXRequest& params, ZIBReply& reply);
void ProcessTest_NTLog(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Perf(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Script(const PXRequest& params, ZIBReply& reply);
void ProcessTest_SNMP(const PXRequest& params, ZIBReply& reply);
void ProcessTest_Ping(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_ServicesList(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_EventLogFiles(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_EventLogSources(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_GetDriveList(const PXRequest& params, ZIBReply& reply);

// ---- file and folder tests ----
void ProcessTest_UNC(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FolderSize(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FileExists(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FileCRC(const PXRequest& params, ZIBReply& reply);
void ProcessTest_CountFiles(const PXRequest& params, ZIBReply& reply);
void ProcessTest_FileCompare(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_GetFileList(const PXRequest& params, ZIBReply& reply);

// ---- script and process tests ----
void ProcessTest_Process(const PXRequest& params, ZIBReply& reply);
void ProcessTest_CPU(const PXRequest& params, ZIBReply& reply);
void ProcessTest_External(const PXRequest& params, ZIBReply& reply);
void ProcessTest_ShellScript(const PXRequest& params, ZIBReply& reply);
void ProcessAct_ExternalCmd(const PXRequest& params, ZIBReply& reply);
void ProcessInfo_ProcessesList(const PXRequest& params, ZIBReply& reply);

// ---- network tests and actions ----
void ProcessTest_TCP(const PXRequest& params, ZIBReply& reply);
void ProcessTest_UDP(const PXRequest& params, ZIBReply& reply);
void ProcessAct_TCPSend(const PXRequest& params, ZIBReply& reply);
void ProcessAct_Syslog(const PXRequest& params, ZIBReply& reply);

// ---- text log tests ----
void ProcessTest_TextLog(const PXRequest& params, ZIBReply& reply);
void ProcessTest_TextLog2(const PXRequest& params, ZIBReply& reply);

#endif
