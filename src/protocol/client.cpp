#include "protocol/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/iplib.h"
#include "protocol/md5.h"
#include "protocol/zib_const.h"
#include "util/platform.h"

namespace {

// The session key only has to be unpredictable for this one request; if the system's
// random source cannot be read, a generator seeded from clock, pid and a counter serves.
uint64_t SplitMix(uint64_t& s) {
    // s moves on by a fixed odd step, and the lines below only mix a copy, so successive calls
    // never stand still on one value.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void FallbackRandom(unsigned char* out, int n) {
    static std::atomic<uint32_t> counter{0};
    timeval tv;
    gettimeofday(&tv, nullptr);
    // The factor is larger than the highest tv_usec, 999999, so two different clock readings
    // cannot add up to the same sum.
    uint64_t s = static_cast<uint64_t>(tv.tv_sec) * 1000003u + static_cast<uint64_t>(tv.tv_usec);
    s ^= static_cast<uint64_t>(getpid()) << 32;
    // Separates calls that fall within the same microsecond of one process, including calls from
    // several threads.
    s ^= static_cast<uint64_t>(counter.fetch_add(1)) * 0x2545F4914F6CDD1Dull;
    s ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&s));
    // Each generator value supplies eight bytes, so a 16-byte key takes two. The inner test on i +
    // j stops the last round when n is not a multiple of eight.
    for (int i = 0; i < n; i += 8) {
        uint64_t r = SplitMix(s);
        for (int j = 0; j < 8 && i + j < n; ++j)
            out[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
}

void RandomBytes(unsigned char* out, int n) {
    int got = 0;
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        while (got < n) {
            ssize_t r = read(fd, out + got, static_cast<size_t>(n - got));
            if (r > 0) got += static_cast<int>(r);
            else if (r < 0 && errno == EINTR) continue;
            else break;
        }
        close(fd);
    }
    // Bytes from a read that stopped short are not kept: the fallback fills the whole buffer
    // again.
    if (got < n) FallbackRandom(out, n);
}

void SetError(String& error, const char* what, int err) {
    error = what;
    if (err != 0) {
        // Several client threads may fail at once (tests, benchmarks): not strerror's buffer.
        char text[256];
        error += ": ";
        error += PlatformErrorText(err, text, sizeof text);
    }
}

}  // namespace

const char* zqResultText(int code) {
    switch (code) {
        case ZQ_OK: return "ok";
        case ZQ_ERROR: return "local error";
        case ZQ_REFUSED: return "connection refused";
        case ZQ_TIMEOUT: return "time-out";
        case ZQ_CLOSED: return "connection closed";
        case ZQ_BADREPLY: return "bad reply";
        default: return "unknown result";
    }
}

String zqBuildRequestText(const char* command, const String* params, int count) {
    String text(command);
    text.AddChar('\n');
    // Each parameter ends in a line feed and the closing CR marks the end of the text:
    // "UpgradeCode" with "1024" gives "UpgradeCode\n1024\n\r". Null params count as none.
    for (int i = 0; params != nullptr && i < count; ++i) {
        text += params[i];
        text.AddChar('\n');
    }
    text.AddChar('\r');
    return text;
}

String zqBuildRequestText(const char* command, std::initializer_list<String> params) {
    return zqBuildRequestText(command, params.begin(), static_cast<int>(params.size()));
}

String zqNewSessionKey() {
    static const char hex[] = "0123456789abcdef";
    unsigned char raw[16];
    RandomBytes(raw, sizeof raw);
    String key;
    // Each byte gives two digits, high half first, so 0xA7 becomes "a7" and the key is 32
    // characters long.
    for (unsigned char b : raw) {
        key.AddChar(hex[b >> 4]);
        key.AddChar(hex[b & 15]);
    }
    memset(raw, 0, sizeof raw);
    return key;
}

String zqBuildRequestPacket(const String& password, const String& sessionKey,
                            const String& requestText) {
    String digest = EncodePswd(password);
    // The key is sealed with the password and the request with the key, so the receiver has to
    // open them in that order.
    String sealedKey = EncodeData(sessionKey, password, 2);
    String sealedRequest = EncodeData(requestText, sessionKey, 4);
    // EncodeData leaves out the length prefix of empty data; the packet always has it.
    if (sealedKey.Length() == 0) sealedKey.AddData("\0\0", 2);
    if (sealedRequest.Length() == 0) sealedRequest.AddData("\0\0\0\0", 4);

    String body;
    body.AddData("\x03\x12", 2);
    body += EncodeLength(digest, 2);
    body += digest;
    body += sealedKey;
    body += sealedRequest;
    // Built last because it states the length of the finished body. The four length bytes do not
    // count themselves, which is the same rule zqOpenReply checks on replies.
    String packet = EncodeLength(body, 4);
    packet += body;
    return packet;
}

String zqSealRequest(const String& password, const String& requestText, String& sessionKey) {
    // Handed back to the caller, who needs it for ReadReply; without it the answer cannot be
    // opened.
    sessionKey = zqNewSessionKey();
    return zqBuildRequestPacket(password, sessionKey, requestText);
}

int zqOpenReply(const String& packet, const String& sessionKey, String& text) {
    if (packet.Length() < 4) return 0;
    const int m = DecodeLength(packet.Data(), 4);
    // The stated length must match exactly: a packet of 20 bytes has to announce 16. Both
    // truncated packets and ones with extra bytes are refused, and text is left as it was.
    if (m < 0 || m != packet.Length() - 4) return 0;
    // String positions start at 1, so 5 is the first byte after the four-byte head.
    text = DecodeData(packet.Copy(5, m), sessionKey);
    return 1;
}

// ---------------------------------------------------------------------------------------
// TZibConnection

int TZibConnection::WaitBound(int timeoutMs) const {
    if (deadline <= 0) return timeoutMs;
    long long left = deadline - MonotonicMs();
    if (left <= 0) return 0;
    if (timeoutMs < 0 || left < timeoutMs) return static_cast<int>(left);
    return timeoutMs;
}

void TZibConnection::Close() {
    if (sock >= 0) {
        close(sock);
        sock = -1;
    }
}

int TZibConnection::Connect(const char* host, int port, int timeoutMs, String& error) {
    Close();
    if (host == nullptr || *host == '\0') host = "127.0.0.1";
    if (port < 1 || port > 65535) {
        SetError(error, "invalid port", 0);
        return ZQ_ERROR;
    }
    // IPv4 and IPv6 addresses (brackets allowed) and names, every address of a name tried
    // in the resolver's order within the time-out.
    String why;
    int fd = -1;
    int wait = timeoutMs < 0 ? 0 : (timeoutMs == 0 ? -1 : timeoutMs);
    if (deadline > 0) {
        wait = WaitBound(timeoutMs <= 0 ? -1 : timeoutMs);
        if (wait <= 0) {
            SetError(error, "connect timed out", 0);
            return ZQ_TIMEOUT;
        }
    }
    const int r = PerformConnect(fd, host, port, wait, why);
    if (r == 1) {
        sock = fd;
        int flags = fcntl(sock, F_GETFL, 0);
        if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
            SetError(error, "cannot set socket mode", errno);
            Close();
            return ZQ_ERROR;
        }
        return ZQ_OK;
    }
    switch (r) {
        case 0: SetError(error, "connect timed out", 0); return ZQ_TIMEOUT;
        case -2:
            error = "cannot resolve host ";
            error += host;
            error += ": ";
            error += why;
            return ZQ_ERROR;
        case -3:
            error = "cannot create socket: ";
            error += why;
            return ZQ_ERROR;
        default:
            error = "cannot connect: ";
            error += why;
            return ZQ_REFUSED;
    }
}

int TZibConnection::Send(const String& bytes, int timeoutMs, String& error) {
    if (sock < 0) {
        SetError(error, "not connected", 0);
        return ZQ_ERROR;
    }
    int r = 1;
    if (deadline <= 0) {
        r = SendAll(sock, bytes.Data(), bytes.Length(), timeoutMs);
    } else {
        // Piece by piece, so that a peer taking a few bytes at a time meets the deadline.
        const int piece = 4096;
        for (int sent = 0; r == 1 && sent < bytes.Length();) {
            int wait = WaitBound(timeoutMs);
            int n = bytes.Length() - sent < piece ? bytes.Length() - sent : piece;
            if (wait == 0) r = 0;
            else if (WaitFd(sock, POLLOUT, wait) == 0) r = 0;
            else r = SendAll(sock, bytes.Data() + sent, n, WaitBound(timeoutMs));
            // SendAll may have sent part of the piece before its wait ran out; the rest is
            // lost to a time-out anyway.
            sent += n;
        }
    }
    if (r == 0) {
        SetError(error, "send timed out", 0);
        return ZQ_TIMEOUT;
    }
    if (r < 0) {
        SetError(error, "connection closed while sending", errno);
        return ZQ_CLOSED;
    }
    return ZQ_OK;
}

// Reads exactly n bytes. ZQ_CLOSED when the peer ends the stream first.
int TZibConnection::ReadExact(char* dst, int n, int timeoutMs, String& error) {
    int got = 0;
    while (got < n) {
        ssize_t r = recv(sock, dst + got, static_cast<size_t>(n - got), 0);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) {
            SetError(error, "connection closed by the agent", 0);
            return ZQ_CLOSED;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int wait = WaitBound(timeoutMs);
            int w = wait == 0 ? 0 : WaitFd(sock, POLLIN, wait);
            if (w == 0) {
                SetError(error, "no reply within the time-out", 0);
                return ZQ_TIMEOUT;
            }
            if (w > 0) continue;
        }
        const int err = errno;
        SetError(error, "connection failed while reading", err);
        return ZQ_CLOSED;
    }
    return ZQ_OK;
}

int TZibConnection::ReadReplyPacket(String& packet, int timeoutMs, String& error) {
    packet = "";
    if (sock < 0) {
        SetError(error, "not connected", 0);
        return ZQ_ERROR;
    }
    char head[4];
    int r = ReadExact(head, 4, timeoutMs, error);
    if (r != ZQ_OK) return r;
    const int m = DecodeLength(head, 4);
    // Checked before the buffer is sized, so a corrupt head cannot ask for a huge or negative
    // length. An empty body is refused as well.
    if (m <= 0 || m > ZQ_MAX_REPLY) {
        char buf[64];
        snprintf(buf, sizeof buf, "reply length %d out of range", m);
        error = buf;
        return ZQ_BADREPLY;
    }
    packet.SetLength(4 + m);
    // The head stays in front of the body because zqOpenReply reads and checks it again.
    memcpy(packet.Data(), head, 4);
    r = ReadExact(packet.Data() + 4, m, timeoutMs, error);
    // Callers never see a half-filled packet.
    if (r != ZQ_OK) packet = "";
    return r;
}

int TZibConnection::ReadReply(const String& sessionKey, String& text, int timeoutMs,
                              String& error) {
    String packet;
    int r = ReadReplyPacket(packet, timeoutMs, error);
    if (r != ZQ_OK) return r;
    // Every reply text ends with the CR marker; anything else was sealed with another key.
    if (!zqOpenReply(packet, sessionKey, text) || text.Length() == 0 ||
        text[text.Length()] != '\r') {
        // By now text may already hold the result of a wrong decoding, so callers must go by the
        // return code and not by text.
        error = "reply cannot be opened with the session key";
        return ZQ_BADREPLY;
    }
    return ZQ_OK;
}

int TZibConnection::WaitClosed(int timeoutMs, String& received) {
    received = "";
    if (sock < 0) return ZQ_OK;
    // Fixed once, so unlike in ReadExact the limit spans all the waits together. A negative
    // timeoutMs waits without limit and leaves deadline unused.
    const long long deadline = timeoutMs >= 0 ? MonotonicMs() + timeoutMs : 0;
    char buf[1024];
    for (;;) {
        ssize_t r = recv(sock, buf, sizeof buf, 0);
        // A silent close is the expected outcome. Anything the peer sent before it turns the
        // result into ZQ_BADREPLY, with the bytes left in received.
        if (r == 0) return received.Length() ? ZQ_BADREPLY : ZQ_OK;
        if (r > 0) {
            received.AddData(buf, static_cast<int>(r));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)  // reset: closed as well
            return received.Length() ? ZQ_BADREPLY : ZQ_OK;
        int wait = -1;
        if (timeoutMs >= 0) {
            long long left = deadline - MonotonicMs();
            if (left <= 0) return ZQ_TIMEOUT;
            // With a limit of 5000 ms and 3000 gone, 2000 are left. The value is never above
            // timeoutMs, so it fits an int.
            wait = static_cast<int>(left);
        }
        if (WaitFd(sock, POLLIN, wait) == 0) return ZQ_TIMEOUT;
    }
}

int zqQuery(const char* host, int port, const String& password, const String& requestText,
            int timeoutMs, String& reply, String& error) {
    return zqQueryUntil(host, port, password, requestText,
                        timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0, reply, error);
}

int zqQueryUntil(const char* host, int port, const String& password, const String& requestText,
                 long long deadlineMs, String& reply, String& error) {
    reply = "";
    // Sealed before connecting: the agent gives a connection only its idle time-out to
    // deliver the packet's head, and sealing a large request takes a while.
    String sessionKey;
    String packet = zqSealRequest(password, requestText, sessionKey);
    TZibConnection conn;
    conn.SetDeadline(deadlineMs);
    int r = conn.Connect(host, port, -1, error);
    if (r != ZQ_OK) return r;
    r = conn.Send(packet, -1, error);
    if (r != ZQ_OK) return r;
    return conn.ReadReply(sessionKey, reply, -1, error);
}

int zqUpgrade(const char* host, int port, const String& password, const String& file, int timeoutMs,
              TZqProgress progress, void* context, String& reply, String& error) {
    reply = "";
    TZibConnection conn;
    if (timeoutMs > 0) conn.SetDeadline(MonotonicMs() + timeoutMs);
    int r = conn.Connect(host, port, timeoutMs, error);
    if (r != ZQ_OK) return r;
    char size[32];
    snprintf(size, sizeof size, "%d", file.Length());
    String sessionKey;
    r = conn.Send(
        zqSealRequest(password, zqBuildRequestText("UpgradeCode", {String(size)}), sessionKey),
        timeoutMs, error);
    if (r == ZQ_OK) r = conn.ReadReply(sessionKey, reply, timeoutMs, error);
    if (r != ZQ_OK || reply.Length() < 4 || memcmp(reply.Data(), "200\n", 4) != 0) return r;

    // The agent reads what it gets; pieces keep the progress moving on a slow line.
    const int piece = 64 * 1024;
    const long long total = file.Length();
    for (long long sent = 0; sent < total;) {
        int n = total - sent < piece ? (int)(total - sent) : piece;
        String part;
        part.CopyData(file.Data() + sent, n);
        r = conn.Send(part, timeoutMs, error);
        if (r != ZQ_OK) return r;
        sent += n;
        if (progress) progress(sent, total, context);
    }
    MD5 md5;
    unsigned char digest[16];
    MD5Open(&md5);
    MD5Digest(&md5, file.Data(), (unsigned)file.Length());
    MD5Close(&md5, digest);
    String plain;
    plain.CopyData(reinterpret_cast<const char*>(digest), 16);
    r = conn.Send(EncodeData(plain, sessionKey, 0), timeoutMs, error);
    if (r != ZQ_OK) return r;
    return conn.ReadReply(sessionKey, reply, timeoutMs, error);
}
