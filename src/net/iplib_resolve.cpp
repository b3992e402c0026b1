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
#include <new>
#include <pthread.h>
#include <time.h>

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

const char kResolveFailed[] = "Cannot resolve server name to IP address";
const char kBadAddress[] = "Name resolution error: unknown address structure";
const char kLookupTooLong[] = "Cannot resolve server name to IP address: no answer in time";

// getaddrinfo of name alone (no service) for family and socktype: one entry per address, not
// one per socket type.
int GetAddrInfo(const char* name, int family, int socktype, addrinfo** res) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    *res = nullptr;
    return getaddrinfo(name, nullptr, &hints, res);
}

// One lookup on a thread of its own, which a caller may stop waiting for. The record is
// shared by the two: whoever lets go last frees it, so a lookup that ends after its caller has
// left touches nothing but the record and frees what it found itself.
struct TLookup {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int holders;  // 2 while both the caller and the thread hold the record
    int done;
    int rc;
    addrinfo* res;
    int family, socktype;
    String name;
};

// Lookup threads that may be running at once: each waits on the name servers for their own
// time-out after its caller gave up, so a silent name server must not let them pile up.
const int kMaxLookups = 64;
pthread_mutex_t lookupsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lookupsFree;
pthread_once_t lookupsOnce = PTHREAD_ONCE_INIT;
int lookupsRunning = 0;

void InitLookupsFree() { PlatformCondInitMonotonic(&lookupsFree); }

// Lets go of l; the last holder frees it with what it found.
void Release(TLookup* l) {
    int last;
    {
        TMutexLock g(l->lock);
        last = --l->holders == 0;
    }
    if (!last) return;
    if (l->res) freeaddrinfo(l->res);
    pthread_cond_destroy(&l->cond);
    pthread_mutex_destroy(&l->lock);
    delete l;
}

void* LookupThread(void* arg) {
    TLookup* l = static_cast<TLookup*>(arg);
    addrinfo* res = nullptr;
    const int rc = GetAddrInfo(l->name.Data(), l->family, l->socktype, &res);
    {
        TMutexLock g(l->lock);
        l->rc = rc;
        l->res = res;
        l->done = 1;
        pthread_cond_signal(&l->cond);
    }
    Release(l);
    {
        TMutexLock g(lookupsLock);
        lookupsRunning--;
        pthread_cond_signal(&lookupsFree);
    }
    return nullptr;
}

// deadline = now + ms on the monotonic clock.
void DeadlineIn(int64_t ms, timespec& deadline) {
    PlatformMonotonicNow(deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
}

// Takes a place for a lookup thread by the deadline: 1, or 0 when every place stayed taken.
int TakeLookupPlace(const timespec& deadline) {
    pthread_once(&lookupsOnce, InitLookupsFree);
    TMutexLock g(lookupsLock);
    while (lookupsRunning >= kMaxLookups)
        if (pthread_cond_timedwait(&lookupsFree, &g.Mutex(), &deadline) == ETIMEDOUT &&
            lookupsRunning >= kMaxLookups)
            return 0;
    lookupsRunning++;
    return 1;
}

void GiveLookupPlace() {
    TMutexLock g(lookupsLock);
    lookupsRunning--;
    pthread_cond_signal(&lookupsFree);
}

const int kLookupFailed = 0;
const int kLookupTimedOut = -1;

// GetAddrInfo bounded by waitMs (below 0: as long as the resolver takes). 1 with *res (the
// caller frees it), kLookupFailed when the name does not resolve, kLookupTimedOut when the
// answer did not come in time (the lookup then ends on its own thread).
int LookupWithin(const char* name, int family, int socktype, int64_t waitMs, addrinfo** res) {
    *res = nullptr;
    // A numeric address needs no name server.
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(name, nullptr, &hints, res) == 0) return *res ? 1 : kLookupFailed;
    *res = nullptr;
    if (waitMs < 0)
        return GetAddrInfo(name, family, socktype, res) == 0 && *res ? 1 : kLookupFailed;

    timespec deadline;
    DeadlineIn(waitMs, deadline);
    if (!TakeLookupPlace(deadline)) return kLookupTimedOut;
    TLookup* l = new (std::nothrow) TLookup;
    if (l == nullptr) {
        GiveLookupPlace();
        return kLookupFailed;
    }
    pthread_mutex_init(&l->lock, nullptr);
    PlatformCondInitMonotonic(&l->cond);
    l->holders = 2;
    l->done = 0;
    l->rc = 0;
    l->res = nullptr;
    l->family = family;
    l->socktype = socktype;
    l->name = name;
    l->name.SetZero();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // As much stack as a session's, where lookups used to run: the resolver and the name
    // service modules keep their buffers there.
    pthread_attr_setstacksize(&attr, PlatformThreadStackSize(512 * 1024));
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, LookupThread, l);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        // No thread to be had: the lookup is made here, as long as it takes.
        GiveLookupPlace();
        l->holders = 1;
        Release(l);
        return GetAddrInfo(name, family, socktype, res) == 0 && *res ? 1 : kLookupFailed;
    }

    int result = kLookupTimedOut;
    {
        TMutexLock g(l->lock);
        while (!l->done)
            if (pthread_cond_timedwait(&l->cond, &g.Mutex(), &deadline) == ETIMEDOUT && !l->done)
                break;
        if (l->done) {
            result = l->rc == 0 && l->res ? 1 : kLookupFailed;
            if (result == 1) {
                *res = l->res;
                l->res = nullptr;
            }
        }
    }
    Release(l);
    return result;
}

// First IPv4 address of name. Returns 1 with *ip (network order), 0 when the lookup fails
// (*gaiErr set), -1 when the answer is not a 4-byte address.
int LookupIPv4(const char* name, unsigned* ip, int* gaiErr) {
    *gaiErr = 0;
    if (!name) {
        *gaiErr = EAI_NONAME;
        return 0;
    }
    addrinfo* res = nullptr;
    int rc = GetAddrInfo(name, AF_INET, SOCK_STREAM, &res);
    if (rc != 0) {
        *gaiErr = rc;
        return 0;
    }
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

int ResolveHost(const char* host, int port, int socktype, TDestList& out, String& err,
                int64_t waitMs) {
    err = "";
    out.count = 0;
    if (!host) {
        err = kResolveFailed;
        return -2;
    }
    String name(host);
    if (name.Length() >= 2 && name[1] == '[' && name[name.Length()] == ']')
        name = name.Copy(2, name.Length() - 2);
    name.SetZero();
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
    addrinfo* res = nullptr;
    const int found = LookupWithin(name.Data(), AF_UNSPEC, socktype, waitMs, &res);
    if (found != 1) {
        err = found == kLookupTimedOut ? kLookupTooLong : kResolveFailed;
        return -2;
    }
    AddrInfoOwner owner(res);
    for (addrinfo* ai = res; ai && out.count < TDestList::kMax; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        sockaddr_storage& d = out.addr[out.count];
        memset(&d, 0, sizeof(d));
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            memcpy(&sin, ai->ai_addr, sizeof(sin));
            sin.sin_port = netPort;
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
