// Client side of the wire protocol: what the monitoring server does, for zib-query, the
// end-to-end tests and the benchmarks. Builds request texts and sealed request packets,
// opens reply packets, and talks to an agent over a plain blocking TCP connection.
//
// Waits and sends through the net module's WaitFd and SendAll; it needs nothing else of the
// agent (no settings, no log).
// Twofish_initialise() must have run before anything here seals or opens data.
#ifndef ZIB_PROTOCOL_CLIENT_H
#define ZIB_PROTOCOL_CLIENT_H

#include <initializer_list>

#include "util/qdstring.h"

// Results of the network operations (1 is success).
constexpr int ZQ_OK = 1;
constexpr int ZQ_ERROR = 0;      // local failure: bad host name, no socket, ...
constexpr int ZQ_REFUSED = -1;   // the agent's host refused or could not be reached
constexpr int ZQ_TIMEOUT = -2;   // not done within the time-out
constexpr int ZQ_CLOSED = -3;    // the peer closed before a whole reply arrived
constexpr int ZQ_BADREPLY = -4;  // the reply packet is malformed

// Largest reply packet the client accepts (value of the length field).
constexpr int ZQ_MAX_REPLY = 64 * 1024 * 1024;

// Short English text for a ZQ_ result code.
const char* zqResultText(int code);

// Request text: command, LF, each parameter followed by LF, then the CR end marker.
String zqBuildRequestText(const char* command, std::initializer_list<String> params = {});
String zqBuildRequestText(const char* command, const String* params, int count);

// A fresh random session key (32 hex digits from /dev/urandom).
String zqNewSessionKey();

// Sealed request packet for the password, session key and request text.
String zqBuildRequestPacket(const String& password, const String& sessionKey,
                            const String& requestText);
// The same with a fresh session key, which is stored in sessionKey.
String zqSealRequest(const String& password, const String& requestText, String& sessionKey);

// Opens a whole reply packet (4-byte length and ciphertext) with the session key.
// 1 with the reply text in text, or 0 when the length field does not match the packet.
int zqOpenReply(const String& packet, const String& sessionKey, String& text);

// One blocking TCP connection to an agent. Closed by the destructor.
class TZibConnection {
public:
    TZibConnection() = default;
    ~TZibConnection() { Close(); }
    TZibConnection(const TZibConnection&) = delete;
    TZibConnection& operator=(const TZibConnection&) = delete;

    // Ends every wait of the calls below by this point of MonotonicMs(), whatever their own
    // timeoutMs says, so that a peer trickling bytes cannot stretch an exchange without end.
    // 0: no such point.
    void SetDeadline(long long monotonicMs) { deadline = monotonicMs; }
    // host: name or dotted address (IPv4). timeoutMs bounds the connect.
    int Connect(const char* host, int port, int timeoutMs, String& error);
    // Sends all bytes; timeoutMs bounds each wait for the socket to accept more.
    int Send(const String& bytes, int timeoutMs, String& error);
    // Reads one whole reply packet (length field and ciphertext) into packet.
    // timeoutMs bounds each wait for more bytes.
    int ReadReplyPacket(String& packet, int timeoutMs, String& error);
    // ReadReplyPacket and zqOpenReply in one.
    int ReadReply(const String& sessionKey, String& text, int timeoutMs, String& error);
    // Waits until the peer closes the connection: ZQ_OK when it closes without sending
    // anything, ZQ_BADREPLY when bytes arrive (they are put in received), ZQ_TIMEOUT.
    int WaitClosed(int timeoutMs, String& received);
    void Close();
    int Socket() const { return sock; }

private:
    int ReadExact(char* dst, int n, int timeoutMs, String& error);
    // timeoutMs cut to what is left before the deadline; 0 when nothing is left.
    int WaitBound(int timeoutMs) const;
    int sock = -1;
    long long deadline = 0;
};

// Connects, sends one sealed request, reads the whole reply and opens it, all of it within
// timeoutMs. Returns ZQ_OK with the reply text in reply, or a ZQ_ failure code with error set.
int zqQuery(const char* host, int port, const String& password, const String& requestText,
            int timeoutMs, String& reply, String& error);
// The same, done by deadlineMs of MonotonicMs(): several requests of one run share one bound.
int zqQueryUntil(const char* host, int port, const String& password, const String& requestText,
                 long long deadlineMs, String& reply, String& error);

// Sizes of a new executable the agent accepts for "UpgradeCode".
constexpr long long ZQ_UPGRADE_MIN = 101;
constexpr long long ZQ_UPGRADE_MAX = 0x9FFFFF;

// Called while an upgrade is sent: bytes of the file sent so far and its size.
typedef void (*TZqProgress)(long long sent, long long total, void* context);

// Sends the bytes of a new executable to the agent: "UpgradeCode" with its size; after the
// agent's "200", the bytes in the clear and the 16-byte trailer (their MD5 digest sealed with
// the request's session key). reply gets the last reply text: the refusal of the request
// ("302", "501", "600") or the transfer's result ("200", or "300" and the reason).
// timeoutMs bounds the whole transfer. Returns ZQ_OK when a reply arrived (whatever its code),
// else a ZQ_ failure code.
int zqUpgrade(const char* host, int port, const String& password, const String& file, int timeoutMs,
              TZqProgress progress, void* context, String& reply, String& error);

#endif
