// Sender of one message to a remote syslog receiver in the BSD syslog format (RFC 3164),
// as a single UDP datagram:
//     <PRI>Mmm dd hh:mm:ss HOSTNAME TAG: MSG
// PRI is facility * 8 + severity, the time is local, the day is padded with a blank,
// HOSTNAME is the dotted IPv4 address of the local host (0.0.0.0 when the local name does
// not resolve), and the message goes out unchanged: no length limit, no replaced bytes,
// no terminating NUL or line end.
//
// Safe to call from any number of threads: the time is converted with localtime_r and the
// local address is looked up anew for every message through the net module's serialised
// lookup. Nothing here logs.
#ifndef ZIB_NET_SYSLOG_H
#define ZIB_NET_SYSLOG_H

#include <time.h>

#include "util/qdstring.h"

// Severity codes of RFC 3164.
enum TSyslogSeverity {
    slEmergency = 0,
    slAlert = 1,
    slCritical = 2,
    slError = 3,
    slWarning = 4,
    slNotice = 5,
    slInformational = 6,
    slDebug = 7
};

// The TIMESTAMP field for the current local time: "Mar  5 14:03:09", "Mar 15 14:03:09".
String CDateTime();
// The same for a given broken-down time (fields outside their ranges are clamped).
String CDateTime(const tm& t);

// The whole datagram for a given time and local address (network order). The facility is
// not range-checked; PRI is the exact decimal value of facility * 8 + severity.
String SyslogDatagram(int facility, int severity, const char* tag, const String& message,
                      const tm& t, unsigned localIp);

// Builds the datagram for the current time and the local host's address and sends it to
// host:port, awaiting no answer. Returns the number of bytes sent (above 0), or the
// negative code of the net module with the text in err: -2 when host does not resolve
// (nothing is sent), -3 without a socket, -4 when the datagram cannot be sent (also when
// it is larger than the system accepts). err is emptied first.
int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const char* message, String& err);
// The same with every byte of message, NUL bytes included.
int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const String& message, String& err);

// Sends one message to the local system logger listening on the datagram socket socketPath
// (empty: the system's own, PlatformSyslogSocket), in the form the C library's syslog()
// sends: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG". The socket never blocks: a logger that does
// not keep up loses the message rather than holding up the caller. 1 when sent, else 0 with
// the system's error number in err (ENAMETOOLONG for a path no socket address holds).
int SendToLocalSyslog(const char* socketPath, int facility, int severity, const char* tag,
                      const char* message, int& err);

// The facility code of a name of syslog.conf ("daemon", "local3", ...) or of a number 0 to
// 23; -1 for anything else.
int SyslogFacilityCode(const char* name);

#endif
