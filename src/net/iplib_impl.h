// Shared internals of the net module's own files; not for use outside src/net/.
#ifndef ZIB_NET_IPLIB_IMPL_H
#define ZIB_NET_IPLIB_IMPL_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "util/fd.h"
#include "util/qdstring.h"

namespace iplib_impl {

extern const char kTimeout[];

class AddrInfoOwner {
public:
    explicit AddrInfoOwner(addrinfo* ai) : ai_(ai) {}
    ~AddrInfoOwner() {
        if (ai_) freeaddrinfo(ai_);
    }
    AddrInfoOwner(const AddrInfoOwner&) = delete;
    AddrInfoOwner& operator=(const AddrInfoOwner&) = delete;

private:
    addrinfo* ai_;
};

// A socket that child processes do not inherit, above the standard streams, that never
// raises SIGPIPE. Returns the descriptor, or -1 with errno.
int OpenSocket(int domain, int type, int protocol);

// recv that goes on after a signal.
ssize_t RecvRetry(int fd, void* buf, int size);

inline bool ValidPort(int port) { return port >= 0 && port <= 65535; }

// The socket addresses a host text names, in the resolver's order, each with port.
struct TDestList {
    static const int kMax = 8;
    sockaddr_storage addr[kMax];
    socklen_t len[kMax];
    int count;
};

// Destination addresses of host:port for sockets of socktype: an IPv4 text in the inet_addr
// grammar without a lookup, else an IPv6 text (brackets allowed: [::1]) or a name through the
// resolver, both families. A lookup that takes longer than waitMs (below 0: no limit) is
// given up. Returns 1 with at least one address, or -2 with err set.
int ResolveHost(const char* host, int port, int socktype, TDestList& out, String& err,
                int64_t waitMs = -1);

// A socket of type for the first address of dest whose family the system has; pick is its
// index. Returns the descriptor, or -1 with errno of the last failure.
int OpenFirstSocket(const TDestList& dest, int type, int& pick);

// The resolver's text for a getaddrinfo code.
String GaiText(int code);

}  // namespace iplib_impl

#endif
