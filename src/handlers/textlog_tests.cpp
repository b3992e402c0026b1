// "TEST-TextLog" and "TEST-TextLog2": new lines of a growing log that match a search string
// or an expression, with the scan state carried by the server.
//
// Each check scans once; with stop-at-first-match it scans a second time from where the
// first stopped, to tell the server whether another match is waiting. The search text is
// compiled once for both scans.
#include "handlers/cmd_processor.h"
#include "handlers/textlog_scan.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"

namespace {

// The log named by param 1, whose last component may be a pattern; "301" when nothing fits.
int ResolveLog(const PXRequest& params, ZIBReply& reply, String& path) {
    path = GetFirstMatchedFile(params.GetParam(1, 1));
    if (path.Length() > 0) return 1;
    reply.Fail(ZIB_RESULT_CANNOT, "File does not exist");
    return 0;
}

int ReadState(const PXRequest& params, int first, ZIBReply& reply, TScanState& state) {
    return ParamInt64(params, first, reply, state.position) &&
           ParamInt64(params, first + 1, reply, state.lastSize) &&
           ParamInt64(params, first + 2, reply, state.lastTime);
}

void AddState(ZIBReply& reply, const TScanState& state, int withKind) {
    reply.AddIntParam(state.position);
    reply.AddIntParam(state.lastSize);
    reply.AddIntParam(state.lastTime);
    reply.AddIntParam(state.fileSize);
    if (withKind) reply.AddBoolParam(state.filterKind);
}

// Scans, and fills the reply as both commands answer.
void CheckAndReply(const char* path, TScanState& state, TScanFilters& filters, int scanAll,
                   int withKind, ZIBReply& reply) {
    String line, error;
    double value = ScanTextLog(path, state, filters, scanAll, line, error);
    if (value == -1) {
        reply.Fail(ZIB_RESULT_CANNOT, error);
        return;
    }
    reply.SetResult(ZIB_RESULT_OK);
    reply.AddIntParam(value);
    reply.AddStringParam(line.Copy(1, TEXTLOG_SHOWN_BYTES), 1);
    if (scanAll) {
        reply.AddBoolParam(0);
        AddState(reply, state, withKind);
        return;
    }
    // A second scan from where the first stopped tells whether another match waits; if so
    // the server resumes right after the reported line, else from where this scan ended.
    TScanState next = state;
    String nextLine, nextError;
    double more = ScanTextLog(path, next, filters, 0, nextLine, nextError);
    reply.AddBoolParam(more > 0);
    // The filter kind describes the reported line, whichever scan's positions follow.
    next.filterKind = state.filterKind;
    AddState(reply, more > 0 ? state : next, withKind);
}

}  // namespace

void DecodeFilter(const PXRequest& params, TTextLogFilter& filter, int first) {
    filter.Text = zibDecodeStrings(params.GetParam(first, 1));
    filter.IsExpression = zibDecodeBool(params.GetParam(first + 1, 1));
    filter.CaseSensitive = zibDecodeBool(params.GetParam(first + 2, 1));
    filter.WholeWord = zibDecodeBool(params.GetParam(first + 3, 1));
}

void ProcessTest_TextLog(const PXRequest& params, ZIBReply& reply) {
    String path;
    TScanState state;
    if (!ResolveLog(params, reply, path)) return;
    if (!ReadState(params, 3, reply, state)) return;
    TTextLogFilter filter;
    filter.Text = zibDecodeStrings(params.GetParam(2, 1));
    filter.IsExpression = zibDecodeBool(params.GetParam(6, 1));
    int scanAll = zibDecodeBool(params.GetParam(7, 1));
    filter.CaseSensitive = zibDecodeBool(params.GetParam(8, 1));
    filter.WholeWord = zibDecodeBool(params.GetParam(9, 1));

    TScanFilters filters(filter, nullptr);
    path.SetZero();
    CheckAndReply(path.Data(), state, filters, scanAll, 0, reply);
}

void ProcessTest_TextLog2(const PXRequest& params, ZIBReply& reply) {
    String path;
    TScanState state;
    if (!ResolveLog(params, reply, path)) return;
    if (!ReadState(params, 2, reply, state)) return;
    int scanAll = zibDecodeBool(params.GetParam(5, 1));
    TTextLogFilter first, second;
    DecodeFilter(params, first, 6);
    int useSecond = zibDecodeBool(params.GetParam(10, 1));
    if (useSecond) DecodeFilter(params, second, 11);

    TScanFilters filters(first, useSecond ? &second : nullptr);
    path.SetZero();
    CheckAndReply(path.Data(), state, filters, scanAll, 1, reply);
}

namespace {

const TCommandRow kRows[] = {
    TEST_ROW("TEST-TextLog", ProcessTest_TextLog, textLog),
    TEST_ROW("TEST-TextLog2", ProcessTest_TextLog2, textLog),
};

}  // namespace

const TCommandFamily TextLogRequests = CommandFamily(kRows);
