// IPv4 and IPv6 sockets, name resolution, address and error texts, and the address-list filter:
// the one header of the net module, whose files each hold one concern (iplib.cpp sockets,
// iplib_addr.cpp addresses of both families, iplib_resolve.cpp resolution and texts,
// iplib_syncsocket.cpp TSyncSocket, iplib_filter.cpp the address filter).
//
// Every function is synchronous and bounded by its time-out. Result codes shared by the
// connect, send and receive functions:
//    1  success (connected)          -3  the socket cannot be created
//    0  time-out ("Timeout")         -4  sending failed
//   -2  the host name does not resolve   -5  receiving failed
//                                    -6  the connection failed
// The detailed text of a failure goes to the caller's error String; nothing here logs.
//
// Peers are TIPAddr, IPv4 or IPv6. An unsigned address is IPv4 in network byte order (as in
// in_addr) unless a comment says host order. Ports are host-order integers. A host text may
// be an IPv4 address, an IPv6 address (bare or in brackets: ::1, [::1]) or a name.
//
// Thread safety: every function may be called from any number of threads at once.
// iplib_mutex serialises the calls into the system library whose results live in shared
// static storage (the resolver's error texts); it is held only for such a call
// and the copying of its result, and no other lock is ever taken while it is held, so
// callers may hold their own lock (the log lock) around any function of this module.
//
// Descriptors made here carry close-on-exec, so child processes never inherit them.
#ifndef ZIB_NET_IPLIB_H
#define ZIB_NET_IPLIB_H

#include <netinet/in.h>
#include <netdb.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include "util/platform.h"
#include "util/qdstring.h"

extern pthread_mutex_t iplib_mutex;

// ---- Addresses of both families ----

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always held as
// the IPv4 address it carries, so a peer reaching a dual-stack socket over IPv4 is the same
// peer, judged by the same rules and shown by the same text, as over an IPv4 socket.
struct TIPAddr {
    int family;               // AF_INET, AF_INET6, or 0 for no address
    unsigned char bytes[16];  // network order; the first 4 of them for AF_INET

    TIPAddr();
    // Implicit on purpose: an IPv4 address is a TIPAddr. 0.0.0.0 is no address, as it was
    // for the events that belong to no connection.
    TIPAddr(in_addr a);  // NOLINT(google-explicit-constructor)
    bool operator==(const TIPAddr& o) const;
    bool operator!=(const TIPAddr& o) const { return !(*this == o); }
};

// addr with a mapped IPv6 address turned into the IPv4 address it carries (for a TIPAddr
// filled in by hand; every function here takes its addresses through this).
TIPAddr NormalIPAddr(const TIPAddr& addr);

// The IPv4 address ip (network order) as a TIPAddr, 0.0.0.0 included.
TIPAddr IPAddrV4(unsigned ip);

// The address of a socket address of either family (mapped IPv6 becomes IPv4). Returns 1,
// or 0 (out empty) for another family or a short length.
int IPAddrFromSockaddr(const sockaddr* sa, unsigned len, TIPAddr& out);

// An address text of either family: the inet_addr number grammar (ParseInetAddr) for IPv4,
// the standard IPv6 text (RFC 4291 section 2.2) otherwise, whole and without brackets. Reads
// at most len bytes of s (len -1: up to the NUL). Returns 1 with out set, or 0.
int ParseIPAddr(const char* s, int len, TIPAddr& out);

// Longest text of an address and its NUL (INET6_ADDRSTRLEN).
const int IPADDR_TEXT_SIZE = 46;

// The key by which peers share the sessions: an IPv4 address (host order), or the /64
// prefix of an IPv6 address, which is one site's or host's, any of whose 2^64 addresses it
// may use. The two kinds meet only for IPv6 prefixes in ::/32, which no peer comes from
// (::1 is 0, as 0.0.0.0 is).
uint64_t IPAddrShareKey(const TIPAddr& addr);

// The canonical text of addr (dotted decimal; IPv6 as RFC 5952 writes it: lower case, no
// leading zeros, the longest run of two or more zero groups as "::"), at most len - 1
// characters and a NUL, into dst; "" for no address. Returns dst.
char* IPAddrText(const TIPAddr& addr, char* dst, int len);
String IPAddrString(const TIPAddr& addr);

// Texts of the result codes, indexed by code + 7: ipErrMsg[0] is code -7 ("Winsock error"),
// ipErrMsg[7] is code 0 ("Timeout"). Codes -1 and -7 are never produced here.
extern const char* const ipErrMsg[8];

// ---- Waiting and sending (for every module that talks over a socket) ----

// Milliseconds of a clock that never jumps (not the time of day): for deadlines.
inline int64_t MonotonicMs() { return PlatformMonotonicMs(); }

// Waits until fd reports one of events (poll's POLLIN, POLLOUT), at most timeoutMs
// (negative: no limit). Returns 1 when ready (an error or hang-up of the peer counts as
// ready: the next call reports it), 0 on time-out, -1 on failure with errno set (EBADF for a
// descriptor that is not open). A signal does not shorten the wait.
int WaitFd(int fd, short events, int64_t timeoutMs);

// Sends all len bytes, never raising SIGPIPE. On a non-blocking socket each wait for room is
// bounded by timeoutMs (negative: no limit): a peer that takes nothing for that long is
// given up. Returns 1, 0 on such a time-out, -1 on failure with errno set (EPIPE when the
// peer has gone). A blocking socket waits in the system's send as long as it takes.
int SendAll(int fd, const char* p, int len, int64_t timeoutMs, int flags = 0);

// ---- Listening ----

// The listening sockets of one address to listen on: one, or, for every address of both
// families where the system will not have one IPv6 socket take IPv4 peers too, an IPv6-only
// socket (fd[0]) and an IPv4 one (fd[1]) on the same port. A plain value: the one who opened
// them closes them (CloseListenSockets).
const int LISTEN_SOCKETS_MAX = 2;
struct TListenSockets {
    int fd[LISTEN_SOCKETS_MAX] = {-1, -1};
    int count = 0;
    bool operator==(const TListenSockets& o) const;
    bool operator!=(const TListenSockets& o) const { return !(*this == o); }
};

// How TcpListen goes about all addresses.
struct TListenOptions {
    // Take the two sockets, as where the system refuses the dual-stack one.
    bool refuseDualStack = false;
};

// Opens listening TCP sockets (backlog 512, reuse-address set) on host:service into out.
// host null means all local addresses of both families: one IPv6 socket that takes IPv4
// peers too where the system allows it, else an IPv6-only and an IPv4 socket on one port
// (both non-blocking: a connection one accepting thread saw may be taken by another first),
// else, without IPv6, the IPv4 wildcard alone. Returns the number of sockets (descriptors
// always above 2), or 0 with out empty and err set: the resolver's text, "socket() or
// bind() error" or "listen() error", each followed by ": ", the address ("all addresses" for a
// null host), " port ", the port and, where the system gave one, ": " and its reason. addrLen, when not null, receives the length of the
// first socket's bound address.
int TcpListen(const char* host, const char* service, TListenSockets& out, unsigned* addrLen,
              String& err, const TListenOptions& options = TListenOptions());
int TcpListen(const char* host, int port, TListenSockets& out, unsigned* addrLen, String& err,
              const TListenOptions& options = TListenOptions());

// Whether a and b are one IPv4 or IPv6 socket address (family, address and port); false for
// any other family.
bool SockaddrEqual(const sockaddr* a, const sockaddr* b);

// Takes over the count listening sockets fds (an earlier image of this process opened them
// with TcpListen and left them open across execve) when they are what TcpListen would open
// for host:port now: TCP sockets in the listening state, each bound to an address that host
// names (a wildcard for a null host) with that port. Returns count with out filled, each
// close-on-exec again, and addrLen (when not null) set as TcpListen sets it; 0 with out empty
// when they are not, which leaves them to the caller.
int TcpListenAdopt(const char* host, int port, const int* fds, int count, TListenSockets& out,
                   unsigned* addrLen);

// Shuts every socket of socks down, closes it and leaves socks empty.
void CloseListenSockets(TListenSockets& socks);

// Accepts a connection on one of socks (PlatformAccept: close-on-exec, non-blocking when
// nonBlocking). One socket is accepted on as it is (a blocking one waits in the system);
// of two, the first ready within waitMs (negative: no limit) is, the sockets taken in turn
// so that neither family waits behind the other. Returns the connection with addr and len
// filled in, or -1 with errno (EAGAIN: none came in time, or another took it first).
int AcceptAny(const TListenSockets& socks, sockaddr* addr, socklen_t* len, int nonBlocking,
              int waitMs);

// ---- Name resolution and text conversion ----

// Serialised-safe IPv4 host lookup with the conventional signature. On success returns 0
// and sets *out = result; result describes the first IPv4 address (h_addrtype AF_INET,
// h_length 4, a one-entry h_addr_list, h_name the looked-up name, no aliases), all stored
// in buf, which must stay alive while result is used. On failure returns -1 with *error
// set to the resolver's code (EAI_*), or ERANGE when bufLen is too small for the result.
int iplib_gethostbyname_r(const char* name, hostent* result, char* buf, unsigned bufLen,
                          hostent** out, int* error);

// A name in the inet_addr number grammar is converted without a lookup; any other name is
// looked up (first IPv4 address). Returns 1 with *ip set (network order), or -2 with
// err "Cannot resolve server name to IP address" (lookup failed) or
// "Name resolution error: unknown address structure" (found address is not 4 bytes).
int GetHostIP(const char* name, unsigned* ip, String& err);

// IPv4 address (network order) of the local host name, or 0 when it cannot be found.
unsigned GetMyIP();

// Dotted decimal text of addr into dst: at most len - 1 characters and a NUL. Returns dst.
char* inet_ntoa_safe(in_addr addr, char* dst, int len);

// Dotted decimal text of ip (network order).
String IP2String(unsigned ip);

// The system's text for error number err, at most size - 1 characters and a NUL, into buf.
// Returns 0. (Named apart from the C library's own strerror_r, whose GNU and XSI forms differ.)
int iplib_strerror_r(int err, char* buf, int size);

// The system's text for error number err.
String GetErrorStr(int err);

// The inet_addr number grammar: one to four parts separated by '.', each decimal,
// octal (leading 0) or hexadecimal (leading 0x); the last part fills the remaining bytes
// (10 is 0.0.0.10, 1.2 is 1.0.0.2). Trailing white space is allowed. Reads at most len
// bytes of s (len -1: up to the NUL). Returns 1 with *ip set (network order), or 0 for a
// malformed text and for 255.255.255.255, which inet_addr cannot tell from its error value.
int ParseInetAddr(const char* s, int len, unsigned* ip);

// ---- Connecting and exchanging ----
//
// With a time-out above 0, the lookup of a name counts against it: a name server that does
// not answer gives -2 ("Cannot resolve server name to IP address: no answer in time") when
// the time is up, the lookup going on unseen until the resolver gives up.

// Creates a TCP socket and connects it to host:port. timeoutMs 0 is a plain blocking
// connect; otherwise the socket is non-blocking from then on and the connect waits at most
// timeoutMs. Returns 1 with sock set to the connected descriptor, which the caller then
// owns and closes; on any other result (0, -2, -3, -6) the socket is already closed and
// sock is -1.
int PerformConnect(int& sock, const char* host, int port, int timeoutMs, String& err);

// PerformConnect and close: the connect result.
int TCPConnect(const char* host, int port, int timeoutMs, String& err);

// One TCP exchange: connect (timeoutMs), send the sendLen bytes (if sendLen > 0), then, if
// recvSize > 0, wait up to timeoutMs and receive once at most recvSize bytes into recvBuf.
// Returns the received byte count when recvSize > 0 (0 with an empty err when the peer
// closed without sending), 1 when nothing was to be received, or 0 ("Timeout"), -2, -3,
// -4, -5, -6. The socket is closed on every path.
int SendReceiveTCPPacket(const char* host, int port, int timeoutMs, void* sendBuf, void* recvBuf,
                         int sendLen, int recvSize, String& err);

// One UDP exchange: one datagram of sendLen bytes to host:port (if sendLen > 0), then, if
// recvSize > 0, wait up to timeoutSec whole seconds for one datagram from any sender and
// receive at most recvSize bytes of it. Returns the received byte count when recvSize > 0,
// else the number of bytes sent, or 0 ("Timeout"), -2, -3, -4, -5. The socket is closed
// on every path.
int SendReceiveUDPPacket(const char* host, int port, int timeoutSec, void* sendBuf, void* recvBuf,
                         int sendLen, int recvSize, String& err);

// A synchronous socket owned by one thread; closes its descriptor when destroyed.
class TSyncSocket {
public:
    int sock;          // descriptor, -1 when closed
    int protocol;      // 1: TCP; any other value: UDP
    String lastError;  // text of the last failure, empty after success

    explicit TSyncSocket(int protocol);
    ~TSyncSocket();
    TSyncSocket(const TSyncSocket&) = delete;
    TSyncSocket& operator=(const TSyncSocket&) = delete;

    // TCP: PerformConnect (timeoutMs 0 is a blocking connect). UDP: a datagram socket bound
    // to the destination, no packet is exchanged. Closes a socket held before. Returns 1,
    // or the failure code (-2, -3, -6, or 0 on a TCP time-out) with lastError set.
    int Connect(const char* host, int port, int timeoutMs);
    // One send of len bytes: the number accepted, 0 when len <= 0, or -4.
    int SendBuf(const char* buf, int len, int reserved);
    int SendString(const String& s, int reserved);
    // Sends all len bytes, each wait for room bounded by timeoutMs (negative: no limit), as
    // SendAll does. The socket is non-blocking from then on, since a blocking send waits in
    // the system for as long as the peer reads nothing. Returns len, 0 when len <= 0, 0 with
    // "Timeout" when the peer took nothing for timeoutMs (part of the data may have gone
    // out), or -4 with the system's text (also when the peer went away midway).
    int SendAllWithin(const char* buf, int len, int timeoutMs);
    // Empties s, waits up to timeoutMs, then receives once up to 20480 bytes into s.
    // Returns the byte count (0 when the peer closed), 0 with "Timeout", or -5.
    int ReadString(String& s, int timeoutMs);
    // 0 when closed; else 1 unless a 5 ms readiness check of the socket fails.
    int Connected();
    void Disconnect();
};

// ---- Address-list filter ----

// 1 for '0'-'9', ',', '-' and '.', the only characters an address list is made of.
int islistsetchar(char c);

// Reads the next item (an address or a range a-b) from the front of list and removes it.
// from and to are host order; from 0 means no further item (or an invalid item, with err
// "Invalid IP address (<text>) specified"); to 0 means a single address. An invalid second
// address sets err and leaves the item a single address.
void getitem(String& list, unsigned& from, unsigned& to, String& err);

// 1 when peer matches an item of list, else 0. The IPv4 grammar (getitem) reads the list with
// characters other than those of islistsetchar dropped first, ranges in either order; its
// scan ends at an invalid first address or an item 0.0.0.0. Beside it, a word of the list
// (between ',', blanks and line ends) that contains ':' and reads as an IPv6 address, prefix
// (2001:db8::/32) or range a-b is an IPv6 item: it is taken out of the text the IPv4 grammar
// reads (where it acts as a ','), and admits the IPv6 peers it covers; an IPv4 peer only by
// an item wholly in the mapped block that covers its mapped form (::ffff:10.0.0.0/104 admits
// 10.0.0.0/8; ::/0 admits no IPv4 peer). err receives a description of a fault in the
// list ("Invalid IP address (...) specified", else "Illegal character (c) specified"), or
// is empty; it never changes the answer.
int IPAllowed(const TIPAddr& peer, const String& list, String& err);
// The same for an IPv4 address ip (network order).
int IPAllowed(unsigned ip, const String& list, String& err);
// The same for an address text of either family (ParseIPAddr); 0 (err empty) when ip is not
// a valid address.
int IPAllowed(const char* ip, const String& list, String& err);

// Connection filter: 1 when peer is one of the items of filterList, which are separated by
// CR and/or LF (the active filter items). An IPv4 peer's dotted decimal text must equal an
// item as a whole (no address-list grammar applies); an item that contains ':' is an IPv6
// address, prefix or range (as in IPAllowed, the whole item), which admits the peers it
// covers as IPAllowed says.
int IPInFilterList(const TIPAddr& peer, const String& filterList);
int IPInFilterList(in_addr peer, const String& filterList);

#endif
