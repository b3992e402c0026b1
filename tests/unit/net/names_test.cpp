// Name resolution, address and error texts, and their use from many threads at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "support/strings.h"
#include "net/iplib.h"

namespace {

// Compares address, name and error text conversions with values from inet_pton, strerror or
// literals. Addr turns dotted text into the network-order number that the lookups return, so
// expected addresses can be written as text. The buffer tests pass sizes that are too small on
// purpose and check where the text is cut. The last test runs the same conversions from eight
// threads at once, then takes iplib_mutex itself to see that no call left it locked.
unsigned Addr(const char* dotted) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

TEST(GetHostIP, NumbersNamesAndFailures) {
    // "127.1" is the short numeric form whose last part fills the remaining three bytes, giving
    // 127.0.0.1. Failing rows expect the address to be overwritten with zero, not left at 12345.
    struct Case {
        const char* name;
        int result;
        const char* ip;
        const char* err;
    } cases[] = {
        {"10.1.2.3", 1, "10.1.2.3", ""},
        {"127.1", 1, "127.0.0.1", ""},
        {"localhost", 1, "127.0.0.1", ""},
        {"no-such-host.invalid", -2, "0.0.0.0", "Cannot resolve server name to IP address"},
        {"", -2, "0.0.0.0", "Cannot resolve server name to IP address"},
        {nullptr, -2, "0.0.0.0", "Cannot resolve server name to IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        unsigned ip = 12345;
        String err("stale");
        EXPECT_EQ(GetHostIP(c.name, &ip, err), c.result);
        EXPECT_EQ(ip, Addr(c.ip));
        EXPECT_EQ(Str(err), c.err);
    }
}

TEST(GetHostIP, SerialisedLookupKeepsItsResultInTheCallersBuffer) {
    hostent h;
    hostent* out = nullptr;
    int error = -1;
    char buf[256];
    ASSERT_EQ(iplib_gethostbyname_r("localhost", &h, buf, sizeof(buf), &out, &error), 0);
    ASSERT_EQ(out, &h);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(h.h_addrtype, AF_INET);
    EXPECT_EQ(h.h_length, 4);
    ASSERT_NE(h.h_addr_list[0], nullptr);
    EXPECT_EQ(h.h_addr_list[1], nullptr);
    // Copied out because h_addr_list holds char pointers, which promise no alignment for an
    // unsigned.
    unsigned a;
    memcpy(&a, h.h_addr_list[0], 4);
    EXPECT_EQ(a, Addr("127.0.0.1"));
    EXPECT_STREQ(h.h_name, "localhost");
    // The address must lie inside buf, as static storage would be overwritten by the next lookup.
    EXPECT_GE(h.h_addr_list[0], buf);
    EXPECT_LT(h.h_addr_list[0], buf + sizeof(buf));

    EXPECT_EQ(iplib_gethostbyname_r("no-such-host.invalid", &h, buf, sizeof(buf), &out, &error),
              -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(error, 0);
    EXPECT_EQ(iplib_gethostbyname_r("localhost", &h, buf, 8, &out, &error), -1);
    EXPECT_EQ(error, ERANGE);
}

TEST(AddressText, DottedTextAndTruncation) {
    in_addr a;
    a.s_addr = Addr("192.168.100.200");
    char buf[24];
    memset(buf, 'x', sizeof(buf));
    // Size 8 leaves room for seven characters and the terminator: exactly "192.168".
    EXPECT_EQ(inet_ntoa_safe(a, buf, 8), buf);
    EXPECT_STREQ(buf, "192.168");
    EXPECT_STREQ(inet_ntoa_safe(a, buf, sizeof(buf)), "192.168.100.200");
    buf[0] = 'q';
    inet_ntoa_safe(a, buf, 0);  // no room: nothing written
    EXPECT_EQ(buf[0], 'q');
    inet_ntoa_safe(a, buf, 1);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(Str(IP2String(Addr("10.0.0.1"))), "10.0.0.1");
    EXPECT_EQ(Str(IP2String(Addr("255.255.255.255"))), "255.255.255.255");
    EXPECT_EQ(Str(IP2String(0)), "0.0.0.0");
}

TEST(ErrorText, SystemTextCopiedWithLimit) {
    const std::string refused = strerror(ECONNREFUSED);
    EXPECT_EQ(Str(GetErrorStr(ECONNREFUSED)), refused);
    char buf[6];
    memset(buf, 'x', sizeof(buf));
    // Truncation still counts as success: five characters and the terminator fill the six bytes.
    EXPECT_EQ(iplib_strerror_r(ECONNREFUSED, buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), refused.substr(0, 5));
}

// Text conversions and lookups from many threads at once give each caller its own
// result, and leave the module's lock free.
TEST(Concurrency, ConversionsFromManyThreads) {
    std::vector<std::thread> threads;
    // One slot for each thread, so counting needs no lock.
    std::vector<int> failures(8, 0);
    const std::string refused = strerror(ECONNREFUSED);
    const std::string noent = strerror(ENOENT);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                // With t = 3 and i = 260 the low byte wraps to 4, which gives 10.0.3.4.
                const unsigned ip = htonl(0x0A000000u | static_cast<unsigned>(t << 8 | (i & 0xff)));
                const std::string want =
                    "10.0." + std::to_string(t) + "." + std::to_string(i & 0xff);
                if (Str(IP2String(ip)) != want) failures[t]++;
                // Odd and even threads ask for different errors, so a shared text buffer would
                // show up as a mismatch.
                if (Str(GetErrorStr(t % 2 ? ECONNREFUSED : ENOENT)) != (t % 2 ? refused : noent))
                    failures[t]++;
                if (i % 30 == 0) {
                    unsigned got = 0;
                    String err;
                    if (GetHostIP("localhost", &got, err) != 1 || got != htonl(INADDR_LOOPBACK))
                        failures[t]++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // A lock still held makes trylock return EBUSY, where a plain lock would hang the test.
    ASSERT_EQ(pthread_mutex_trylock(&iplib_mutex), 0);
    pthread_mutex_unlock(&iplib_mutex);
}

}  // namespace
