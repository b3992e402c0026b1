// The syslog datagram byte for byte at fixed times, and its sending to a UDP port on
// 127.0.0.1 read back by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include <string>

#include "net/iplib.h"
#include "net/syslog.h"
#include "support/peers.h"
#include "support/strings.h"

namespace {

unsigned Addr(const char* dotted) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

tm At(int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = 126;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(SyslogDatagram, ByteForByte) {
    const std::string binary("a\r\nb%0A\x01\x80\xff", 10);
    struct Case {
        int facility, severity;
        const char* tag;
        std::string message;
        tm time;
        const char* ip;
        std::string expected;
    } cases[] = {
        {1, 6, "QD ZIB", "disk ok", At(3, 5, 14, 3, 9), "10.0.0.7",
         "<14>Mar  5 14:03:09 10.0.0.7 QD ZIB: disk ok"},
        {1, 6, "QD ZIB", "disk ok", At(3, 15, 14, 3, 9), "10.0.0.7",
         "<14>Mar 15 14:03:09 10.0.0.7 QD ZIB: disk ok"},
        {23, 7, "QD ZIB", "x", At(12, 31, 23, 59, 59), "192.168.100.200",
         "<191>Dec 31 23:59:59 192.168.100.200 QD ZIB: x"},
        {0, 0, "QD ZIB", "", At(1, 1, 0, 0, 0), "0.0.0.0", "<0>Jan  1 00:00:00 0.0.0.0 QD ZIB: "},
        // The message is sent as it is: line breaks, escapes, any byte value, any length.
        {4, 2, "QD ZIB", binary, At(7, 9, 1, 2, 3), "127.0.0.1",
         "<34>Jul  9 01:02:03 127.0.0.1 QD ZIB: " + binary},
        {3, 1, "t", std::string(3000, 'm'), At(10, 20, 9, 8, 7), "127.0.0.1",
         "<25>Oct 20 09:08:07 127.0.0.1 t: " + std::string(3000, 'm')},
        // The facility is not range-checked, and its PRI does not overflow.
        {INT_MAX, 7, "QD ZIB", "m", At(3, 5, 14, 3, 9), "10.0.0.7",
         "<17179869183>Mar  5 14:03:09 10.0.0.7 QD ZIB: m"},
        {-1, 0, "QD ZIB", "m", At(3, 5, 14, 3, 9), "10.0.0.7",
         "<-8>Mar  5 14:03:09 10.0.0.7 QD ZIB: m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 40));
        EXPECT_EQ(
            Str(SyslogDatagram(c.facility, c.severity, c.tag, S(c.message), c.time, Addr(c.ip))),
            c.expected);
    }
}

TEST(CDateTime, MonthsDaysAndOutOfRangeFields) {
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 1; m <= 12; m++)
        EXPECT_EQ(Str(CDateTime(At(m, 9, 8, 7, 6))), std::string(months[m - 1]) + "  9 08:07:06");
    for (int d = 1; d <= 31; d++) {
        char expected[32];
        snprintf(expected, sizeof(expected), "Feb %2d 12:00:00", d);
        EXPECT_EQ(Str(CDateTime(At(2, d, 12, 0, 0))), expected);
    }
    // A leap second is shown as it is.
    EXPECT_EQ(Str(CDateTime(At(6, 30, 23, 59, 60))), "Jun 30 23:59:60");
    // Fields outside their ranges never widen the field or read past the month table.
    EXPECT_EQ(Str(CDateTime(At(13, 99, -1, 1000, -5))), "Dec 31 00:59:00");
    EXPECT_EQ(Str(CDateTime(At(-40, 0, 0, 0, 0))), "Jan  1 00:00:00");
}

TEST(CDateTime, IsTheCurrentLocalTime) {
    time_t before = time(nullptr);
    String now = CDateTime();
    time_t after = time(nullptr);
    tm a, b;
    ASSERT_TRUE(localtime_r(&before, &a));
    ASSERT_TRUE(localtime_r(&after, &b));
    const std::string got = Str(now);
    EXPECT_TRUE(got == Str(CDateTime(a)) || got == Str(CDateTime(b))) << got;
}

TEST(SendToSysLog, SendsOneDatagramToTheReceiver) {
    peers::HeldPort receiver(SOCK_DGRAM);
    ASSERT_GT(receiver.port(), 0);
    const std::string message("disk ok\r\nline two", 17);
    String err("stale");
    time_t before = time(nullptr);
    const int sent =
        SendToSysLog("127.0.0.1", receiver.port(), 1, slInformational, "QD ZIB", S(message), err);
    time_t after = time(nullptr);
    EXPECT_EQ(Str(err), "");
    const std::string got = peers::RecvSome(receiver.fd());
    EXPECT_EQ(sent, static_cast<int>(got.size()));

    // The datagram is the one built for the local address at the time of sending.
    tm a, b;
    ASSERT_TRUE(localtime_r(&before, &a));
    ASSERT_TRUE(localtime_r(&after, &b));
    const unsigned me = GetMyIP();
    EXPECT_TRUE(got == Str(SyslogDatagram(1, 6, "QD ZIB", S(message), a, me)) ||
                got == Str(SyslogDatagram(1, 6, "QD ZIB", S(message), b, me)))
        << got;
    EXPECT_EQ(got.substr(0, 4), "<14>");
    EXPECT_EQ(got.substr(got.size() - message.size() - 8), "QD ZIB: " + message);

    // The NUL-terminated form.
    const int shortSent =
        SendToSysLog("127.0.0.1", receiver.port(), 23, slDebug, "QD ZIB", "short", err);
    EXPECT_EQ(Str(err), "");
    const std::string shortGot = peers::RecvSome(receiver.fd());
    EXPECT_EQ(shortSent, static_cast<int>(shortGot.size()));
    EXPECT_EQ(shortGot.substr(0, 5), "<191>");
    EXPECT_EQ(shortGot.substr(shortGot.size() - 13), "QD ZIB: short");
}

TEST(SendToSysLog, Failures) {
    String err("stale");
    EXPECT_EQ(SendToSysLog("no-such-host.invalid", 514, 1, slError, "QD ZIB", "m", err), -2);
    EXPECT_EQ(Str(err), "Cannot resolve server name to IP address");

    // More than one datagram can carry: the send fails, with the system's text.
    peers::HeldPort receiver(SOCK_DGRAM);
    err = "";
    EXPECT_EQ(SendToSysLog("127.0.0.1", receiver.port(), 1, slError, "QD ZIB",
                           S(std::string(70000, 'x')), err),
              -4);
    EXPECT_EQ(Str(err), std::string(strerror(EMSGSIZE)));
    EXPECT_FALSE(peers::Readable(receiver.fd(), 50));
}

}  // namespace
