// Network tests and actions: the agent as a probe inside the monitored network.
//
// The two tests run one exchange and return what came back, encoded, with the time it took;
// they do not judge the answer. The two actions send and report whether sending worked; they
// read no answer. Every wait is bounded: by the request's own time-out or delay, and where a
// request has no time-out, by the session's.
#include <cstdint>

#include "config/globals.h"
#include "handlers/cmd_processor.h"
#include "net/iplib.h"
#include "net/syslog.h"
#include "protocol/zib_const.h"
#include "util/platform.h"

namespace {

// Largest answer a test returns; larger and negative sizes mean this (an empty size is 0:
// no answer awaited).
const int ANSWER_MAX = 8192;
// "TEST-TCP" with time-out 0 waits this long.
const int TCP_DEFAULT_TIMEOUT_MS = 120000;
// How long the send action waits for a peer that takes none of the data when the session
// time-out is off (as long as the session waits for its own client to take the reply).
const int SEND_WAIT_WITHOUT_TIMEOUT_MS = 60 * 1000;
const char* const SYSLOG_TAG = "QD ZIB";

// Elapsed times come from a clock that never jumps, so that a step of the time of day
// cannot make one negative or inflate it.
int ElapsedMs(int64_t startMs) {
    const int64_t ms = MonotonicMs() - startMs;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int AnswerSize(int requested) {
    return requested < 0 || requested > ANSWER_MAX ? ANSWER_MAX : requested;
}

// "200", the elapsed time and the answer (encoded); or "301", the error text and the code.
void ExchangeReply(ZIBReply& reply, int result, int elapsedMs, const char* answer, int answerSize,
                   const String& err) {
    if (result > 0) {
        String received;
        // With no answer awaited the result is a connect or send count, not a length.
        if (answerSize > 0) received.AddData(answer, result);
        reply.SetResult(ZIB_RESULT_OK);
        reply.AddIntParam(elapsedMs);
        reply.AddStringParam(received, 1);
        return;
    }
    reply.SetResult(ZIB_RESULT_CANNOT);
    reply.AddStringParam(err, 0);
    reply.AddIntParam(result);
}

}  // namespace

// Host, port, time-out in ms (0: 120000), data (decoded, may be empty), answer size.
void ProcessTest_TCP(const PXRequest& params, ZIBReply& reply) {
    String host = params.GetParam(1, 1);
    int port = 0, timeoutMs = 0, answerSize = 0;
    if (!ParamInt(params, 2, reply, port)) return;
    if (!ParamInt(params, 3, reply, timeoutMs)) return;
    String data = zibDecodeStrings(params.GetParam(4, 0));
    if (!ParamInt(params, 5, reply, answerSize)) return;
    if (timeoutMs == 0) timeoutMs = TCP_DEFAULT_TIMEOUT_MS;
    answerSize = AnswerSize(answerSize);

    char answer[ANSWER_MAX];
    String err;
    const int64_t start = MonotonicMs();
    const int result = SendReceiveTCPPacket(host.SetZero().Data(), port, timeoutMs, data.Data(),
                                            answer, data.Length(), answerSize, err);
    const int elapsed = ElapsedMs(start);
    ExchangeReply(reply, result, elapsed, answer, answerSize, err);
}

// Host, port, time-out in ms (whole seconds, at least 1), attempts, data (decoded, required),
// answer size. Every attempt sends the datagram again from a new socket.
void ProcessTest_UDP(const PXRequest& params, ZIBReply& reply) {
    String host = params.GetParam(1, 1);
    int port = 0, timeoutMs = 0, attempts = 0, answerSize = 0;
    if (!ParamInt(params, 2, reply, port)) return;
    if (!ParamInt(params, 3, reply, timeoutMs)) return;
    if (!ParamInt(params, 4, reply, attempts)) return;
    // A negative count would make no attempt and leave nothing to reply with.
    if (attempts <= 0) return WrongParameter(reply);
    String data = zibDecodeStrings(params.GetParam(5, 0));
    if (data.Length() == 0) return WrongParameter(reply);
    if (!ParamInt(params, 6, reply, answerSize)) return;
    int seconds = timeoutMs / 1000;
    if (seconds < 1) seconds = 1;
    answerSize = AnswerSize(answerSize);

    char answer[ANSWER_MAX];
    String err;
    int result = 0, elapsed = 0;
    host.SetZero();
    for (int i = 0; i < attempts; i++) {
        const int64_t start = MonotonicMs();
        result = SendReceiveUDPPacket(host.Data(), port, seconds, data.Data(), answer,
                                      data.Length(), answerSize, err);
        elapsed = ElapsedMs(start);
        if (result > 0) break;
    }
    ExchangeReply(reply, result, elapsed, answer, answerSize, err);
}

// Host (required), port, protocol ("0" TCP, anything else UDP), first data (decoded,
// required), delay in seconds, second data (decoded, may be empty).
void ProcessAct_TCPSend(const PXRequest& params, ZIBReply& reply) {
    String host;
    int port = 0, delay = 0;
    if (!ParamText(params, 1, reply, host, WRONG_PARAMETER)) return;
    if (!ParamInt(params, 2, reply, port)) return;
    const int protocol = params.GetParam(3, 1) == "0" ? 1 : 2;
    String first = zibDecodeStrings(params.GetParam(4, 0));
    if (first.Length() == 0) return WrongParameter(reply);
    if (!ParamInt(params, 5, reply, delay)) return;
    String second = zibDecodeStrings(params.GetParam(6, 0));

    // The request has no time-out of its own: a peer that takes none of the data for the
    // session's time-out is given up, as the session gives up a client that takes none of
    // its reply.
    PZIBSettings s = ZIBSettings.Get();
    const int sendWaitMs = s->timeout > 0 ? s->timeout : SEND_WAIT_WITHOUT_TIMEOUT_MS;

    TSyncSocket sock(protocol);
    // Only data that went out whole counts as sent.
    if (sock.Connect(host.SetZero().Data(), port, 0) != 1 ||
        sock.SendAllWithin(first.Data(), first.Length(), sendWaitMs) != first.Length()) {
        reply.Fail(ZIB_RESULT_CANNOT, sock.lastError);
        return;
    }
    if (second.Length() > 0) {
        if (delay > 0) PlatformSleepMs(static_cast<int64_t>(delay) * 1000);
        // What becomes of the second part is not reported: the first already went out.
        sock.SendAllWithin(second.Data(), second.Length(), sendWaitMs);
    }
    reply.SetResult(ZIB_RESULT_OK)->text += "Data has been sent";
}

// Syslog host (required), UDP port, facility (not range-checked), severity 0 to 7, message
// (decoded, sent unchanged).
void ProcessAct_Syslog(const PXRequest& params, ZIBReply& reply) {
    String host;
    int port = 0, facility = 0, severity = 0;
    if (!ParamText(params, 1, reply, host, WRONG_PARAMETER)) return;
    if (!ParamInt(params, 2, reply, port)) return;
    if (!ParamInt(params, 3, reply, facility)) return;
    if (!ParamInt(params, 4, reply, severity)) return;
    if (severity < slEmergency || severity > slDebug) return WrongParameter(reply);
    String message = zibDecodeStrings(params.GetParam(5, 0));

    String err;
    const int result =
        SendToSysLog(host.SetZero().Data(), port, facility, static_cast<TSyslogSeverity>(severity),
                     SYSLOG_TAG, message, err);
    if (result > 0)
        reply.SetResult(ZIB_RESULT_OK)->text +=
            String("Syslog: Data to ") + host + " has been sent";
    else reply.Fail(ZIB_RESULT_CANNOT, err);
}

namespace {

const TCommandRow kRows[] = {
    WAIT_ROW("TEST-TCP", ProcessTest_TCP, rkTest, tcp),
    WAIT_ROW("TEST-UDP", ProcessTest_UDP, rkTest, udp),
    ACT_ROW("ACT-TCPUDPsend", ProcessAct_TCPSend, tcpUdpAction),
    ACT_ROW("ACT-Syslog", ProcessAct_Syslog, syslogAction),
};

}  // namespace

const TCommandFamily NetworkRequests = CommandFamily(kRows);
