// Feeds arbitrary address lists to the address-list filter. The first four bytes give the
// address to test, the rest is the list. Besides memory safety, checks properties that
// hold for any list: the answer is 0 or 1, the text form of the address agrees with the
// numeric form, dropping the characters the filter ignores does not change the answer,
// and getitem consumes the list without ever looping. The same bytes also make a list of
// well-formed items near the address (single addresses and ranges in either order, written
// with blanks and CR LF between them as the settings hold them) whose answer must agree with
// a plain range check; the connection filter must find exactly its own items.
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
    snprintf(b, sizeof b, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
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

    // Only list characters matter to the answer.
    String filtered;
    for (int i = 1; i <= list.Length(); i++)
        if (islistsetchar(list[i])) filtered.AddChar(list[i]);
    String errFiltered;
    if (IPAllowed(ip, filtered, errFiltered) != answer) abort();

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
