// Serving benchmark: keeps N connections busy against the agent and against peer agents, and
// reports requests per second, the 50th and 99th percentile latency and each agent's CPU
// time per request, with the ratios ours/peer.
//
// Every connection carries one request, as every protocol here requires: connect, send,
// read the whole reply, wait for the agent to close, close, repeat. Latency is measured from
// the start of the connect to the last byte of the reply. Each worker thread owns one
// connection slot. The peers:
//   zbx        Zabbix agent, plaintext "agent.ping" (what no encryption costs)
//   zbx-psk    the same over TLS 1.2 with a plain pre-shared key (only PSK offered)
//   zbx-ecdhe  the same over TLS 1.2 ECDHE-PSK (what the agent picks when offered both)
//   nrpe       NRPE over TLS with anonymous ECDH, its "true" command (/bin/true)
// and, given --other-port, a second build of this agent ("zib-other", say the code before a
// change), measured the same way in the same run. With --floor, the floor of our agent's
// figures in the same run: "floor", a bare server in a child process that accepts, reads the
// same sealed request, writes as many bytes as our agent's reply (the end of the stream in the
// same segment) and closes; and the cipher work of one "GetInfo" on the agent's side (opening
// the request, sealing the reply of the same text), measured on this thread's CPU clock.
// Floor CPU per request = the bare server's + the cipher work.
//
//   bench_load --zib-port P [--zbx-port Q] [--zbx-tls] [--psk-identity ID --psk-file F]
//              [--nrpe-port R] [--conns 1,16,64] [--duration S] [--rounds K] [--warmup S]
//              [--password-file FILE] [--timeout MS] [--verify-every K]
//              [--zib-pid PID] [--zbx-pid PID] [--nrpe-pid PID]
//              [--other-port P --other-pid PID] [--floor]
//
// For each connection count the agents take turns: K rounds (default 2) of each agent in
// order, each round a warm-up (default 0.5 s) and duration/K seconds measured.
//   bench_load --free-ports N      prints N free TCP ports on 127.0.0.1 and exits
//
// The password comes from --password-file (first line) or the environment variable
// ZIB_PASSWORD. Only loopback addresses are ever contacted.
//
// Every request to our agent is sealed with a fresh random session key just before it is
// sent, so no cache of key schedules on the agent's side can profit from repeated keys. The
// head of every reply is opened and checked ("200", then the status lines); one reply in K
// (--verify-every, default 16) is opened whole. The peers' replies are all checked.
// The client keeps the password's key schedule and derives the session key's once per
// request, for sealing the request and opening the reply, as a monitoring server would;
// --library-client adds a row "zib-lib" of the same agent through the client library's
// calls (zqBuildRequestPacket, zqOpenReply), which derive them anew on every call.
// "opened" counts the replies checked whole. Given the agents' process ids, it also reports
// each agent's CPU time per request (the process, its live children and the children it has
// waited for, where the system has the figures), split into user and kernel time where the
// system tells them apart; "client u/k" is this program's own user and kernel time per
// request over the same runs (the clients' side of the round trip: connecting, sealing the
// request, TLS on the peers' rows, opening and checking the reply).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <random>
#ifdef __linux__
#include <sched.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef ZIB_BENCH_GNUTLS
#include <gnutls/gnutls.h>
#endif

#include <csignal>
#include <memory>
#include <sys/wait.h>

#include "bench_util.h"
#include "net/iplib.h"
#include "protocol/client.h"
#include "protocol/ciplib.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"
#include "util/platform.h"
#include "util/qdstring.h"

namespace {

using bench::NowMicros;
using bench::ParseInt;
using bench::ReadFirstLine;

const char* const HOST = "127.0.0.1";

// Milliseconds left until deadline (µs on the monotonic clock), at least 0.
int MsLeft(int64_t deadline) {
    int64_t left = (deadline - NowMicros() + 999) / 1000;
    if (left < 0) return 0;
    if (left > INT_MAX) return INT_MAX;
    return (int)left;
}

// A connected socket, closed when it goes out of scope.
class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd = -1;
};

// Waits until fd is ready for events or deadline passes. 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, int64_t deadline) {
    for (;;) {
        pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int rc = poll(&p, 1, MsLeft(deadline));
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Non-blocking connect to 127.0.0.1:port, finished within the deadline.
int ConnectLoopback(Socket& s, int port, int64_t deadline, const char*& error) {
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (s.fd < 0) {
        error = "socket";
        return 0;
    }
    int flags = fcntl(s.fd, F_GETFL, 0);
    if (flags < 0 || fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error = "fcntl";
        return 0;
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, HOST, &a.sin_addr);
    if (connect(s.fd, (sockaddr*)&a, sizeof a) == 0) return 1;
    if (errno != EINPROGRESS && errno != EINTR) {
        error = errno == ECONNREFUSED ? "connection refused" : "connect";
        return 0;
    }
    if (WaitFor(s.fd, POLLOUT, deadline) != 1) {
        error = "connect timed out";
        return 0;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr != 0) {
        error = soerr == ECONNREFUSED ? "connection refused" : "connect failed";
        return 0;
    }
    return 1;
}

int SendAll(int fd, const char* p, int n, int64_t deadline, const char*& error) {
    while (n > 0) {
        ssize_t w = send(fd, p, (size_t)n, 0);
        if (w > 0) {
            p += w;
            n -= (int)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(fd, POLLOUT, deadline) != 1) {
                error = "send timed out";
                return 0;
            }
            continue;
        }
        error = "send failed";
        return 0;
    }
    return 1;
}

// Reads exactly n bytes. 0 with error set on time-out, failure or early close.
int ReadExact(int fd, char* p, int n, int64_t deadline, const char*& error) {
    while (n > 0) {
        ssize_t r = recv(fd, p, (size_t)n, 0);
        if (r > 0) {
            p += r;
            n -= (int)r;
            continue;
        }
        if (r == 0) {
            error = "closed before the whole reply";
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitFor(fd, POLLIN, deadline) != 1) {
                error = "reply timed out";
                return 0;
            }
            continue;
        }
        error = "recv failed";
        return 0;
    }
    return 1;
}

// After a whole reply the agent must close without sending more.
int WaitPeerClose(int fd, int64_t deadline, const char*& error) {
    char c;
    for (;;) {
        ssize_t r = recv(fd, &c, 1, 0);
        if (r == 0) return 1;
        if (r > 0) {
            error = "bytes after the reply";
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return 1;  // closed; the reply was already complete
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitFor(fd, POLLIN, deadline) != 1) {
                error = "agent did not close after the reply";
                return 0;
            }
            continue;
        }
        error = "recv failed";
        return 0;
    }
}

uint32_t Le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// CPU seconds (user + system) of a process, its live children and the children it has
// waited for (the peers serve from child processes); -1 when unknown or pid is 0. user
// receives the user part (-1 where the system tells only the sum).
double ProcessTreeCpu(long pid, double& user) {
    user = -1;
    return pid > 0 ? support::ProcessCpuSeconds((pid_t)pid, true, nullptr, &user) : -1;
}

// This process's own user and system CPU seconds: the clients' cost, all worker threads.
void OwnCpu(double& user, double& system) {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    user = (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6;
    system = (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
}

// ---- the protocols ----

enum Kind {
    KIND_ZIB,
    KIND_ZIB_OTHER,
    KIND_FLOOR,
    KIND_ZBX,
    KIND_ZBX_PSK,
    KIND_ZBX_ECDHE,
    KIND_NRPE
};

const char* KindName(Kind k) {
    switch (k) {
        case KIND_ZIB: return "zib";
        case KIND_ZIB_OTHER: return "zib-other";
        case KIND_FLOOR: return "floor";
        case KIND_ZBX: return "zbx";
        case KIND_ZBX_PSK: return "zbx-psk";
        case KIND_ZBX_ECDHE: return "zbx-ecdhe";
        case KIND_NRPE: return "nrpe";
    }
    return "?";
}

// Zabbix passive check: "ZBXD", flags 0x01, data length as 8 little-endian bytes, data.
const int ZBX_HEADER = 13;
const char* const ZBX_KEY = "agent.ping";

String ZbxRequest() {
    String r;
    r.AddData("ZBXD\x01", 5);
    uint32_t n = (uint32_t)strlen(ZBX_KEY);
    for (int i = 0; i < 8; i++) r.AddChar(i < 4 ? (char)((n >> (8 * i)) & 0xff) : '\0');
    r.AddData(ZBX_KEY);
    return r;
}

// NRPE version 2 packet: version, type, CRC-32 of the whole packet (taken with the field at
// 0), result code, 1024 bytes of text, 2 bytes of padding; numbers in network byte order.
const int NRPE_PACKET = 1036;
const char* const NRPE_COMMAND = "true";

uint32_t Crc32(const unsigned char* p, size_t n) {
    TCRC32 crc;
    crc.UpdateCRC((const char*)p, (int)n);
    return ~crc.GetCRC();  // the usual CRC-32: the register inverted
}

void PutBe16(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

String NrpeRequest() {
    unsigned char pkt[NRPE_PACKET];
    memset(pkt, 0, sizeof pkt);
    PutBe16(pkt, 2);      // version 2
    PutBe16(pkt + 2, 1);  // query
    memcpy(pkt + 10, NRPE_COMMAND, strlen(NRPE_COMMAND));
    uint32_t crc = Crc32(pkt, sizeof pkt);
    for (int i = 0; i < 4; i++) pkt[4 + i] = (unsigned char)(crc >> (24 - 8 * i));
    String r;
    r.AddData((const char*)pkt, NRPE_PACKET);
    return r;
}

// What a worker sends and how it checks what comes back.
struct Target {
    Kind kind;
    int port;
    String password;     // our agent only
    int verifyEvery;     // our agent: open one reply in this many whole (1 = all)
    long pid;            // the agent's process, for its CPU time; 0 when not given
    int replyBytes = 0;  // the bare server: the length its replies must have
    // Our agent: the client library's calls, which derive the password's key schedule for
    // every request and the session key's twice, instead of a client that keeps them.
    int libraryClient = 0;
};

const char* TargetName(const Target& t) { return t.libraryClient ? "zib-lib" : KindName(t.kind); }

struct WorkerResult {
    std::vector<uint32_t> latencies;  // µs, requests completed inside the window
    long long errors = 0;             // failed requests inside or outside the window
    long long verified = 0;           // replies opened whole and found correct
    long long completed = 0;          // requests answered, warm-up included
    const char* firstError = nullptr;
};

// A byte stream over a connected socket: plain, or TLS when a session is given.
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}
#ifdef ZIB_BENCH_GNUTLS
    Stream(int fd, gnutls_session_t tls) : fd_(fd), tls_(tls) {}
#endif
    int Send(const char* p, int n, int64_t deadline, const char*& error) {
#ifdef ZIB_BENCH_GNUTLS
        if (tls_) {
            while (n > 0) {
                ssize_t w = gnutls_record_send(tls_, p, (size_t)n);
                if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) {
                    if (WaitFor(fd_, POLLOUT, deadline) != 1) return Fail(error, "send timed out");
                    continue;
                }
                if (w <= 0) return Fail(error, "TLS send failed");
                p += w;
                n -= (int)w;
            }
            return 1;
        }
#endif
        return SendAll(fd_, p, n, deadline, error);
    }
    // Reads exactly n bytes.
    int Read(char* p, int n, int64_t deadline, const char*& error) {
#ifdef ZIB_BENCH_GNUTLS
        if (tls_) {
            while (n > 0) {
                ssize_t r = gnutls_record_recv(tls_, p, (size_t)n);
                if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
                    if (gnutls_record_check_pending(tls_) == 0 &&
                        WaitFor(fd_, POLLIN, deadline) != 1)
                        return Fail(error, "reply timed out");
                    continue;
                }
                if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION)
                    return Fail(error, "closed before the whole reply");
                if (r < 0) return Fail(error, "TLS receive failed");
                p += r;
                n -= (int)r;
            }
            return 1;
        }
#endif
        return ReadExact(fd_, p, n, deadline, error);
    }
    // After a whole reply the agent must close without sending more.
    int WaitClose(int64_t deadline, const char*& error) {
#ifdef ZIB_BENCH_GNUTLS
        if (tls_) {
            char c;
            for (;;) {
                ssize_t r = gnutls_record_recv(tls_, &c, 1);
                if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
                    if (WaitFor(fd_, POLLIN, deadline) != 1)
                        return Fail(error, "agent did not close after the reply");
                    continue;
                }
                if (r > 0) return Fail(error, "bytes after the reply");
                return 1;  // close notify, or the connection simply closed
            }
        }
#endif
        return WaitPeerClose(fd_, deadline, error);
    }

private:
    static int Fail(const char*& error, const char* what) {
        error = what;
        return 0;
    }
    int fd_;
#ifdef ZIB_BENCH_GNUTLS
    gnutls_session_t tls_ = nullptr;
#endif
};

#ifdef ZIB_BENCH_GNUTLS
// TLS material shared by the workers: the pre-shared key for the Zabbix agent, anonymous
// credentials for NRPE.
struct Tls {
    gnutls_psk_client_credentials_t psk = nullptr;
    gnutls_anon_client_credentials_t anon = nullptr;
};
Tls tls;

// Only plain PSK offered: the agent cannot pick an ephemeral key exchange.
const char* const PRIO_PSK =
    "NONE:+VERS-TLS1.2:+PSK:+AES-128-GCM:+AEAD:+COMP-NULL:+SIGN-ALL:+CURVE-ALL";
// Both offered, with the ciphers a default client offers too: TLS 1.2 has ECDHE-PSK only
// with CBC (or ChaCha20), and the agent then picks ECDHE-PSK.
const char* const PRIO_ECDHE =
    "NONE:+VERS-TLS1.2:+ECDHE-PSK:+PSK:+AES-128-GCM:+AES-128-CBC:+AEAD:+SHA256:+SHA1:+COMP-NULL:"
    "+SIGN-ALL:+CURVE-ALL";
// Anonymous ECDH: an OpenSSL built without finite-field anonymous DH (Debian 12's) refuses
// a client that offers ADH alone, while NRPE with anonymous suites allowed takes AECDH too.
const char* const PRIO_ANON = "NORMAL:-VERS-TLS1.3:-KX-ALL:+ANON-ECDH";

class TlsSession {
public:
    TlsSession() = default;
    ~TlsSession() {
        if (s) gnutls_deinit(s);
    }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    gnutls_session_t s = nullptr;
};

int Handshake(Kind kind, int fd, TlsSession& t, int64_t deadline, const char*& error) {
    if (gnutls_init(&t.s, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != 0) {
        error = "gnutls_init";
        return 0;
    }
    const char* prio = kind == KIND_ZBX_PSK     ? PRIO_PSK
                       : kind == KIND_ZBX_ECDHE ? PRIO_ECDHE
                                                : PRIO_ANON;
    if (gnutls_priority_set_direct(t.s, prio, nullptr) != 0) {
        error = "TLS priorities refused";
        return 0;
    }
    int rc = kind == KIND_NRPE ? gnutls_credentials_set(t.s, GNUTLS_CRD_ANON, tls.anon)
                               : gnutls_credentials_set(t.s, GNUTLS_CRD_PSK, tls.psk);
    if (rc != 0) {
        error = "TLS credentials";
        return 0;
    }
    gnutls_transport_set_int(t.s, fd);
    for (;;) {
        rc = gnutls_handshake(t.s);
        if (rc == 0) break;
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            short ev = gnutls_record_get_direction(t.s) ? POLLOUT : POLLIN;
            if (WaitFor(fd, ev, deadline) != 1) {
                error = "TLS handshake timed out";
                return 0;
            }
            continue;
        }
        if (gnutls_error_is_fatal(rc)) {
            error = gnutls_strerror(rc);
            return 0;
        }
    }
    // The exchange the agent negotiated must be the one this row is about.
    gnutls_kx_algorithm_t kx = gnutls_kx_get(t.s);
    gnutls_kx_algorithm_t want = kind == KIND_ZBX_PSK     ? GNUTLS_KX_PSK
                                 : kind == KIND_ZBX_ECDHE ? GNUTLS_KX_ECDHE_PSK
                                                          : GNUTLS_KX_ANON_ECDH;
    if (kx != want) {
        static thread_local char text[96];
        snprintf(text, sizeof text, "the peer negotiated another key exchange: %s",
                 gnutls_kx_get_name(kx));
        error = text;
        return 0;
    }
    return 1;
}
#endif

// A fresh random session key per request: 32 hex digits from the worker's generator, which
// was seeded from the system's random source.
String FreshKey(std::mt19937_64& rng) {
    static const char HEX[] = "0123456789abcdef";
    String key;
    for (int w = 0; w < 2; w++) {
        uint64_t v = rng();
        for (int i = 0; i < 16; i++, v >>= 4) key.AddChar(HEX[v & 15]);
    }
    return key;
}

// One request on a fresh connection. Sets replyAt to the time the last reply byte arrived
// and leaves the reply bytes in reply. Returns 1 when the exchange completed and the agent
// closed.
int Exchange(const Target& t, const String& request, std::vector<char>& reply, int timeoutMs,
             int64_t& replyAt, const char*& error) {
    int64_t deadline = NowMicros() + (int64_t)timeoutMs * 1000;
    Socket s;
    if (!ConnectLoopback(s, t.port, deadline, error)) return 0;
    if (t.kind == KIND_NRPE) {
        // Without quick ACKs each NRPE exchange waits for the delayed ACK of its last segment.
        PlatformSocketQuickAck(s.fd);
    }
#ifdef ZIB_BENCH_GNUTLS
    TlsSession session;
    if (t.kind == KIND_ZBX_PSK || t.kind == KIND_ZBX_ECDHE || t.kind == KIND_NRPE) {
        if (!Handshake(t.kind, s.fd, session, deadline, error)) return 0;
    }
    Stream io = session.s ? Stream(s.fd, session.s) : Stream(s.fd);
#else
    Stream io(s.fd);
#endif
    if (!io.Send(request.Data(), request.Length(), deadline, error)) return 0;
    if (t.kind == KIND_ZIB || t.kind == KIND_ZIB_OTHER || t.kind == KIND_FLOOR) {
        unsigned char len[4];
        if (!io.Read((char*)len, 4, deadline, error)) return 0;
        uint32_t m = Le32(len);
        if (m == 0 || m > (uint32_t)ZQ_MAX_REPLY) {
            error = "bad reply length";
            return 0;
        }
        reply.resize(4 + (size_t)m);
        memcpy(reply.data(), len, 4);
        if (!io.Read(reply.data() + 4, (int)m, deadline, error)) return 0;
    } else if (t.kind == KIND_NRPE) {
        reply.resize(NRPE_PACKET);
        if (!io.Read(reply.data(), NRPE_PACKET, deadline, error)) return 0;
    } else {
        unsigned char h[ZBX_HEADER];
        if (!io.Read((char*)h, ZBX_HEADER, deadline, error)) return 0;
        if (memcmp(h, "ZBXD", 4) != 0 || (h[4] & 0x01) == 0 || (h[4] & 0x02) != 0) {
            error = "bad peer reply header";
            return 0;
        }
        uint32_t m = Le32(h + 5);
        if (Le32(h + 9) != 0 || m > 1024 * 1024) {
            error = "bad peer reply length";
            return 0;
        }
        reply.resize((size_t)m);
        if (m > 0 && !io.Read(reply.data(), (int)m, deadline, error)) return 0;
    }
    replyAt = NowMicros();
    return io.WaitClose(deadline, error);
}

// The request a worker sends next, with the session key its reply opens under. A client
// that keeps its keys (as a monitoring server would) derives the password's schedule once
// and the session key's once per request, for the request and the reply alike.
struct Request {
    String packet;
    String key;
    std::unique_ptr<TPasswordKey> password;  // derived on the worker's first request
    TSealKey session;
};

// The request packet as zqBuildRequestPacket makes it, from kept schedules: the password's
// digest, the session key sealed under the password, the request text under the session key.
String BuildRequestKept(const TPasswordKey& password, const TSealKey& session,
                        const String& sessionKey, const String& text) {
    String body;
    body.AddData("\x03\x12", 2);
    const String& digest = password.Digest();
    body += EncodeLength(digest, 2);
    body += digest;
    const int at = body.Length();
    body += EncodeLength(sessionKey, 2);
    body += sessionKey;
    password.Seal().Seal((const unsigned char*)body.Data() + at + 2,
                         (unsigned char*)body.Data() + at + 2, sessionKey.Length());
    const int textAt = body.Length();
    body += EncodeLength(text, 4);
    body += text;
    session.Seal((const unsigned char*)body.Data() + textAt + 4,
                 (unsigned char*)body.Data() + textAt + 4, text.Length());
    String packet = EncodeLength(body, 4);
    packet += body;
    return packet;
}

// Opens the first n bytes of a reply packet: 8-bit CFB decrypts any prefix of the
// ciphertext on its own, so this costs a key preparation and n block encryptions only.
int OpenHead(const std::vector<char>& reply, const String& key, int n, String& text) {
    int m = (int)reply.size() - 4;
    if (n > m) n = m;
    String head;
    for (int i = 0; i < 4; i++) head.AddChar((char)((n >> (8 * i)) & 0xff));
    head.AddData(reply.data() + 4, n);
    return zqOpenReply(head, key, text);
}

// A Zabbix reply must be "1"; an NRPE reply a version 2 response with result 0 and a right
// CRC. Our reply must open under the request's session key to a "200" status reply: its
// head always, the whole of it when whole is set.
int CheckReply(const Target& t, const std::vector<char>& reply, const Request& req, int whole,
               const char*& error) {
    const String& key = req.key;
    if (t.kind == KIND_NRPE) {
        std::vector<unsigned char> p(reply.begin(), reply.end());
        uint32_t got = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
        memset(p.data() + 4, 0, 4);
        if (p[0] != 0 || p[1] != 2 || p[2] != 0 || p[3] != 2 || got != Crc32(p.data(), p.size())) {
            error = "NRPE reply is not a version 2 response with a right CRC";
            return 0;
        }
        // /bin/true prints nothing, which NRPE answers with status 3 and this text; the
        // command has run all the same.
        static const char NO_OUTPUT[] = "NRPE: Unable to read output";
        const int status = p[8] << 8 | p[9];
        if (status == 3 && memcmp(p.data() + 10, NO_OUTPUT, sizeof NO_OUTPUT) == 0) return 1;
        if (status != 0) {
            static thread_local char text[160];
            snprintf(text, sizeof text, "NRPE command ended with status %d: %.100s",
                     p[8] << 8 | p[9], (const char*)p.data() + 10);
            error = text;
            return 0;
        }
        return 1;
    }
    if (t.kind == KIND_FLOOR) {
        if ((int)reply.size() != t.replyBytes) {
            error = "the bare server's reply is not of the agent's reply's length";
            return 0;
        }
        return 1;
    }
    if (t.kind != KIND_ZIB && t.kind != KIND_ZIB_OTHER) {
        if (reply.size() != 1 || reply[0] != '1') {
            error = "peer reply is not \"1\"";
            return 0;
        }
        return 1;
    }
    static const char HEAD[] = "200\nAgentName=";
    const int headLen = (int)sizeof HEAD - 1;
    String text;
    if (!t.libraryClient) {
        // Opened with the request's own schedule, straight from the bytes received.
        const int m = (int)reply.size() - 4;
        if (m <= 0 || (int)Le32((const unsigned char*)reply.data()) != m) {
            error = "reply packet does not open";
            return 0;
        }
        const int n = whole ? m : std::min(m, headLen);
        text.SetLength(n);
        req.session.Open((const unsigned char*)reply.data() + 4, (unsigned char*)text.Data(), n);
    } else if (!whole) {
        if (!OpenHead(reply, key, headLen, text)) {
            error = "reply does not open to a \"200\" status reply";
            return 0;
        }
    } else {
        String packet;
        packet.AddData(reply.data(), (int)reply.size());
        if (!zqOpenReply(packet, key, text)) {
            error = "reply packet does not open";
            return 0;
        }
    }
    if (!whole) {
        if (text.Length() != headLen || memcmp(text.Data(), HEAD, (size_t)headLen) != 0) {
            error = "reply does not open to a \"200\" status reply";
            return 0;
        }
        return 1;
    }
    int n = text.Length();
    if (n < headLen + 2 || memcmp(text.Data(), HEAD, (size_t)headLen) != 0 ||
        text.Pos("\nOpenedConnections=") == 0 || text[n - 1] != '\n' || text[n] != '\r') {
        error = "reply is not a whole \"200\" status reply";
        return 0;
    }
    return 1;
}

const String& GetInfoText() {
    static const String text = zqBuildRequestText("GetInfo");
    return text;
}

int NextRequest(const Target& t, std::mt19937_64& rng, Request& r) {
    switch (t.kind) {
        case KIND_ZIB:
        case KIND_ZIB_OTHER:
        case KIND_FLOOR:
            r.key = FreshKey(rng);
            if (t.libraryClient) {
                r.packet = zqBuildRequestPacket(t.password, r.key, zqBuildRequestText("GetInfo"));
                return 1;
            }
            if (!r.password) r.password.reset(new TPasswordKey(t.password));
            r.session.Derive(r.key);
            r.packet = BuildRequestKept(*r.password, r.session, r.key, GetInfoText());
            return 1;
        case KIND_NRPE:
            if (r.packet.Length() == 0) r.packet = NrpeRequest();
            return 1;
        default:
            if (r.packet.Length() == 0) r.packet = ZbxRequest();
            return 1;
    }
}

uint64_t SystemSeed() {
    uint64_t seed = 0;
    FILE* f = fopen("/dev/urandom", "rb");
    if (f) {
        if (fread(&seed, sizeof seed, 1, f) != 1) seed = 0;
        fclose(f);
    }
    return seed ^ (uint64_t)NowMicros() ^ ((uint64_t)getpid() << 32);
}

struct Window {
    int64_t start;  // completions from here ...
    int64_t end;    // ... to here count; no request starts after end
};

void Worker(const Target& t, Window w, int timeoutMs, WorkerResult& out) {
    std::vector<char> reply;
    std::mt19937_64 rng(SystemSeed());
    Request req;
    long long done = 0;
    int failedInRow = 0;
    while (NowMicros() < w.end) {
        NextRequest(t, rng, req);
        const char* error = nullptr;
        int64_t t0 = NowMicros();
        int64_t t1 = 0;
        int ok = Exchange(t, req.packet, reply, timeoutMs, t1, error);
        int whole = t.verifyEvery <= 1 || done % t.verifyEvery == 0;
        if (ok) ok = CheckReply(t, reply, req, whole, error);
        if (!ok) {
            out.errors++;
            if (!out.firstError) out.firstError = error;
            // A dead or refusing agent must not turn the run into a busy loop.
            if (++failedInRow >= 100) return;
            PlatformSleepMs(1);
            continue;
        }
        failedInRow = 0;
        done++;
        out.completed++;
        if (t1 >= w.start && t1 <= w.end) {
            if (whole) out.verified++;
            int64_t us = t1 - t0;
            out.latencies.push_back(us > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)us);
        }
    }
}

// What the runs of one target at one connection count gathered.
struct Tally {
    std::vector<uint32_t> latencies;  // µs
    long long errors = 0;
    long long verified = 0;
    double seconds = 0;  // measured time
    const char* firstError = nullptr;
    double cpu = 0;         // agent CPU seconds over the runs, warm-ups included
    double cpuUser = 0;     // the user part of it
    double clientUser = 0;  // the clients' (this process's) CPU seconds over the same time
    double clientSystem = 0;
    long long completed = 0;  // requests answered over the same time
    int cpuKnown = 1;
    int userKnown = 1;
};

struct RunResult {
    long long requests = 0;
    long long errors = 0;
    long long verified = 0;
    double perSecond = 0;
    double p50 = 0;              // ms
    double p99 = 0;              // ms
    double cpuPerRequest = -1;   // µs of agent CPU, -1 when unknown
    double userPerRequest = -1;  // its user part, -1 when unknown; the rest is the kernel's
    double clientUser = -1;      // µs of the clients' user and system CPU per request
    double clientSystem = -1;
    const char* firstError = nullptr;
};

// Nearest-rank percentile of sorted values, in milliseconds.
double Percentile(const std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    double rank = p / 100.0 * (double)sorted.size();
    size_t idx = (size_t)rank;
    if ((double)idx < rank) idx++;
    if (idx > 0) idx--;
    if (idx >= sorted.size()) idx = sorted.size() - 1;
    return sorted[idx] / 1000.0;
}

// One run: conns workers, warm-up, then duration seconds measured; adds to tally.
void Run(const Target& t, int conns, double warmup, double duration, int timeoutMs, Tally& tally) {
    std::vector<WorkerResult> results((size_t)conns);
    int64_t begin = NowMicros() + 20000;  // let every thread exist before the clock starts
    Window w;
    w.start = begin + (int64_t)(warmup * 1e6);
    w.end = w.start + (int64_t)(duration * 1e6);
    double userBefore = 0, userAfter = 0;
    double cpuBefore = ProcessTreeCpu(t.pid, userBefore);
    double clientUser0 = 0, clientSystem0 = 0;
    OwnCpu(clientUser0, clientSystem0);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++) {
        threads.emplace_back([&, i]() {
            while (NowMicros() < begin) PlatformSleepMs(1);
            Worker(t, w, timeoutMs, results[(size_t)i]);
        });
    }
    for (auto& th : threads) th.join();
    double clientUser1 = 0, clientSystem1 = 0;
    OwnCpu(clientUser1, clientSystem1);
    double cpuAfter = ProcessTreeCpu(t.pid, userAfter);
    if (cpuBefore < 0 || cpuAfter < 0) tally.cpuKnown = 0;
    if (userBefore < 0 || userAfter < 0) tally.userKnown = 0;
    tally.cpu += cpuAfter - cpuBefore;
    tally.cpuUser += userAfter - userBefore;
    tally.clientUser += clientUser1 - clientUser0;
    tally.clientSystem += clientSystem1 - clientSystem0;
    for (auto& wr : results) {
        tally.latencies.insert(tally.latencies.end(), wr.latencies.begin(), wr.latencies.end());
        tally.errors += wr.errors;
        tally.verified += wr.verified;
        tally.completed += wr.completed;
        if (!tally.firstError && wr.firstError) tally.firstError = wr.firstError;
    }
    tally.seconds += duration;
}

RunResult Summarise(Tally& tally) {
    RunResult r;
    std::sort(tally.latencies.begin(), tally.latencies.end());
    r.requests = (long long)tally.latencies.size();
    r.errors = tally.errors;
    r.verified = tally.verified;
    r.firstError = tally.firstError;
    r.perSecond = tally.seconds > 0 ? (double)r.requests / tally.seconds : 0;
    r.p50 = Percentile(tally.latencies, 50);
    r.p99 = Percentile(tally.latencies, 99);
    if (tally.cpuKnown && tally.completed > 0)
        r.cpuPerRequest = tally.cpu * 1e6 / (double)tally.completed;
    if (tally.cpuKnown && tally.userKnown && tally.completed > 0)
        r.userPerRequest = tally.cpuUser * 1e6 / (double)tally.completed;
    if (tally.completed > 0) {
        r.clientUser = tally.clientUser * 1e6 / (double)tally.completed;
        r.clientSystem = tally.clientSystem * 1e6 / (double)tally.completed;
    }
    return r;
}

// Waits until the target answers one request correctly (the agents may still be starting).
int WaitReady(const Target& t, int seconds, const char*& error) {
    int64_t until = NowMicros() + (int64_t)seconds * 1000000;
    std::vector<char> reply;
    std::mt19937_64 rng(SystemSeed());
    Request req;
    do {
        int64_t at = 0;
        error = nullptr;
        NextRequest(t, rng, req);
        if (Exchange(t, req.packet, reply, 2000, at, error) && CheckReply(t, reply, req, 1, error))
            return 1;
        PlatformSleepMs(100);
    } while (NowMicros() < until);
    return 0;
}

// ---- the floor ----

// The bare server: threads blocking in accept on one socket. Each reads the request whole
// (its length prefix says how much), writes reply, sends the end of the stream with its last
// segment, and closes. No cipher, no log, no status text. Never returns.
[[noreturn]] void FloorServe(int lsock, int threads, const std::vector<char>& reply) {
    auto serve = [lsock, &reply]() {
        char buf[4096];
        for (;;) {
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            const int fd = PlatformAccept(lsock, (sockaddr*)&peer, &len);
            if (fd < 0) continue;
            int got = 0, need = 0;
            for (;;) {
                const ssize_t n = recv(fd, buf + got, sizeof buf - (size_t)got, 0);
                if (n <= 0) break;
                got += (int)n;
                if (got >= 4) need = 4 + (int)Le32((const unsigned char*)buf);
                if ((need > 0 && got >= need) || got == (int)sizeof buf) break;
            }
            if (need > 0 && got >= need) {
                PlatformSend(fd, reply.data(), reply.size(), PlatformSendMoreFlag());
                shutdown(fd, SHUT_WR);
            }
            close(fd);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; i++) pool.emplace_back(serve);
    serve();
    abort();  // not reached
}

// Moves this process to the cores the process pid may run on, so that the bare server
// competes for the processors as the agent does when the load generators are pinned apart
// from it (Linux; elsewhere, and for pid 0, it stays where it is).
void SameCoresAs(long pid) {
#ifdef __linux__
    cpu_set_t set;
    if (pid > 0 && sched_getaffinity((pid_t)pid, sizeof set, &set) == 0)
        sched_setaffinity(0, sizeof set, &set);
#else
    (void)pid;
#endif
}

// Starts the bare server in a child process on a free loopback port, on the cores of the
// agent agentPid; replyBytes is the length of the agent's reply packet. Returns the child's
// pid (0 on failure), port set.
pid_t StartFloor(int threads, int replyBytes, long agentPid, int& port) {
    const int lsock = socket(AF_INET, SOCK_STREAM, 0);
    if (lsock < 0) return 0;
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lsock, (sockaddr*)&a, sizeof a) != 0 || listen(lsock, 4096) != 0 ||
        getsockname(lsock, (sockaddr*)&a, &len) != 0) {
        close(lsock);
        return 0;
    }
    port = ntohs(a.sin_port);
    std::vector<char> reply((size_t)replyBytes, 'x');
    const uint32_t m = (uint32_t)replyBytes - 4;
    for (int i = 0; i < 4; i++) reply[(size_t)i] = (char)((m >> (8 * i)) & 0xff);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        SameCoresAs(agentPid);
        FloorServe(lsock, threads, reply);
    }
    close(lsock);
    return pid < 0 ? 0 : pid;
}

double ThreadCpuMicros() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// The cipher work of one request on the agent's side, in µs of this thread's CPU, best of five
// batches: opening a request sealed under a fresh session key (password digest, session key,
// request text) and sealing a reply of replyText under that key. Request packets are made
// before the clock starts.
struct TCipherWork {
    double open = 0, seal = 0;
};
TCipherWork CipherWork(const String& password, const String& replyText) {
    const int batch = 500;
    std::mt19937_64 rng(SystemSeed());
    std::vector<String> packets;
    for (int i = 0; i < batch; i++)
        packets.push_back(
            zqBuildRequestPacket(password, FreshKey(rng), zqBuildRequestText("GetInfo")));
    std::shared_ptr<const void> record = std::make_shared<int>(0);
    const TPasswordKey& key = PasswordKeyOf(record, password);
    TIPAddr peer;
    TCipherWork best;
    best.open = best.seal = 1e300;
    for (int round = 0; round < 5; round++) {
        double open = 0, seal = 0;
        for (const String& p : packets) {
            PXRequest request;
            request.text = p;
            const double t0 = ThreadCpuMicros();
            if (!request.ParseInitRequest(key, peer)) return TCipherWork{-1, -1};
            const double t1 = ThreadCpuMicros();
            ZIBReply reply;
            reply.InitPacket(nullptr, request);
            reply.text = replyText;
            reply.FinalizePacket();
            const double t2 = ThreadCpuMicros();
            open += t1 - t0;
            seal += t2 - t1;
        }
        best.open = std::min(best.open, open / batch);
        best.seal = std::min(best.seal, seal / batch);
    }
    return best;
}

// ---- command line ----

int ParseSeconds(const char* s, double lo, double hi, double& out) {
    if (!s || !*s) return 0;
    char* end = nullptr;
    double v = strtod(s, &end);
    if (*end != '\0' || !(v >= lo && v <= hi)) return 0;
    out = v;
    return 1;
}

int ParseConnList(const char* s, std::vector<int>& out) {
    out.clear();
    for (;;) {
        errno = 0;
        char* end = nullptr;
        long v = strtol(s, &end, 10);
        if (end == s || errno != 0 || v < 1 || v > 1000) return 0;
        out.push_back((int)v);
        if (*end == '\0') return 1;
        if (*end != ',') return 0;
        s = end + 1;
    }
}

// Prints count different TCP ports that are free on 127.0.0.1. They lie in 10000-32767,
// below the usual ephemeral range and inside the range the peer agent accepts; each is held
// bound until all are found, so they differ.
int PrintFreePorts(int count) {
    const int LOW = 10000, HIGH = 32767;
    const int ATTEMPTS = 2000;
    std::vector<Socket> socks((size_t)ATTEMPTS);
    std::vector<int> ports;
    unsigned seed = (unsigned)getpid() * 2654435761u ^ (unsigned)NowMicros();
    for (int attempt = 0; attempt < ATTEMPTS && (int)ports.size() < count; attempt++) {
        seed = seed * 1103515245u + 12345u;
        int port = LOW + (int)((seed >> 8) % (unsigned)(HIGH - LOW + 1));
        Socket& s = socks[(size_t)attempt];
        s.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (s.fd < 0) break;
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, HOST, &a.sin_addr);
        if (bind(s.fd, (sockaddr*)&a, sizeof a) == 0) ports.push_back(port);
    }
    if ((int)ports.size() < count) {
        fprintf(stderr, "bench_load: cannot find %d free ports\n", count);
        return 1;
    }
    for (int p : ports) printf("%d\n", p);
    return 0;
}

const char* const USAGE =
    "usage: bench_load --zib-port P [--zbx-port Q] [--zbx-tls] [--psk-identity ID --psk-file F]\n"
    "                  [--nrpe-port R] [--conns 1,16,64] [--duration S] [--rounds K]\n"
    "                  [--warmup S] [--password-file FILE] [--timeout MS] [--verify-every K]\n"
    "                  [--zib-pid PID] [--zbx-pid PID] [--nrpe-pid PID]\n"
    "                  [--other-port P --other-pid PID] [--floor] [--library-client]\n"
    "       bench_load --free-ports N\n";

void PrintRow(int conns, const char* who, const RunResult& r) {
    char cpu[32] = "-", user[32] = "-", kernel[32] = "-", client[48] = "-";
    if (r.cpuPerRequest >= 0) snprintf(cpu, sizeof cpu, "%.0f", r.cpuPerRequest);
    if (r.userPerRequest >= 0) {
        snprintf(user, sizeof user, "%.0f", r.userPerRequest);
        snprintf(kernel, sizeof kernel, "%.0f", r.cpuPerRequest - r.userPerRequest);
    }
    if (r.clientUser >= 0)
        snprintf(client, sizeof client, "%.0f/%.0f", r.clientUser, r.clientSystem);
    printf("%5d  %-9s %9lld %7lld %10.0f %9.3f %9.3f %9lld %9s %6s %6s %11s\n", conns, who,
           r.requests, r.errors, r.perSecond, r.p50, r.p99, r.verified, cpu, user, kernel, client);
}

// What our agent must reach against a peer: a throughput ratio at least minThroughput, and
// (when checkP99) a p99 no higher than the peer's. minThroughput 0: reference only.
struct Goal {
    Kind kind;
    double minThroughput;
    int checkP99;
};
const Goal GOALS[] = {
    {KIND_ZIB_OTHER, 0, 0}, {KIND_FLOOR, 0, 0},       {KIND_ZBX, 0, 0},
    {KIND_ZBX_PSK, 2.0, 1}, {KIND_ZBX_ECDHE, 5.0, 0}, {KIND_NRPE, 0, 0},
};

// A peer measured for comparison only, with no goal against it.
bool IsReference(Kind kind) { return kind == KIND_ZBX || kind == KIND_NRPE; }

}  // namespace

int main(int argc, char** argv) {
    int zibPort = 0, zbxPort = 0, nrpePort = 0, timeoutMs = 5000, verifyEvery = 16, rounds = 2;
    int libraryClient = 0;  // also measure our agent through the client library's calls
    int zibPid = 0, zbxPid = 0, nrpePid = 0, zbxTls = 0, otherPort = 0, otherPid = 0, floor = 0;
    double duration = 5, warmup = 0.5;
    std::vector<int> connList = {1, 16, 64};
    const char* passwordFile = nullptr;
    const char* pskIdentity = nullptr;
    const char* pskFile = nullptr;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        int ok = 1;
        if (strcmp(a, "--free-ports") == 0) {
            int n = 0;
            if (!ParseInt(v, 1, 16, n)) ok = 0;
            else return PrintFreePorts(n);
        } else if (strcmp(a, "--zbx-tls") == 0) {
            zbxTls = 1;
            continue;
        } else if (strcmp(a, "--floor") == 0) {
            floor = 1;
            continue;
        } else if (strcmp(a, "--library-client") == 0) {
            libraryClient = 1;
            continue;
        } else if (strcmp(a, "--zib-port") == 0) ok = ParseInt(v, 1, 65535, zibPort);
        else if (strcmp(a, "--zbx-port") == 0) ok = ParseInt(v, 1, 65535, zbxPort);
        else if (strcmp(a, "--nrpe-port") == 0) ok = ParseInt(v, 1, 65535, nrpePort);
        else if (strcmp(a, "--other-port") == 0) ok = ParseInt(v, 1, 65535, otherPort);
        else if (strcmp(a, "--other-pid") == 0) ok = ParseInt(v, 1, INT_MAX, otherPid);
        else if (strcmp(a, "--timeout") == 0) ok = ParseInt(v, 1, 600000, timeoutMs);
        else if (strcmp(a, "--verify-every") == 0) ok = ParseInt(v, 1, 1000000, verifyEvery);
        else if (strcmp(a, "--rounds") == 0) ok = ParseInt(v, 1, 100, rounds);
        else if (strcmp(a, "--zib-pid") == 0) ok = ParseInt(v, 1, INT_MAX, zibPid);
        else if (strcmp(a, "--zbx-pid") == 0) ok = ParseInt(v, 1, INT_MAX, zbxPid);
        else if (strcmp(a, "--nrpe-pid") == 0) ok = ParseInt(v, 1, INT_MAX, nrpePid);
        else if (strcmp(a, "--duration") == 0) ok = ParseSeconds(v, 0.1, 120, duration);
        else if (strcmp(a, "--warmup") == 0) ok = ParseSeconds(v, 0, 60, warmup);
        else if (strcmp(a, "--conns") == 0) ok = v && ParseConnList(v, connList);
        else if (strcmp(a, "--password-file") == 0) ok = (passwordFile = v) != nullptr;
        else if (strcmp(a, "--psk-identity") == 0) ok = (pskIdentity = v) != nullptr;
        else if (strcmp(a, "--psk-file") == 0) ok = (pskFile = v) != nullptr;
        else ok = 0;
        if (!ok) {
            fprintf(stderr, "bench_load: bad argument: %s%s%s\n%s", a, v ? " " : "", v ? v : "",
                    USAGE);
            return 2;
        }
        i++;
    }
    if (zibPort == 0) {
        fputs(USAGE, stderr);
        return 2;
    }
    String password;
    if (passwordFile) {
        if (!ReadFirstLine(passwordFile, password)) {
            fprintf(stderr, "bench_load: cannot read %s\n", passwordFile);
            return 2;
        }
    } else if (getenv("ZIB_PASSWORD")) {
        password = getenv("ZIB_PASSWORD");
    }
    if (password.Length() == 0) {
        fputs("bench_load: no password: use --password-file or ZIB_PASSWORD\n", stderr);
        return 2;
    }

    Twofish_initialise();
    {
        // The client that keeps its keys must send what the client library sends.
        std::mt19937_64 rng(SystemSeed());
        Request kept;
        const Target zib{KIND_ZIB, zibPort, password, verifyEvery, zibPid};
        NextRequest(zib, rng, kept);
        if (!(kept.packet == zqBuildRequestPacket(password, kept.key, GetInfoText()))) {
            fputs("bench_load: the request of kept keys differs from the library's\n", stderr);
            return 2;
        }
    }
    std::vector<Target> targets;
    targets.push_back({KIND_ZIB, zibPort, password, verifyEvery, zibPid});
    if (otherPort) targets.push_back({KIND_ZIB_OTHER, otherPort, password, verifyEvery, otherPid});
    if (zbxPort) targets.push_back({KIND_ZBX, zbxPort, String(), 1, zbxPid});
#ifdef ZIB_BENCH_GNUTLS
    gnutls_global_init();
    if (zbxPort && zbxTls) {
        String key;
        if (!pskIdentity || !pskFile || !ReadFirstLine(pskFile, key)) {
            fputs("bench_load: --zbx-tls needs --psk-identity and a readable --psk-file\n", stderr);
            return 2;
        }
        key.SetZero();
        gnutls_datum_t k;
        k.data = (unsigned char*)key.Data();
        k.size = (unsigned)key.Length();
        gnutls_psk_allocate_client_credentials(&tls.psk);
        if (gnutls_psk_set_client_credentials(tls.psk, pskIdentity, &k, GNUTLS_PSK_KEY_HEX) != 0) {
            fputs("bench_load: the pre-shared key is not hexadecimal\n", stderr);
            return 2;
        }
        targets.push_back({KIND_ZBX_PSK, zbxPort, String(), 1, zbxPid});
        targets.push_back({KIND_ZBX_ECDHE, zbxPort, String(), 1, zbxPid});
    }
    if (nrpePort) {
        gnutls_anon_allocate_client_credentials(&tls.anon);
        targets.push_back({KIND_NRPE, nrpePort, String(), 1, nrpePid});
    }
#else
    if (zbxTls || nrpePort)
        fputs("bench_load: built without GnuTLS: the TLS peers are left out\n", stderr);
#endif

    for (const Target& t : targets) {
        const char* error = nullptr;
        if (!WaitReady(t, 10, error)) {
            fprintf(stderr, "bench_load: %s on port %d does not answer: %s\n", TargetName(t),
                    t.port, error ? error : "?");
            return 1;
        }
    }

    // The floor: the bare server with a reply as long as ours, and the cipher work of ours.
    pid_t floorPid = 0;
    TCipherWork cipher;
    const size_t floorAt = otherPort ? 2 : 1;
    if (floor) {
        std::mt19937_64 rng(SystemSeed());
        Request req;
        NextRequest(targets[0], rng, req);
        std::vector<char> reply;
        int64_t at = 0;
        const char* error = nullptr;
        String packet, text;
        if (Exchange(targets[0], req.packet, reply, 5000, at, error))
            packet.AddData(reply.data(), (int)reply.size());
        if (packet.Length() == 0 || !zqOpenReply(packet, req.key, text)) {
            fprintf(stderr, "bench_load: no reply of our agent to measure the floor by\n");
            return 1;
        }
        cipher = CipherWork(password, text);
        int maxConns = 1;
        for (int c : connList) maxConns = std::max(maxConns, c);
        int port = 0;
        floorPid = StartFloor(maxConns, (int)reply.size(), targets[0].pid, port);
        if (!floorPid || cipher.open < 0) {
            fprintf(stderr, "bench_load: the floor could not be measured\n");
            return 1;
        }
        targets.insert(targets.begin() + (long)floorAt,
                       Target{KIND_FLOOR, port, password, 1, (long)floorPid, (int)reply.size()});
        if (!WaitReady(targets[floorAt], 10, error)) {
            fprintf(stderr, "bench_load: the bare server does not answer: %s\n",
                    error ? error : "?");
            kill(floorPid, SIGKILL);
            waitpid(floorPid, nullptr, 0);
            return 1;
        }
    }

    if (libraryClient) {
        Target lib = targets[0];
        lib.libraryClient = 1;
        targets.push_back(lib);
    }

    unsigned cores = std::thread::hardware_concurrency();
    printf(
        "load: one request per connection; zib \"GetInfo\" on 127.0.0.1:%d, each with a fresh "
        "session key",
        zibPort);
    if (zbxPort)
        printf(";\n      Zabbix agent \"agent.ping\" on 127.0.0.1:%d%s", zbxPort,
               zbxTls ? " (plaintext, TLS PSK, TLS ECDHE-PSK)" : "");
    if (nrpePort)
        printf(";\n      NRPE \"true\" over TLS (anonymous ECDH) on 127.0.0.1:%d", nrpePort);
    printf(
        "\n      %.1f s measured per agent and connection count, in %d round%s of\n"
        "      %.2f s each after a %.1f s warm-up; %u cores; ",
        duration, rounds, rounds == 1 ? "" : "s, taking turns,", duration / rounds, warmup, cores);
    if (verifyEvery <= 1) printf("every reply opened whole and checked\n");
    else printf("the head of every reply opened and checked, one in %d whole\n", verifyEvery);
    printf(
        "conns  who        requests  errors      req/s    p50 ms    p99 ms    opened  cpu us/r"
        "   user kernel  client u/k\n");

    struct Row {
        int conns;
        std::vector<RunResult> results;  // one per target, in the order of targets
    };
    std::vector<Row> rows;
    int failed = 0;
    for (int conns : connList) {
        Row row;
        row.conns = conns;
        // Alternating rounds, so that every agent sees the machine in much the same state.
        std::vector<Tally> tallies(targets.size());
        for (int r = 0; r < rounds; r++)
            for (size_t i = 0; i < targets.size(); i++)
                Run(targets[i], conns, warmup, duration / rounds, timeoutMs, tallies[i]);
        for (size_t i = 0; i < targets.size(); i++) {
            RunResult res = Summarise(tallies[i]);
            PrintRow(conns, TargetName(targets[i]), res);
            // A reference peer that fails under load (some of NRPE's handshakes at N = 64 do
            // not complete within the time-out) marks only its own row; a failure of ours, of
            // the floor or of a peer a goal is set against makes the whole run invalid.
            if ((res.errors || res.requests == 0) && !IsReference(targets[i].kind)) failed = 1;
            if (res.firstError)
                fprintf(stderr, "  %s: first error: %s\n", TargetName(targets[i]), res.firstError);
            row.results.push_back(res);
        }
        fflush(stdout);
        rows.push_back(row);
    }

    if (floorPid) {
        kill(floorPid, SIGKILL);
        waitpid(floorPid, nullptr, 0);
        printf(
            "\ncipher work of one GetInfo on the agent's side: %.1f us (request %.1f, reply %.1f)\n",
            cipher.open + cipher.seal, cipher.open, cipher.seal);
        printf("cpu per request against the floor (bare server + cipher work; goal <= 1.15x)\n");
        printf("conns  floor us/r  zib us/r   ratio%s\n",
               otherPort ? "  zib-other us/r   ratio" : "");
        for (const Row& row : rows) {
            const double fl = row.results[floorAt].cpuPerRequest + cipher.open + cipher.seal;
            const double z = row.results[0].cpuPerRequest;
            printf("%5d  %10.1f %9.1f %6.2fx", row.conns, fl, z, fl > 0 ? z / fl : 0);
            if (otherPort) {
                const double o = row.results[1].cpuPerRequest;
                printf(" %15.1f %6.2fx", o, fl > 0 ? o / fl : 0);
            }
            printf("\n");
        }
    }

    if (targets.size() > 1) {
        printf("\nratio zib/peer: throughput, p99 latency (goal)\n");
        printf("conns  peer       throughput      p99   goal\n");
        for (const Row& row : rows) {
            const RunResult& ours = row.results[0];
            for (size_t i = 1; i < targets.size(); i++) {
                const RunResult& theirs = row.results[i];
                double tr = theirs.perSecond > 0 ? ours.perSecond / theirs.perSecond : 0;
                double lr = theirs.p99 > 0 ? ours.p99 / theirs.p99 : 0;
                const Goal* g = nullptr;
                for (const Goal& x : GOALS)
                    if (x.kind == targets[i].kind) g = &x;
                char goal[64] = "reference";
                if (theirs.errors || theirs.requests == 0)
                    snprintf(goal, sizeof goal, "reference; %lld failed: not valid", theirs.errors);
                if (g && g->minThroughput > 0) {
                    int met = tr >= g->minThroughput && (!g->checkP99 || lr <= 1.0);
                    snprintf(goal, sizeof goal, ">= %.1fx%s: %s", g->minThroughput,
                             g->checkP99 ? ", p99 <= 1.00x" : "", met ? "met" : "missed");
                }
                printf("%5d  %-9s %9.2fx %7.2fx   %s\n", row.conns, TargetName(targets[i]), tr, lr,
                       goal);
            }
        }
    }
    if (failed) fprintf(stderr, "bench_load: some requests failed; figures are not valid\n");
    return failed ? 1 : 0;
}
