// Feeds arbitrary address lists to the address-list filter. The first four bytes give the
// address to test, the rest is the list. Besides memory safety, checks properties that
// hold for any list: the answer is 0 or 1, the text form of the address agrees with the
// numeric form, dropping the characters the filter ignores does not change the answer,
// and getitem consumes the list without ever looping.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/iplib.h"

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
    return 0;
}
