// Shared internals of the net module's own files; not for use outside src/net/.
#ifndef ZIB_NET_IPLIB_IMPL_H
#define ZIB_NET_IPLIB_IMPL_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include "util/qdstring.h"

namespace iplib_impl {

extern const char kTimeout[];

// Owns one descriptor until released.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner() {
        if (fd_ >= 0) close(fd_);
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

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

// Destination address for host:port. Returns 1, or -2 with err set.
int BuildAddr(const char* host, int port, sockaddr_in& sa, String& err);

// The resolver's text for a getaddrinfo code.
String GaiText(int code);

}  // namespace iplib_impl

#endif
