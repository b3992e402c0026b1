// Name resolution, address texts and error texts.
#include "net/iplib.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "net/iplib_impl.h"
#include "util/lock.h"
#include "util/platform.h"

using namespace iplib_impl;

// GaiText holds this while it copies the resolver's text.
pthread_mutex_t iplib_mutex = PTHREAD_MUTEX_INITIALIZER;

// The text for code c is at index c + 7, so -2 is found at 5; the order of the entries must not
// change.
const char* const ipErrMsg[8] = {
    "Winsock error",                           // -7
    "Connection error",                        // -6
    "Cannot read data",                        // -5
    "Cannot send data",                        // -4
    "Cannot create socket",                    // -3
    "Cannot resolve host name to IP address",  // -2
    "Cannot init WinSock",                     // -1
    "Timeout",                                 //  0
};

namespace {

// ResolveHost and GetHostIP return -2 in both cases, and the text tells them apart: this one for a
// failed lookup, the next for an answer without a usable address.
const char kResolveFailed[] = "Cannot resolve server name to IP address";
const char kBadAddress[] = "Name resolution error: unknown address structure";

// First IPv4 address of name. Returns 1 with *ip (network order), 0 when the lookup fails
// (*gaiErr set), -1 when the answer is not a 4-byte address.
int LookupIPv4(const char* name, unsigned* ip, int* gaiErr) {
    *gaiErr = 0;
    // Callers pass a null name on unchecked and rely on getting 0 here.
    if (!name) {
        *gaiErr = EAI_NONAME;
        return 0;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        *gaiErr = rc;
        return 0;
    }
    // From here on each return frees the list through owner.
    AddrInfoOwner owner(res);
    if (!res) {
        *gaiErr = EAI_NONAME;
        return 0;
    }
    if (res->ai_family != AF_INET || res->ai_addr == nullptr ||
        res->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return -1;
    sockaddr_in sin;
    memcpy(&sin, res->ai_addr, sizeof(sin));
    *ip = sin.sin_addr.s_addr;
    return 1;
}

}  // namespace

namespace iplib_impl {

// The text is copied into buf under the lock, and the String is made from that copy after the lock
// is released. Text beyond 255 characters is cut.
String GaiText(int code) {
    char buf[256];
    {
        TMutexLock lock(iplib_mutex);
        const char* t = gai_strerror(code);
        snprintf(buf, sizeof(buf), "%s", t ? t : "Unknown resolver error");
    }
    return String(buf);
}

int ResolveHost(const char* host, int port, int socktype, TDestList& out, String& err) {
    err = "";
    // Cleared before anything can fail, so that an error leaves an empty list.
    out.count = 0;
    if (!host) {
        err = kResolveFailed;
        return -2;
    }
    String name(host);
    // String counts from 1: "[::1]" has length 5, and Copy(2, 3) leaves "::1".
    if (name.Length() >= 2 && name[1] == '[' && name[name.Length()] == ']')
        name = name.Copy(2, name.Length() - 2);
    // ParseInetAddr with length -1 and getaddrinfo both read the name up to a NUL.
    name.SetZero();
    // port must be in 0 to 65535, as ValidPort tests; the cast keeps just the low 16 bits.
    const uint16_t netPort = htons(static_cast<uint16_t>(port));
    unsigned ip = 0;
    if (ParseInetAddr(name.Data(), -1, &ip)) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = netPort;
        sin.sin_addr.s_addr = ip;
        memset(&out.addr[0], 0, sizeof(out.addr[0]));
        memcpy(&out.addr[0], &sin, sizeof(sin));
        out.len[0] = sizeof(sin);
        out.count = 1;
        return 1;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;  // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    if (getaddrinfo(name.Data(), nullptr, &hints, &res) != 0 || !res) {
        // owner does not exist yet at this point, so a list has to be freed by hand.
        if (res) freeaddrinfo(res);
        err = kResolveFailed;
        return -2;
    }
    AddrInfoOwner owner(res);
    // Entries past the first kMax usable ones are dropped.
    for (addrinfo* ai = res; ai && out.count < TDestList::kMax; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        sockaddr_storage& d = out.addr[out.count];
        memset(&d, 0, sizeof(d));
        // An entry of another family, or one too short, does not advance count, so the next entry
        // reuses its slot.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            memcpy(&sin, ai->ai_addr, sizeof(sin));
            sin.sin_port = netPort;
            // The lookup was made without a service, so the port is put into the local copy before
            // it is stored.
            memcpy(&d, &sin, sizeof(sin));
            out.len[out.count++] = sizeof(sin);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6;
            memcpy(&sin6, ai->ai_addr, sizeof(sin6));
            sin6.sin6_port = netPort;
            memcpy(&d, &sin6, sizeof(sin6));
            out.len[out.count++] = sizeof(sin6);
        }
    }
    if (out.count == 0) {
        err = kBadAddress;
        return -2;
    }
    return 1;
}

}  // namespace iplib_impl

// ---- Name resolution and text conversion ----

int iplib_gethostbyname_r(const char* name, hostent* result, char* buf, unsigned bufLen,
                          hostent** out, int* error) {
    // Gives the later writes to *error a target when the caller passed null.
    int dummy = 0;
    if (!error) error = &dummy;
    if (out) *out = nullptr;
    if (!result || !buf || !out) {
        *error = EINVAL;
        return -1;
    }
    unsigned ip = 0;
    int gaiErr = 0;
    int r = LookupIPv4(name, &ip, &gaiErr);
    // *error can hold a resolver code, as here, or an errno value such as EINVAL or ERANGE; a
    // return of -1 marks the failure in either case.
    if (r != 1) {
        *error = r == 0 ? gaiErr : EAI_FAMILY;
        return -1;
    }
    // Layout in buf: address list (2 pointers), alias list (1 pointer), address, name.
    const uintptr_t align = alignof(char*);
    // Bytes to skip until buf is aligned for pointers: with 8-byte pointers, a buf 5 past a
    // boundary skips 3. The outer % turns 8 into 0 for an aligned buf.
    const uintptr_t skip = (align - reinterpret_cast<uintptr_t>(buf) % align) % align;
    // name is not null here, since LookupIPv4 fails for null.
    const size_t nameLen = strlen(name);
    // With 8-byte pointers and an aligned buf, the name "host" needs 24 + 4 + 4 + 1 = 33 bytes.
    // Nothing is written to buf unless all of it fits.
    const size_t need = skip + 3 * sizeof(char*) + 4 + nameLen + 1;
    if (need > bufLen) {
        *error = ERANGE;
        return -1;
    }
    char** lists = reinterpret_cast<char**>(buf + skip);
    char* addr = buf + skip + 3 * sizeof(char*);
    char* hname = addr + 4;
    memcpy(addr, &ip, 4);
    memcpy(hname, name, nameLen + 1);
    lists[0] = addr;
    lists[1] = nullptr;
    lists[2] = nullptr;
    // The pointers in result lead into buf, so buf must live and stay unchanged as long as result
    // is used.
    result->h_name = hname;
    // The third pointer is null and by itself forms an empty alias list.
    result->h_aliases = lists + 2;
    result->h_addrtype = AF_INET;
    result->h_length = 4;
    result->h_addr_list = lists;
    *out = result;
    *error = 0;
    return 0;
}

// A numeric text is converted without a lookup. *ip is in network order, and 0 on failure; ip may
// be null when just the outcome matters.
int GetHostIP(const char* name, unsigned* ip, String& err) {
    err = "";
    unsigned a = 0;
    if (name && ParseInetAddr(name, -1, &a)) {
        if (ip) *ip = a;
        return 1;
    }
    int gaiErr = 0;
    int r = LookupIPv4(name, &a, &gaiErr);
    if (r == 1) {
        if (ip) *ip = a;
        return 1;
    }
    if (ip) *ip = 0;
    err = r == 0 ? kResolveFailed : kBadAddress;
    return -2;
}

// Returns the first IPv4 address the host's own name resolves to, in network order, or 0 if any
// step fails.
unsigned GetMyIP() {
    char name[256];
    if (gethostname(name, 255) != 0) return 0;
    // gethostname need not terminate a name it cuts; with a size of 255, index 254 is the last
    // byte it may write.
    name[254] = '\0';
    unsigned ip = 0;
    String err;
    if (GetHostIP(name, &ip, err) != 1) return 0;
    return ip;
}

// Cuts the text to len - 1 characters and always terminates it, provided dst is not null and len
// is positive.
char* inet_ntoa_safe(in_addr addr, char* dst, int len) {
    if (!dst || len <= 0) return dst;
    // Formatted here rather than by inet_ntoa, whose static buffer other threads share.
    const uint32_t h = ntohl(addr.s_addr);
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>((h >> 24) & 0xff),
             static_cast<unsigned>((h >> 16) & 0xff), static_cast<unsigned>((h >> 8) & 0xff),
             static_cast<unsigned>(h & 0xff));
    size_t n = strlen(text);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
    return dst;
}

String IP2String(unsigned ip) {
    char buf[24];
    in_addr a;
    a.s_addr = ip;
    return String(inet_ntoa_safe(a, buf, sizeof(buf)));
}

// The result is 0 in every case, even when there is no buffer to write to.
int iplib_strerror_r(int err, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    PlatformErrorText(err, buf, static_cast<size_t>(size));
    return 0;
}

String GetErrorStr(int err) {
    char buf[1024];
    iplib_strerror_r(err, buf, sizeof(buf));
    return String(buf);
}

// Reads one to four dotted parts, each decimal, octal or hexadecimal, into a network-order
// address. *ip is written on success alone, and a null ip makes this a pure syntax check.
int ParseInetAddr(const char* s, int len, unsigned* ip) {
    if (!s) return 0;
    if (len < 0) {
        size_t n = strlen(s);
        len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    }
    uint32_t parts[4];
    int count = 0;
    int i = 0;
    for (;;) {
        // Each part must start with a digit, so "", "1." and "1..2" all fail.
        if (i >= len || !(s[i] >= '0' && s[i] <= '9')) return 0;
        int base = 10;
        // A leading zero selects the base: "010" is 8 and "0x10" is 16. A lone "0" is an octal
        // part with no further digits and gives 0.
        if (s[i] == '0') {
            i++;
            if (i < len && (s[i] == 'x' || s[i] == 'X')) {
                base = 16;
                i++;
                // Without this test "0x" would pass as 0.
                if (i >= len || !isxdigit(static_cast<unsigned char>(s[i]))) return 0;
            } else {
                base = 8;
            }
        }
        uint64_t val = 0;
        while (i < len) {
            const char c = s[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else break;
            if (d >= base) return 0;  // 8 or 9 in an octal part
            val = val * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            // Tested after each digit, so the 64-bit val cannot overflow however long the text is.
            if (val > 0xffffffffu) return 0;
            i++;
        }
        if (i < len && s[i] == '.') {
            // A part followed by a dot is a single byte, and at most three dots are allowed:
            // "256.1" and "1.2.3.4.5" both fail.
            if (count >= 3 || val > 0xff) return 0;
            parts[count++] = static_cast<uint32_t>(val);
            i++;
            continue;
        }
        parts[count++] = static_cast<uint32_t>(val);
        break;
    }
    // As inet_addr: the number may be followed only by the end or white space.
    if (i < len && s[i] != '\0' && !isspace(static_cast<unsigned char>(s[i]))) return 0;

    uint32_t h = 0;
    const uint32_t last = parts[count - 1];
    switch (count) {
        case 1: h = last; break;
        case 2:
            if (last > 0xffffffu) return 0;
            h = (parts[0] << 24) | last;
            break;
        case 3:
            if (last > 0xffffu) return 0;
            h = (parts[0] << 24) | (parts[1] << 16) | last;
            break;
        default:
            if (last > 0xffu) return 0;
            h = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | last;
            break;
    }
    if (h == 0xffffffffu) return 0;
    if (ip) *ip = htonl(h);
    return 1;
}
