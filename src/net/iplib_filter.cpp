// The address-list filter: address lists with ranges, and the connection filter.
//
// IPv6 items stand beside the IPv4 grammar without changing it: a word of a list (text
// between ',' and blanks or line ends) that contains ':' and reads as an IPv6 address,
// prefix (2001:db8::/32) or range (a-b) is an IPv6 item; it is taken out before the IPv4
// grammar reads what remains, and acts there as a separator. Every other text means what it
// always meant. IPv4 peers (a mapped peer is one) are matched as their mapped form
// ::ffff:a.b.c.d, by those IPv6 items only that lie wholly in the mapped block
// (::ffff:10.0.0.0/104 admits 10.0.0.0/8): ::/0 or ::/64 is about IPv6 peers, and an IPv4
// peer is never let in by an item that does not name IPv4 addresses.
#include "net/iplib.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

// An IPv6 item as the inclusive range lo..hi of 16-byte addresses.
struct TV6Range {
    unsigned char lo[16];
    unsigned char hi[16];
};

bool IsWordBreak(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An IPv6 address text, whole, as its 16 bytes (a mapped address stays as written).
bool Parse16(const char* p, int len, unsigned char out[16]) {
    if (len <= 0 || len >= IPADDR_TEXT_SIZE || !memchr(p, ':', static_cast<size_t>(len)))
        return false;
    char text[IPADDR_TEXT_SIZE];
    memcpy(text, p, static_cast<size_t>(len));
    text[len] = '\0';
    if (strlen(text) != static_cast<size_t>(len)) return false;
    return inet_pton(AF_INET6, text, out) == 1;
}

// An IPv6 item: an address, address/bits (0-128, decimal) or address-address in either
// order. False for any other text.
bool ParseV6Item(const char* p, int len, TV6Range& r) {
    const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(len)));
    if (slash) {
        const int alen = static_cast<int>(slash - p);
        const int blen = len - alen - 1;
        if (blen < 1 || blen > 3) return false;
        int bits = 0;
        for (int i = 0; i < blen; i++) {
            const char c = slash[1 + i];
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 128 || !Parse16(p, alen, r.lo)) return false;
        for (int i = 0; i < 16; i++) {
            const int keep = bits - 8 * i;
            const unsigned char mask =
                keep >= 8 ? 0xff : (keep <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep)));
            r.hi[i] = static_cast<unsigned char>(r.lo[i] | ~mask);
            r.lo[i] = static_cast<unsigned char>(r.lo[i] & mask);
        }
        return true;
    }
    const char* dash = static_cast<const char*>(memchr(p, '-', static_cast<size_t>(len)));
    if (dash) {
        const int alen = static_cast<int>(dash - p);
        if (!Parse16(p, alen, r.lo) || !Parse16(dash + 1, len - alen - 1, r.hi)) return false;
        if (memcmp(r.lo, r.hi, 16) > 0) {
            unsigned char t[16];
            memcpy(t, r.lo, 16);
            memcpy(r.lo, r.hi, 16);
            memcpy(r.hi, t, 16);
        }
        return true;
    }
    if (!Parse16(p, len, r.lo)) return false;
    memcpy(r.hi, r.lo, 16);
    return true;
}

// The 16 bytes a peer is matched by against IPv6 items: IPv4 as its mapped form.
bool Peer16(const TIPAddr& peer, unsigned char out[16]) {
    if (peer.family == AF_INET6) {
        memcpy(out, peer.bytes, 16);
        return true;
    }
    if (peer.family != AF_INET) return false;
    memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    memcpy(out + 12, peer.bytes, 4);
    return true;
}

const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// a (as Peer16 makes it) lies in r; a mapped a only in a range of mapped addresses.
bool InRange(const unsigned char a[16], const TV6Range& r) {
    if (memcmp(a, kMapped, 12) == 0 &&
        (memcmp(r.lo, kMapped, 12) != 0 || memcmp(r.hi, kMapped, 12) != 0))
        return false;
    return memcmp(a, r.lo, 16) >= 0 && memcmp(a, r.hi, 16) <= 0;
}

// Splits list into its IPv6 items, each tested against the peer (matched set when one
// admits it), and the rest, which goes to the IPv4 grammar with a ',' for each item.
void SplitList(const String& list, const unsigned char* peer16, String& v4, bool& matched) {
    matched = false;
    v4 = "";
    const char* p = list.Data();
    const int n = list.Length();
    int i = 0;
    while (i < n) {
        if (IsWordBreak(p[i])) {
            v4.AddChar(p[i++]);
            continue;
        }
        const int start = i;
        while (i < n && !IsWordBreak(p[i])) i++;
        TV6Range r;
        if (memchr(p + start, ':', static_cast<size_t>(i - start)) &&
            ParseV6Item(p + start, i - start, r)) {
            if (peer16 && InRange(peer16, r)) matched = true;
            v4.AddChar(',');
        } else {
            v4.AddData(p + start, i - start);
        }
    }
}

// Reads the characters of one address text: from start to the next ',' or '-' (or end).
int TextEnd(const char* p, int len, int start) {
    int i = start;
    while (i < len && p[i] != ',' && p[i] != '-') i++;
    return i;
}

String InvalidAddressText(const char* p, int start, int end) {
    String e("Invalid IP address (");
    e.AddData(p + start, end - start);
    e += ") specified";
    return e;
}

// One item of an address list p[pos..len); see getitem. pos moves past the item, except
// when there is none or its first address is invalid.
void ScanItem(const char* p, int len, int& pos, unsigned& from, unsigned& to, String& err) {
    from = 0;
    to = 0;
    int i = pos;
    while (i < len && !(p[i] >= '0' && p[i] <= '9')) i++;
    if (i >= len) return;
    const int start = i;
    int end = TextEnd(p, len, start);
    unsigned a = 0;
    if (!ParseInetAddr(p + start, end - start, &a)) {
        err = InvalidAddressText(p, start, end);
        return;
    }
    from = ntohl(a);
    if (end < len && p[end] == '-' && end + 1 < len) {
        const int start2 = end + 1;
        end = TextEnd(p, len, start2);
        unsigned b = 0;
        if (ParseInetAddr(p + start2, end - start2, &b)) to = ntohl(b);
        else err = InvalidAddressText(p, start2, end);
    }
    pos = end < len ? end + 1 : len;
}

}  // namespace

int islistsetchar(char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == '-' || c == '.' ? 1 : 0;
}

void getitem(String& list, unsigned& from, unsigned& to, String& err) {
    int pos = 0;
    ScanItem(list.Data(), list.Length(), pos, from, to, err);
    if (pos > 0) list.Delete(1, pos);
}

namespace {

// The IPv4 grammar alone; see IPAllowed.
int IPv4Allowed(unsigned ip, const String& list, String& err) {
    err = "";
    const unsigned h = ntohl(ip);
    const int n = list.Length();
    String items;
    for (int i = 1; i <= n; i++)
        if (islistsetchar(list[i])) items.AddChar(list[i]);

    int answer = 0;
    int pos = 0;
    for (;;) {
        unsigned from = 0, to = 0;
        ScanItem(items.Data(), items.Length(), pos, from, to, err);
        if (from == 0) break;
        if (to != 0) {
            const unsigned lo = from < to ? from : to;
            const unsigned hi = from < to ? to : from;
            if (h >= lo && h <= hi) {
                answer = 1;
                break;
            }
        } else if (h == from) {
            answer = 1;
            break;
        }
    }
    if (err.Length() == 0) {
        for (int i = 1; i <= n; i++) {
            if (!islistsetchar(list[i])) {
                err = String("Illegal character (") + list[i] + ") specified";
                break;
            }
        }
    }
    return answer;
}

}  // namespace

int IPAllowed(const TIPAddr& given, const String& list, String& err) {
    err = "";
    const TIPAddr peer = NormalIPAddr(given);
    unsigned char p16[16];
    const bool known = Peer16(peer, p16);
    String v4;
    bool matched = false;
    SplitList(list, known ? p16 : nullptr, v4, matched);
    // Run for an IPv6 peer too: the faults of the list are reported the same way.
    unsigned ip = 0;
    if (peer.family == AF_INET) memcpy(&ip, peer.bytes, 4);
    const int v4Answer = IPv4Allowed(ip, v4, err);
    return matched || v4Answer ? 1 : 0;
}

int IPAllowed(unsigned ip, const String& list, String& err) {
    return IPAllowed(IPAddrV4(ip), list, err);
}

int IPAllowed(const char* ip, const String& list, String& err) {
    err = "";
    TIPAddr a;
    if (!ip || !ParseIPAddr(ip, -1, a)) return 0;
    return IPAllowed(a, list, err);
}

int IPInFilterList(const TIPAddr& given, const String& filterList) {
    const TIPAddr peer = NormalIPAddr(given);
    unsigned char p16[16];
    if (!Peer16(peer, p16)) return 0;
    char text[IPADDR_TEXT_SIZE];
    text[0] = '\0';
    if (peer.family == AF_INET) IPAddrText(peer, text, sizeof(text));
    const int tl = static_cast<int>(strlen(text));
    const char* p = filterList.Data();
    const int n = filterList.Length();
    int i = 0;
    while (i < n) {
        int start = i;
        while (i < n && p[i] != '\r' && p[i] != '\n') i++;
        const int len = i - start;
        TV6Range r;
        if (tl > 0 && len == tl && memcmp(p + start, text, static_cast<size_t>(tl)) == 0) return 1;
        if (len > 0 && memchr(p + start, ':', static_cast<size_t>(len)) &&
            ParseV6Item(p + start, len, r) && InRange(p16, r))
            return 1;
        i++;
    }
    return 0;
}

int IPInFilterList(in_addr peer, const String& filterList) {
    return IPInFilterList(IPAddrV4(peer.s_addr), filterList);
}
