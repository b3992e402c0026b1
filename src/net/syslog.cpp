// The syslog sender: one RFC 3164 datagram per message.
#include "net/syslog.h"

#include <stdio.h>

#include "net/iplib.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

void LocalNow(tm& t) {
    time_t now = time(nullptr);
    if (!localtime_r(&now, &t)) {
        // Only a clock far outside the representable years gets here; the epoch keeps the
        // field well-formed.
        time_t epoch = 0;
        gmtime_r(&epoch, &t);
    }
}

}  // namespace

String CDateTime(const tm& t) {
    // Clamped so that a broken-down time from anywhere cannot index past the table or
    // widen the fixed-width fields.
    const int month = Clamp(t.tm_mon, 0, 11);
    char text[16];
    snprintf(text, sizeof(text), "%2.2d %2.2d:%2.2d:%2.2d", Clamp(t.tm_mday, 1, 31),
             Clamp(t.tm_hour, 0, 23), Clamp(t.tm_min, 0, 59), Clamp(t.tm_sec, 0, 60));
    // RFC 3164 pads a one-digit day with a blank, not a zero.
    if (text[0] == '0') text[0] = ' ';
    String out(kMonths[month]);
    out += ' ';
    out += text;
    return out;
}

String CDateTime() {
    tm t;
    LocalNow(t);
    return CDateTime(t);
}

String SyslogDatagram(int facility, int severity, const char* tag, const String& message,
                      const tm& t, unsigned localIp) {
    // Computed wide: the facility comes from outside unchecked, and int arithmetic on it
    // could overflow.
    char pri[32];
    snprintf(pri, sizeof(pri), "<%lld>",
             static_cast<long long>(facility) * 8 + static_cast<long long>(severity));
    String out(pri);
    out += CDateTime(t);
    out += ' ';
    out += IP2String(localIp);
    out += ' ';
    if (tag) out += tag;
    out += ": ";
    out += message;
    return out;
}

int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const String& message, String& err) {
    err = "";
    tm t;
    LocalNow(t);
    String datagram = SyslogDatagram(facility, severity, tag, message, t, GetMyIP());
    return SendReceiveUDPPacket(host, port, 0, datagram.Data(), nullptr, datagram.Length(), 0,
                                err);
}

int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const char* message, String& err) {
    return SendToSysLog(host, port, facility, severity, tag, String(message ? message : ""), err);
}
