// Feeds arbitrary address lists to the address-list filter. The first four bytes give the
// address to test, the rest is the list. Besides memory safety, checks properties that
// hold for any list: the answer is 0 or 1, the text form of the address agrees with the
// numeric form, dropping the characters the filter ignores does not change the answer,
// and getitem consumes the list without ever looping. The same bytes also make a list of
// well-formed items near the address (single addresses and ranges in either order, written
// with blanks and CR LF between them as the settings hold them) whose answer must agree with
// a plain range check; the connection filter must find exactly its own items. IPv6: an
// IPv4 peer and its mapped IPv6 form get the same answer from any list; the canonical text
// of an address reads back as the same address; and a list of IPv6 items (addresses,
// ranges in either order, prefixes) near a 16-byte address, mixed with IPv4 items, must agree
// with a plain range check, in the address lists and the connection filter alike.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>

#include <string>

#include "net/iplib.h"

namespace {

std::string Dotted(unsigned host) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255,
             host & 255);
    return b;
}

// Items of 5 bytes: a kind and two 16-bit offsets from the address tested.
void Modelled(unsigned ip, const uint8_t* p, size_t n) {
    const unsigned h = ntohl(ip);
    std::string list, filter;
    int expected = 0, ended = 0, filterHit = 0;
    for (size_t i = 0; i + 5 <= n && i < 5 * 64; i += 5) {
        const unsigned a = h + static_cast<int16_t>(p[i + 1] | p[i + 2] << 8) % 8;
        const unsigned b = h + static_cast<int16_t>(p[i + 3] | p[i + 4] << 8);
        const int range = p[i] & 1;
        if (!list.empty()) list += (p[i] & 2) ? ", " : "\r\n,";
        list += Dotted(a);
        if (range) list += "-" + Dotted(b);
        filter += Dotted(a) + ((p[i] & 4) ? "\n" : "\r\n");
        if (a == h) filterHit = 1;
        // 255.255.255.255 is no valid address. The scan ends at an item 0.0.0.0 or an invalid
        // first address; a range ending at either is a single address.
        if (ended || a == 0 || a == 0xffffffffu) {
            ended = 1;
            continue;
        }
        if (range && b != 0 && b != 0xffffffffu) {
            if ((a <= h && h <= b) || (b <= h && h <= a)) expected = 1;
        } else if (a == h) {
            expected = 1;
        }
    }
    String l(list.c_str()), err;
    if (IPAllowed(ip, l, err) != expected) abort();
    in_addr peer;
    peer.s_addr = ip;
    String f(filter.c_str());
    if (IPInFilterList(peer, f) != filterHit) abort();
}

std::string Hex6(const unsigned char* a) {
    TIPAddr t;
    t.family = AF_INET6;
    memcpy(t.bytes, a, 16);
    char text[IPADDR_TEXT_SIZE];
    return IPAddrText(t, text, sizeof text);
}

// Written out in full, so that the parser sees more than the canonical form.

std::string Full6(const unsigned char* a) {
    char b[48];
    snprintf(b, sizeof b, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3],
             a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11],
             a[12] << 8 | a[13], a[14] << 8 | a[15]);
    return b;
}

// Items of 4 bytes near base: a kind, an offset of the last byte, an offset or prefix length.
void Modelled6(const unsigned char* base, const uint8_t* p, size_t n) {
    unsigned char peer[16];
    memcpy(peer, base, 16);
    // Not a mapped address: those are IPv4 peers.
    if (memcmp(peer, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) peer[0] ^= 0x20;
    std::string list, filter;
    int expected = 0;
    for (size_t i = 0; i + 4 <= n && i < 4 * 64; i += 4) {
        unsigned char a[16], b[16];
        memcpy(a, peer, 16);
        memcpy(b, peer, 16);
        a[15] = static_cast<unsigned char>(a[15] + (p[i + 1] % 8) - 4);
        b[15] = static_cast<unsigned char>(b[15] + p[i + 2]);
        const int kind = p[i] % 3;
        std::string item = (p[i] & 8) ? Full6(a) : Hex6(a);
        bool hit;
        if (kind == 0) {
            hit = memcmp(a, peer, 16) == 0;
        } else if (kind == 1) {
            item += "-" + ((p[i] & 16) ? Full6(b) : Hex6(b));
            const unsigned char* lo = memcmp(a, b, 16) <= 0 ? a : b;
            const unsigned char* hi = lo == a ? b : a;
            hit = memcmp(lo, peer, 16) <= 0 && memcmp(peer, hi, 16) <= 0;
        } else {
            const int bits = p[i + 3] % 129;
            item += "/" + std::to_string(bits);
            hit = true;
            for (int k = 0; k < bits; k++)
                if (((a[k / 8] ^ peer[k / 8]) >> (7 - k % 8)) & 1) hit = false;
        }
        if (hit) expected = 1;
        if (!list.empty()) list += (p[i] & 4) ? ", " : " ";
        if (p[i] & 32) list += "10.0.0.1,";
        list += item;
        filter += item + ((p[i] & 64) ? "\n" : "\r\n");
    }
    TIPAddr t;
    t.family = AF_INET6;
    memcpy(t.bytes, peer, 16);
    String l(list.c_str()), err;
    if (IPAllowed(t, l, err) != expected) abort();
    if (IPInFilterList(t, String(filter.c_str())) != expected) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    unsigned ip;
    memcpy(&ip, data, 4);
    const char* text = reinterpret_cast<const char*>(data + 4);
    const int len = static_cast<int>(size - 4 > 65536 ? 65536 : size - 4);

    String list;
    list.AddData(text, len);
    String err;
    const int answer = IPAllowed(ip, list, err);
    if (answer != 0 && answer != 1) abort();

    // The same address as dotted text.
    String errText;
    if (IPAllowed(IP2String(ip).SetZero().Data(), list, errText) != answer && ip != 0xffffffffu)
        abort();

    // Only list characters matter to the answer, where no IPv6 item may stand.
    const bool colon = memchr(text, ':', static_cast<size_t>(len)) != nullptr;
    String filtered;
    for (int i = 1; i <= list.Length(); i++)
        if (islistsetchar(list[i])) filtered.AddChar(list[i]);
    String errFiltered;
    if (!colon && IPAllowed(ip, filtered, errFiltered) != answer) abort();

    // A mapped peer is the IPv4 peer it carries.
    TIPAddr mapped;
    mapped.family = AF_INET6;
    mapped.bytes[10] = 0xff;
    mapped.bytes[11] = 0xff;
    memcpy(mapped.bytes + 12, &ip, 4);
    String errMapped;
    if (IPAllowed(mapped, list, errMapped) != answer) abort();
    in_addr v4;
    v4.s_addr = ip;
    if (IPInFilterList(mapped, list) != IPInFilterList(v4, list)) abort();

    // The canonical text of any 16 bytes reads back as the same address (but the mapped
    // 255.255.255.255, which the inet_addr grammar cannot tell from its error value).
    static const unsigned char kMappedBroadcast[16] = {0, 0, 0,    0,    0,    0,    0,    0,
                                                       0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (size >= 20) {
        TIPAddr six;
        six.family = AF_INET6;
        memcpy(six.bytes, data + 4, 16);
        char t6[IPADDR_TEXT_SIZE];
        TIPAddr back;
        if (!ParseIPAddr(IPAddrText(six, t6, sizeof t6), -1, back) &&
            memcmp(six.bytes, kMappedBroadcast, 16) != 0)
            abort();
        TIPAddr normal;
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        memcpy(sin6.sin6_addr.s6_addr, data + 4, 16);
        if (!IPAddrFromSockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6, normal)) abort();
        if (!(back == normal) && memcmp(six.bytes, kMappedBroadcast, 16) != 0) abort();
        Modelled6(data + 4, data + 20, size - 20);
    }

    // getitem either ends or shortens the list on every call.
    String rest(filtered);
    for (;;) {
        unsigned from = 0, to = 0;
        const int before = rest.Length();
        String itemErr;
        getitem(rest, from, to, itemErr);
        if (from == 0) break;
        if (rest.Length() >= before) abort();
    }

    // Any bytes as a text address must not upset the text form.
    String head;
    head.AddData(text, len < 32 ? len : 32);
    String errHead;
    const int r = IPAllowed(head.SetZero().Data(), list, errHead);
    if (r != 0 && r != 1) abort();

    in_addr a;
    a.s_addr = ip;
    IPInFilterList(a, list);

    Modelled(ip, data + 4, size - 4);
    return 0;
}
