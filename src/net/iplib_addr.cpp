// Addresses of both families: conversion from socket addresses, parsing and canonical text.
#include "net/iplib.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

// An IPv4-mapped address, ::ffff:a.b.c.d, starts with these 12 bytes; the IPv4 address is the 4
// bytes after them.
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// four must not point into a, which is reset before the copy so that bytes 4 to 15 are zero.
void SetV4(TIPAddr& a, const unsigned char* four) {
    a = TIPAddr();
    a.family = AF_INET;
    memcpy(a.bytes, four, 4);
}

void SetV6(TIPAddr& a, const unsigned char* sixteen) {
    if (memcmp(sixteen, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        SetV4(a, sixteen + 12);
        return;
    }
    a = TIPAddr();
    a.family = AF_INET6;
    memcpy(a.bytes, sixteen, 16);
}

}  // namespace

TIPAddr::TIPAddr() : family(0), bytes() {}

// The zero address means no address here and leaves family 0, whereas IPAddrV4(0) gives AF_INET
// with 0.0.0.0.
TIPAddr::TIPAddr(in_addr a) : family(0), bytes() {
    if (a.s_addr == 0) return;
    family = AF_INET;
    memcpy(bytes, &a.s_addr, 4);
}

bool TIPAddr::operator==(const TIPAddr& other) const {
    const TIPAddr a = NormalIPAddr(*this), b = NormalIPAddr(other);
    if (a.family != b.family) return false;
    // Only the bytes the family uses count; with neither family n is 0, so two empty addresses are
    // equal.
    const size_t n = a.family == AF_INET6 ? 16 : (a.family == AF_INET ? 4 : 0);
    return memcmp(a.bytes, b.bytes, n) == 0;
}

TIPAddr NormalIPAddr(const TIPAddr& addr) {
    if (addr.family != AF_INET6) return addr;
    TIPAddr a;
    SetV6(a, addr.bytes);
    return a;
}

// ip is in network order, so its bytes are taken as they lie in memory.
TIPAddr IPAddrV4(unsigned ip) {
    TIPAddr a;
    SetV4(a, reinterpret_cast<const unsigned char*>(&ip));
    return a;
}

uint64_t IPAddrShareKey(const TIPAddr& given) {
    const TIPAddr a = NormalIPAddr(given);
    uint64_t key = 0;
    const int n = a.family == AF_INET6 ? 8 : (a.family == AF_INET ? 4 : 0);
    for (int i = 0; i < n; i++) key = key << 8 | a.bytes[i];
    return key;
}

// out is reset first, so a return of 0 leaves no address in it. The port is dropped.
int IPAddrFromSockaddr(const sockaddr* sa, unsigned len, TIPAddr& out) {
    out = TIPAddr();
    if (!sa || len < sizeof(sa->sa_family)) return 0;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        memcpy(&sin, sa, sizeof(sin));
        SetV4(out, reinterpret_cast<const unsigned char*>(&sin.sin_addr.s_addr));
        return 1;
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof(sin6));
        SetV6(out, sin6.sin6_addr.s6_addr);
        return 1;
    }
    return 0;
}

// A negative len means that s ends at its NUL. A colon selects the IPv6 reader, and any other text
// goes to the ParseInetAddr grammar.
int ParseIPAddr(const char* s, int len, TIPAddr& out) {
    out = TIPAddr();
    if (!s) return 0;
    if (len < 0) {
        const size_t n = strlen(s);
        len = n > 65535 ? 65535 : static_cast<int>(n);
    }
    bool colon = false;
    for (int i = 0; i < len && s[i]; i++)
        if (s[i] == ':') colon = true;
    if (!colon) {
        unsigned ip = 0;
        if (!ParseInetAddr(s, len, &ip)) return 0;
        SetV4(out, reinterpret_cast<const unsigned char*>(&ip));
        return 1;
    }
    // inet_pton needs a NUL; no IPv6 text is longer than the buffer.
    if (len >= IPADDR_TEXT_SIZE) return 0;
    char text[IPADDR_TEXT_SIZE];
    memcpy(text, s, static_cast<size_t>(len));
    text[len] = '\0';
    // A NUL inside the given length would let inet_pton accept just the part before it.
    if (strlen(text) != static_cast<size_t>(len)) return 0;
    unsigned char b[16];
    if (inet_pton(AF_INET6, text, b) != 1) return 0;
    SetV6(out, b);
    return 1;
}

// Writes at most len - 1 characters and a NUL, cutting longer text; an address of neither family
// gives "".
char* IPAddrText(const TIPAddr& given, char* dst, int len) {
    if (!dst || len <= 0) return dst;
    const TIPAddr addr = NormalIPAddr(given);
    char text[IPADDR_TEXT_SIZE];
    text[0] = '\0';
    if (addr.family == AF_INET) {
        in_addr a;
        memcpy(&a.s_addr, addr.bytes, 4);
        inet_ntoa_safe(a, text, sizeof(text));
    } else if (addr.family == AF_INET6) {
        unsigned groups[8];
        for (int i = 0; i < 8; i++) groups[i] = (addr.bytes[2 * i] << 8) | addr.bytes[2 * i + 1];
        // The longest run of zero groups, the first of equal ones; a lone zero stays "0".
        int best = -1, bestLen = 0;
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                i++;
                continue;
            }
            int j = i;
            while (j < 8 && groups[j] == 0) j++;
            // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
            // 2001:db8::1:0:0:1.
            if (j - i > bestLen) {
                best = i;
                bestLen = j - i;
            }
            i = j;
        }
        if (bestLen < 2) best = -1;
        size_t n = 0;
        for (int i = 0; i < 8; i++) {
            // The group before the run has already written its ':', so one more makes "::"; a run
            // at group 0 has to write both. The loop's own i++ completes the skip.
            if (i == best) {
                text[n++] = ':';
                if (i == 0) text[n++] = ':';
                i += bestLen - 1;
                continue;
            }
            n += static_cast<size_t>(snprintf(text + n, sizeof(text) - n, "%x", groups[i]));
            if (i < 7) text[n++] = ':';
        }
        text[n] = '\0';
    }
    size_t n = strlen(text);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
    return dst;
}

String IPAddrString(const TIPAddr& addr) {
    char text[IPADDR_TEXT_SIZE];
    return String(IPAddrText(addr, text, sizeof(text)));
}
