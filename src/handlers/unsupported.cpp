// Requests that exist for other platforms, or that this agent does not carry out. They ignore
// their parameters and enable settings: the answer is always "500" and a fixed text, with no
// line end after the text.
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"

namespace {

const char* const NOT_APPLICABLE = "Not applicable for UNIX/Linux";
const char* const NOT_IMPLEMENTED = "not implemented yet";

void Unsupported(ZIBReply& reply, const char* why) { reply.Fail(ZIB_RESULT_UNSUPPORTED, why); }

}  // namespace

void ProcessInfo_EventLogSources(const PXRequest&, ZIBReply& reply) {
    Unsupported(reply, NOT_APPLICABLE);
}
void ProcessInfo_EventLogFiles(const PXRequest&, ZIBReply& reply) {
    Unsupported(reply, NOT_APPLICABLE);
}
void ProcessInfo_ServicesList(const PXRequest&, ZIBReply& reply) {
    Unsupported(reply, NOT_APPLICABLE);
}
void ProcessTest_Perf(const PXRequest&, ZIBReply& reply) { Unsupported(reply, NOT_APPLICABLE); }
void ProcessTest_NTLog(const PXRequest&, ZIBReply& reply) { Unsupported(reply, NOT_APPLICABLE); }
void ProcessTest_Service(const PXRequest&, ZIBReply& reply) { Unsupported(reply, NOT_APPLICABLE); }
void ProcessTest_DiskSpace(const PXRequest&, ZIBReply& reply) {
    Unsupported(reply, NOT_APPLICABLE);
}
void ProcessInfo_GetDriveList(const PXRequest&, ZIBReply& reply) {
    Unsupported(reply, NOT_IMPLEMENTED);
}
void ProcessTest_SNMP(const PXRequest&, ZIBReply& reply) { Unsupported(reply, NOT_IMPLEMENTED); }
void ProcessTest_Script(const PXRequest&, ZIBReply& reply) { Unsupported(reply, NOT_IMPLEMENTED); }
void ProcessTest_Ping(const PXRequest&, ZIBReply& reply) { Unsupported(reply, NOT_IMPLEMENTED); }

namespace {

// Requests of other platforms, and tests this agent does not carry out.
const TCommandRow kRows[] = {
    FREE_ROW("TEST-DiskSpace", ProcessTest_DiskSpace),
    FREE_ROW("TEST-Service", ProcessTest_Service),
    FREE_ROW("TEST-NTLog", ProcessTest_NTLog),
    FREE_ROW("TEST-PerfCounter", ProcessTest_Perf),
    FREE_ROW("TEST-Script", ProcessTest_Script),
    FREE_ROW("TEST-SNMP", ProcessTest_SNMP),
    FREE_ROW("TEST-Ping", ProcessTest_Ping),
    FREE_ROW("GetServicesList", ProcessInfo_ServicesList),
    FREE_ROW("GetEventLogFiles", ProcessInfo_EventLogFiles),
    FREE_ROW("GetEventLogSources", ProcessInfo_EventLogSources),
    FREE_ROW("GetDriveList", ProcessInfo_GetDriveList),
};

}  // namespace

const TCommandFamily UnsupportedRequests = CommandFamily(kRows);
