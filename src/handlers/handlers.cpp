// What all handler families share.
#include "handlers/cmd_processor.h"
#include "protocol/zib_const.h"

void Refused(ZIBReply& reply, TRequestKind kind) {
    reply.Fail(ZIB_RESULT_REFUSED,
               kind == rkAction ? "operation is not allowed" : "test is not allowed");
}
