// The syslog sender: one RFC 3164 datagram per message.
#include "net/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "net/iplib.h"
#include "util/platform.h"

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
    // The clamped text is 11 characters, as in "05 14:03:09", plus the NUL, so 16 bytes are
    // enough.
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
    // Facility 3 with severity 4 gives 3 * 8 + 4 = 28, written as "<28>".
    snprintf(pri, sizeof(pri), "<%lld>",
             static_cast<long long>(facility) * 8 + static_cast<long long>(severity));
    String out(pri);
    out += CDateTime(t);
    out += ' ';
    out += IP2String(localIp);
    out += ' ';
    // A null tag leaves the field empty, but the ": " after it is still written, so the message
    // keeps its separator.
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
    // The datagram is complete before the host is looked up, so its timestamp is the moment of the
    // call and does not include the time spent resolving.
    String datagram = SyslogDatagram(facility, severity, tag, message, t, GetMyIP());
    return SendReceiveUDPPacket(host, port, 0, datagram.Data(), nullptr, datagram.Length(), 0, err);
}

int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const char* message, String& err) {
    // A null message is sent as an empty one. The text ends at its first NUL here; callers with
    // NUL bytes in the message need the String overload.
    return SendToSysLog(host, port, facility, severity, tag, String(message ? message : ""), err);
}

namespace {

// One socket for the process, made on first use; sendto names the logger every time, so a
// logger that restarts is found again.
int LocalLogSocket(int& err) {
    static int madeErr = 0;  // why the socket could not be made; written once, with fd
    static const int fd = [] {
        int s = PlatformSocket(AF_UNIX, SOCK_DGRAM, 0);
        if (s < 0) madeErr = errno;
        if (s >= 0) {
            const int flags = fcntl(s, F_GETFL);
            if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
                madeErr = errno;
                close(s);
                s = -1;
            }
        }
        return s;
    }();
    if (fd < 0) err = madeErr != 0 ? madeErr : EBADF;
    return fd;
}

}  // namespace

int SendToLocalSyslog(const char* socketPath, int facility, int severity, const char* tag,
                      const char* message, int& err) {
    err = 0;
    if (socketPath == nullptr || socketPath[0] == '\0') socketPath = PlatformSyslogSocket();
    sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    if (strlen(socketPath) >= sizeof to.sun_path) {
        err = ENAMETOOLONG;
        return 0;
    }
    memcpy(to.sun_path, socketPath, strlen(socketPath) + 1);
    const int fd = LocalLogSocket(err);
    if (fd < 0) return 0;
    tm t;
    LocalNow(t);
    String stamp = CDateTime(t);
    stamp.SetZero();
    char datagram[2048];
    const int n =
        snprintf(datagram, sizeof datagram, "<%d>%s %s[%ld]: %s", facility * 8 + (severity & 7),
                 stamp.Data(), tag ? tag : "", static_cast<long>(getpid()), message ? message : "");
    if (n <= 0) {
        err = EINVAL;
        return 0;
    }
    const size_t length =
        static_cast<size_t>(n) < sizeof datagram ? static_cast<size_t>(n) : sizeof datagram - 1;
    ssize_t sent;
    do {
        sent = PlatformSendTo(fd, datagram, length, 0, reinterpret_cast<const sockaddr*>(&to),
                              static_cast<socklen_t>(sizeof to));
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(length)) return 1;
    err = sent < 0 ? errno : EMSGSIZE;
    return 0;
}

int SyslogFacilityCode(const char* name) {
    static const struct {
        const char* name;
        int code;
    } kNames[] = {
        {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
        {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
        {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
        {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
    };
    if (name == nullptr || name[0] == '\0') return -1;
    // Names are compared without regard to case and come before numbers. Codes 12 to 15 have no
    // name here and can be given only as digits.
    for (const auto& n : kNames)
        if (strcasecmp(name, n.name) == 0) return n.code;
    int code = 0;
    for (const char* p = name; *p; p++) {
        // The offset test refuses a fourth character, so code never exceeds 999 and cannot
        // overflow. "17" becomes 1 * 10 + 7 = 17, "007" gives 7, and "24" passes the loop but
        // fails the range check below.
        if (*p < '0' || *p > '9' || p - name > 2) return -1;
        code = code * 10 + (*p - '0');
    }
    return code <= 23 ? code : -1;
}
