// The address-list filter: the inet_addr number grammar, reading items, matching
// addresses against lists, and the whole-text connection filter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <string>

#include "support/strings.h"
#include "net/iplib.h"

namespace {

unsigned Addr(const char* dotted) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

unsigned HostOrder(const char* dotted) { return ntohl(Addr(dotted)); }

TEST(ParseInetAddr, NumberGrammar) {
    struct Case {
        const char* text;
        const char* ip;  // null: rejected
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"10", "0.0.0.10"},
        {"127.1", "127.0.0.1"},
        {"1.2.3", "1.2.0.3"},
        {"1.16777215", "1.255.255.255"},
        {"1.2.65535", "1.2.255.255"},
        {"4294967294", "255.255.255.254"},
        {"010.0.0.1", "8.0.0.1"},
        {"192.168.1.024", "192.168.1.20"},
        {"0x7f.1", "127.0.0.1"},
        {"0XA.0xff.0.0", "10.255.0.0"},
        {"0", "0.0.0.0"},
        {"00000000001.2.3.4", "1.2.3.4"},
        {"1.2.3.4 trailing", "1.2.3.4"},  // as inet_addr: white space ends the number
        {"255.255.255.255", nullptr},     // inet_addr's error value
        {"4294967295", nullptr},
        {"4294967296", nullptr},
        {"99999999999999999999999", nullptr},
        {"1.16777216", nullptr},
        {"1.2.65536", nullptr},
        {"256.1.1.1", nullptr},
        {"1.256.1.1", nullptr},
        {"1.2.3.256", nullptr},
        {"1.2.3.4.5", nullptr},
        {"10.0.0.", nullptr},
        {"1..2", nullptr},
        {".1.2.3", nullptr},
        {"08", nullptr},
        {"1.2.3.09", nullptr},
        {"0x", nullptr},
        {"0x1g", nullptr},
        {"1.2.3.4x", nullptr},
        {" 1.2.3.4", nullptr},
        {"", nullptr},
        {"-1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned ip = 7;
        EXPECT_EQ(ParseInetAddr(c.text, -1, &ip), c.ip ? 1 : 0);
        if (c.ip) {
            EXPECT_EQ(ip, Addr(c.ip));
        }
    }
    // Only len bytes are read.
    unsigned ip = 0;
    EXPECT_EQ(ParseInetAddr("10.0.0.1,5", 8, &ip), 1);
    EXPECT_EQ(ip, Addr("10.0.0.1"));
    EXPECT_EQ(ParseInetAddr("10.0.0.", 6, &ip), 1);
    EXPECT_EQ(ip, Addr("10.0.0.0"));
    EXPECT_EQ(ParseInetAddr(nullptr, -1, &ip), 0);
}

// The grammar agrees with the system's own inet_addr (POSIX) on every text over the
// characters that matter; 255.255.255.255 is its error value, refused by both.
TEST(ParseInetAddr, AgreesWithSystemInetAddr) {
    const char alphabet[] = "0189.x";
    const int k = 6;
    std::string s;
    std::mt19937 rng(12345);
    auto check = [&](const std::string& text) {
        in_addr sys;
        sys.s_addr = inet_addr(text.c_str());
        int sysOk = sys.s_addr != INADDR_NONE;
        unsigned mine = 0;
        int ok = ParseInetAddr(text.c_str(), -1, &mine);
        if (ok != (sysOk ? 1 : 0) || (ok && mine != sys.s_addr)) {
            ADD_FAILURE() << "text \"" << text << "\": ours " << ok << ", system " << sysOk;
            return false;
        }
        return true;
    };
    // Every text of up to 6 characters over the alphabet.
    for (int len = 1; len <= 6; len++) {
        long total = 1;
        for (int i = 0; i < len; i++) total *= k;
        for (long n = 0; n < total; n++) {
            s.clear();
            long v = n;
            for (int i = 0; i < len; i++, v /= k) s += alphabet[v % k];
            if (!check(s)) return;
        }
    }
    // Longer random texts built from parts that look like numbers.
    const char* pieces[] = {"0",        "1",        "7",          "8",   "25",    "255",
                            "256",      "0x",       "0xff",       "077", "65535", "65536",
                            "16777215", "16777216", "4294967295", ".",   "."};
    for (int i = 0; i < 20000; i++) {
        s.clear();
        int n = 1 + static_cast<int>(rng() % 8);
        for (int j = 0; j < n; j++) s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        if (!check(s)) return;
    }
}

TEST(GetItem, ReadsAndRemovesItems) {
    String list("10.0.0.20-10.0.0.1,192.168.1.5-,,1.2.3.4-1.2.3.999,300.0.0.1,9.9.9.9");
    String err;
    unsigned from = 1, to = 1;

    getitem(list, from, to, err);
    EXPECT_EQ(from, HostOrder("10.0.0.20"));
    EXPECT_EQ(to, HostOrder("10.0.0.1"));
    EXPECT_EQ(Str(list), "192.168.1.5-,,1.2.3.4-1.2.3.999,300.0.0.1,9.9.9.9");

    // A '-' before a ',' starts an empty second address: invalid, the item stays single,
    // and the text read ends at the first ','.
    getitem(list, from, to, err);
    EXPECT_EQ(from, HostOrder("192.168.1.5"));
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(Str(list), ",1.2.3.4-1.2.3.999,300.0.0.1,9.9.9.9");
    EXPECT_EQ(Str(err), "Invalid IP address () specified");

    // An invalid second address leaves a single address, and the list moves on.
    getitem(list, from, to, err);
    EXPECT_EQ(from, HostOrder("1.2.3.4"));
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(Str(err), "Invalid IP address (1.2.3.999) specified");
    EXPECT_EQ(Str(list), "300.0.0.1,9.9.9.9");

    // An invalid first address: no item, and the list stays as it is.
    getitem(list, from, to, err);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(Str(err), "Invalid IP address (300.0.0.1) specified");
    EXPECT_EQ(Str(list), "300.0.0.1,9.9.9.9");

    String tail("-.,9.9.9.9");
    getitem(tail, from, to, err);
    EXPECT_EQ(from, HostOrder("9.9.9.9"));
    EXPECT_EQ(Str(tail), "");
    getitem(tail, from, to, err);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 0u);

    // A trailing '-' is the last character: no range.
    String dash("5.5.5.5-");
    getitem(dash, from, to, err);
    EXPECT_EQ(from, HostOrder("5.5.5.5"));
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(Str(dash), "");

    // Three addresses joined by '-': a range, then the third address as the next item.
    String chain("1.1.1.1-1.1.1.5-1.1.1.9");
    getitem(chain, from, to, err);
    EXPECT_EQ(from, HostOrder("1.1.1.1"));
    EXPECT_EQ(to, HostOrder("1.1.1.5"));
    EXPECT_EQ(Str(chain), "1.1.1.9");
}

TEST(IPAllowed, AddressLists) {
    const char* blankList = "10.0.0.1-10.0.0.20, 192.168.1.5";
    struct Case {
        const char* list;
        const char* ip;
        int allowed;
        const char* err;
    } cases[] = {
        {blankList, "10.0.0.7", 1, "Illegal character ( ) specified"},
        {blankList, "10.0.0.1", 1, "Illegal character ( ) specified"},
        {blankList, "10.0.0.20", 1, "Illegal character ( ) specified"},
        {blankList, "192.168.1.5", 1, "Illegal character ( ) specified"},
        {blankList, "10.0.0.21", 0, "Illegal character ( ) specified"},
        {blankList, "10.0.0.0", 0, "Illegal character ( ) specified"},
        {"10.0.0.20-10.0.0.1", "10.0.0.7", 1, ""},
        {"10.0.0.20-10.0.0.1", "10.0.0.20", 1, ""},
        {"10.0.0.20-10.0.0.1", "10.0.0.21", 0, ""},
        {"127.0.0.1", "127.0.0.1", 1, ""},
        {"127.0.0.1", "127.0.0.2", 0, ""},
        {"", "127.0.0.1", 0, ""},
        {"10.0.0.*", "10.0.0.1", 0, "Invalid IP address (10.0.0.) specified"},
        {"192.168.1.0/24", "192.168.1.20", 1, "Illegal character (/) specified"},
        {"192.168.1.0/24", "192.168.1.24", 0, "Illegal character (/) specified"},
        {"192.168.1.0/24", "192.168.1.0", 0, "Illegal character (/) specified"},
        {"0.0.0.0,10.0.0.1", "10.0.0.1", 0, ""},
        {"10.0.0.1,0,10.0.0.2", "10.0.0.2", 0, ""},
        {"10.0.0.1-10.0.0.999,10.0.0.5", "10.0.0.1", 1,
         "Invalid IP address (10.0.0.999) specified"},
        {"10.0.0.1-10.0.0.999,10.0.0.5", "10.0.0.5", 1,
         "Invalid IP address (10.0.0.999) specified"},
        {"10.0.0.1-10.0.0.999,10.0.0.5", "10.0.0.2", 0,
         "Invalid IP address (10.0.0.999) specified"},
        // An invalid first address ends the scan; items before it still count (and a
        // match before it ends the scan before the fault is seen).
        {"10.0.0.1,300.1.1.1,10.0.0.9", "10.0.0.1", 1, ""},
        {"10.0.0.1,300.1.1.1,10.0.0.9", "10.0.0.9", 0, "Invalid IP address (300.1.1.1) specified"},
        {"255.255.255.255", "255.255.255.254", 0, "Invalid IP address (255.255.255.255) specified"},
        // Short and octal forms as inet_addr reads them.
        {"10", "0.0.0.10", 1, ""},
        {"127.1", "127.0.0.1", 1, ""},
        {"010.0.0.1", "8.0.0.1", 1, ""},
        {"010.0.0.1", "10.0.0.1", 0, ""},
        {"1.2.3.4,10.0.0.08", "10.0.0.8", 0, "Invalid IP address (10.0.0.08) specified"},
        // A range ending at 0 reads as a single address.
        {"10.0.0.5-0", "10.0.0.5", 1, ""},
        {"10.0.0.5-0", "10.0.0.3", 0, ""},
        {"1.1.1.1-1.1.1.5-1.1.1.9", "1.1.1.9", 1, ""},
        {"1.1.1.1-1.1.1.5-1.1.1.9", "1.1.1.7", 0, ""},
        {",,-.10.0.0.1", "10.0.0.1", 1, ""},
        {"0.0.0.1-255.255.255.254", "128.0.0.1", 1, ""},
        // Line ends are dropped like blanks, so two lines run together.
        {"10.0.0.1\r\n10.0.0.2", "10.0.0.2", 0, "Invalid IP address (10.0.0.110.0.0.2) specified"},
        {"10.0.0.1,\r\n10.0.0.2", "10.0.0.2", 1, "Illegal character (\r) specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\", ip " + c.ip);
        String err("stale");
        EXPECT_EQ(IPAllowed(Addr(c.ip), String(c.list), err), c.allowed);
        EXPECT_EQ(Str(err), c.err);
        // The text form agrees.
        err = "stale";
        EXPECT_EQ(IPAllowed(c.ip, String(c.list), err), c.allowed);
        EXPECT_EQ(Str(err), c.err);
    }
}

TEST(IPAllowed, TextAddressThatIsNotAnAddress) {
    String err("stale");
    EXPECT_EQ(IPAllowed("not-an-address", String("0.0.0.1-255.255.255.254"), err), 0);
    EXPECT_EQ(Str(err), "");
    EXPECT_EQ(IPAllowed(static_cast<const char*>(nullptr), String("1.2.3.4"), err), 0);
    // A list holding a NUL byte: the byte is an illegal character, not the end.
    String list;
    list.AddData("1.2.3.4\0,5.6.7.8", 16);
    EXPECT_EQ(IPAllowed(Addr("5.6.7.8"), list, err), 1);
    EXPECT_EQ(err.Length(), static_cast<int>(strlen("Illegal character (x) specified")));
}

TEST(IPInFilterList, WholeItemsOnly) {
    const String active("\r\n10.0.0.15\r\n\r\n192.168.1.1\r\n");
    in_addr a;
    a.s_addr = Addr("10.0.0.1");
    EXPECT_EQ(IPInFilterList(a, active), 0);  // a prefix of 10.0.0.15 does not count
    a.s_addr = Addr("192.168.1.1");
    EXPECT_EQ(IPInFilterList(a, active), 1);
    a.s_addr = Addr("10.0.0.15");
    EXPECT_EQ(IPInFilterList(a, active), 1);
    EXPECT_EQ(IPInFilterList(a, String("10.0.0.15\r\n")), 1);
    EXPECT_EQ(IPInFilterList(a, String("")), 0);
    // Items are compared as written: no ranges or short forms.
    EXPECT_EQ(IPInFilterList(a, String("10.0.0.1-10.0.0.20\r\n10.0.0.15 \r\n")), 0);
}

}  // namespace

namespace {

TIPAddr Peer(const char* text) {
    TIPAddr a;
    EXPECT_EQ(ParseIPAddr(text, -1, a), 1) << text;
    return a;
}

}  // namespace

// IPv6 items beside the IPv4 grammar, for IPv4, IPv6 and IPv4-mapped peers.
TEST(IPAllowed, IPv6AndMappedPeers) {
    struct Case {
        const char* list;
        const char* peer;
        int allowed;
        const char* err;
    } cases[] = {
        {"::1", "::1", 1, ""},
        {"::1", "0:0:0:0:0:0:0:1", 1, ""},
        {"::1", "::2", 0, ""},
        {"::1", "127.0.0.1", 0, ""},
        {"2001:db8::/32", "2001:db8:ffff::7", 1, ""},
        {"2001:db8::/32", "2001:db9::7", 0, ""},
        {"2001:db8::1/32", "2001:db8::2", 1, ""},
        {"::/0", "fe80::1", 1, ""},
        {"::/128", "::", 1, ""},
        {"::/128", "::1", 0, ""},
        {"::ff-::1", "::7f", 1, ""},
        {"::1-::ff", "::100", 0, ""},
        // Beside IPv4 items, in any order and with any separators.
        {"10.0.0.1-10.0.0.20, ::1", "::1", 1, "Illegal character ( ) specified"},
        {"10.0.0.1-10.0.0.20, ::1", "10.0.0.7", 1, "Illegal character ( ) specified"},
        {"::1,10.0.0.5", "10.0.0.5", 1, ""},
        {"10.0.0.5 ::1 10.0.0.6", "10.0.0.6", 1, "Illegal character ( ) specified"},
        {"10.0.0.5\r\n::1\r\n10.0.0.6", "::1", 1, "Illegal character (\r) specified"},
        // An IPv6 peer is never admitted by an IPv4 item; the list's faults are still told.
        {"0.0.0.1-255.255.255.254", "::1", 0, ""},
        {"10.0.0.*,::1", "::1", 1, "Invalid IP address (10.0.0.) specified"},
        // A mapped peer is its IPv4 address: judged by the IPv4 items.
        {"127.0.0.1", "::ffff:127.0.0.1", 1, ""},
        {"127.0.0.1", "::ffff:7f00:1", 1, ""},
        {"10.0.0.1-10.0.0.20", "::ffff:10.0.0.9", 1, ""},
        {"10.0.0.1-10.0.0.20", "::ffff:10.0.0.21", 0, ""},
        {"010.0.0.1", "::ffff:8.0.0.1", 1, ""},
        // IPv6 items reach IPv4 peers only when they lie wholly in the mapped block.
        {"::ffff:10.0.0.0/104", "10.1.2.3", 1, ""},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", 1, ""},
        {"::ffff:10.0.0.0/104", "11.0.0.1", 0, ""},
        {"::ffff:127.0.0.1", "127.0.0.1", 1, ""},
        {"::ffff:0:0/96", "192.0.2.1", 1, ""},
        {"::/0", "192.0.2.1", 0, ""},
        {"::/64", "127.0.0.1", 0, ""},
        // Not IPv6 forms: the IPv4 grammar reads them as it always did.
        {"10.0.0.1:80", "10.0.0.180", 1, "Illegal character (:) specified"},
        {"::1/129", "::1", 0, "Illegal character (:) specified"},
        {"::1/", "::1", 0, "Illegal character (:) specified"},
        {"::1-", "::1", 0, "Illegal character (:) specified"},
        {"::1-10.0.0.1", "::1", 0, "Illegal character (:) specified"},
        {"::g", "::1", 0, "Illegal character (:) specified"},
        {"", "::1", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\", peer " + c.peer);
        String err("stale");
        EXPECT_EQ(IPAllowed(Peer(c.peer), String(c.list), err), c.allowed);
        EXPECT_EQ(Str(err), c.err);
        err = "stale";
        EXPECT_EQ(IPAllowed(c.peer, String(c.list), err), c.allowed);
        EXPECT_EQ(Str(err), c.err);
    }
}

TEST(IPInFilterList, IPv6ItemsAndMappedPeers) {
    const String active("\r\n10.0.0.15\r\n2001:db8::/32\r\n::1\r\n::ffff:192.0.2.0/120\r\n");
    struct Case {
        const char* peer;
        int admitted;
    } cases[] = {
        {"10.0.0.15", 1},   {"::ffff:10.0.0.15", 1},
        {"10.0.0.1", 0},    {"2001:db8::99", 1},
        {"2001:db9::", 0},  {"::1", 1},
        {"0::0:1", 1},      {"::2", 0},
        {"192.0.2.200", 1}, {"::ffff:192.0.2.7", 1},
        {"192.0.3.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(IPInFilterList(Peer(c.peer), active), c.admitted);
    }
    // Whole items only, as for IPv4: blanks inside an item are not read past.
    EXPECT_EQ(IPInFilterList(Peer("::1"), String("::1 \r\n")), 0);
    EXPECT_EQ(IPInFilterList(Peer("::1"), String("")), 0);
}

// Addresses of both families: parsing, the mapped form, canonical text (RFC 5952).
TEST(IPAddr, ParseAndCanonicalText) {
    struct Case {
        const char* text;
        int family;
        const char* canonical;
    } cases[] = {
        {"::1", AF_INET6, "::1"},
        {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
        {"::", AF_INET6, "::"},
        {"2001:DB8::0:1", AF_INET6, "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", AF_INET6, "2001:db8::1"},
        // A lone zero group stays; of equal runs the first is shortened.
        {"2001:db8:0:1:1:1:1:1", AF_INET6, "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:0:1", AF_INET6, "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", AF_INET6, "2001:db8::1:0:0:1"},
        {"1::", AF_INET6, "1::"},
        {"fe80::1:2", AF_INET6, "fe80::1:2"},
        {"::1.2.3.4", AF_INET6, "::102:304"},
        {"::ffff:192.0.2.1", AF_INET, "192.0.2.1"},
        {"::FFFF:c000:0201", AF_INET, "192.0.2.1"},
        {"192.0.2.1", AF_INET, "192.0.2.1"},
        {"127.1", AF_INET, "127.0.0.1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AF_INET6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TIPAddr a = Peer(c.text);
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(Str(IPAddrString(a)), c.canonical);
        EXPECT_TRUE(Peer(c.canonical) == a);
    }
    TIPAddr a;
    for (const char* bad : {"", ":", ":::", "::g", "1::2::3", "[::1]", "::1 ", "1:2:3:4:5:6:7:8:9",
                            "255.255.255.255", "::1%lo"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseIPAddr(bad, -1, a), 0);
        EXPECT_EQ(a.family, 0);
    }
    // Cut to the room given.
    char small[5];
    EXPECT_STREQ(IPAddrText(Peer("2001:db8::1"), small, sizeof small), "2001");
    // A mapped address filled in by hand is the IPv4 address all the same.
    TIPAddr mapped;
    mapped.family = AF_INET6;
    const unsigned char m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    memcpy(mapped.bytes, m, 16);
    EXPECT_EQ(Str(IPAddrString(mapped)), "10.0.0.1");
    EXPECT_TRUE(mapped == Peer("10.0.0.1"));
    EXPECT_EQ(Str(IPAddrString(TIPAddr())), "");
}

// Peers share the sessions by IPv4 address, and by /64 for IPv6: one host's many addresses.
TEST(IPAddr, ShareKeys) {
    EXPECT_EQ(IPAddrShareKey(Peer("2001:db8:1:2::1")),
              IPAddrShareKey(Peer("2001:db8:1:2:ffff::9")));
    EXPECT_NE(IPAddrShareKey(Peer("2001:db8:1:2::1")), IPAddrShareKey(Peer("2001:db8:1:3::1")));
    EXPECT_EQ(IPAddrShareKey(Peer("10.0.0.1")), 0x0a000001u);
    EXPECT_EQ(IPAddrShareKey(Peer("::ffff:10.0.0.1")), IPAddrShareKey(Peer("10.0.0.1")));
    EXPECT_NE(IPAddrShareKey(Peer("10.0.0.1")), IPAddrShareKey(Peer("10.0.0.2")));
    EXPECT_NE(IPAddrShareKey(Peer("10.0.0.1")), IPAddrShareKey(Peer("fe80::a00:1")));
}
