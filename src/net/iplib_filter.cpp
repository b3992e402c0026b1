// The address-list filter: address lists with ranges, and the connection filter.
#include "net/iplib.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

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
        if (ParseInetAddr(p + start2, end - start2, &b))
            to = ntohl(b);
        else
            err = InvalidAddressText(p, start2, end);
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

int IPAllowed(unsigned ip, const String& list, String& err) {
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

int IPAllowed(const char* ip, const String& list, String& err) {
    err = "";
    unsigned a = 0;
    if (!ip || !ParseInetAddr(ip, -1, &a)) return 0;
    return IPAllowed(a, list, err);
}

int IPInFilterList(in_addr peer, const String& filterList) {
    char text[24];
    inet_ntoa_safe(peer, text, sizeof(text));
    const int tl = static_cast<int>(strlen(text));
    const char* p = filterList.Data();
    const int n = filterList.Length();
    int i = 0;
    while (i < n) {
        int start = i;
        while (i < n && p[i] != '\r' && p[i] != '\n') i++;
        if (i - start == tl && memcmp(p + start, text, static_cast<size_t>(tl)) == 0) return 1;
        i++;
    }
    return 0;
}
