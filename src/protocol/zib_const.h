// Wire protocol of the agent: the sealed packet envelope, the request and reply texts,
// their value encodings and the start-up encryption checks.
//
// Request packet (offsets from 0; all numbers little-endian):
//   0      4  L  signed: bytes after this field
//   4      2     marker 0x03 0x12
//   6      2  P  unsigned: size of the password digest (MD5, 16 bytes)
//   8      P     password digest
//   8+P    2  K  unsigned: size of the session key
//   10+P   K     session key, sealed with the password as key text
//   10+P+K 4  R  signed: size of the request text
//   14+P+K R     request text, sealed with the session key as key text
// Reply packet: M (4 bytes) followed by M bytes of reply text sealed with the session key.
//
// Sealing is Twofish in 8-bit cipher feedback, keyed with the SHA-1 digest of the key text;
// ciphertext and plaintext have the same length.
//
// Twofish_initialise() must have run (CheckEncryption does it at start-up) before any
// function here seals or opens data. Everything here is re-entrant.
//
// A session key shorter than MIN_SESSION_KEY bytes is refused like a wrong password.
#ifndef ZIB_PROTOCOL_ZIB_CONST_H
#define ZIB_PROTOCOL_ZIB_CONST_H

#include <netinet/in.h>
#include <ctime>
#include <memory>
#include <vector>

#include "net/iplib.h"
#include "protocol/twofish.h"
#include "util/qdstring.h"

// Packet layout. Offsets are 1-based positions inside the packet text.
constexpr int OFFSET_PACKET = 1;
constexpr int SIZELEN_AUTH = 2;
constexpr int SIZELEN_PSWD = 2;
constexpr int SIZELEN_KEY = 2;
constexpr int SIZELEN_REQUEST = 4;
constexpr int OFFSET_AUTH = OFFSET_PACKET + 4;
constexpr int OFFSET_PSWD = OFFSET_AUTH + SIZELEN_AUTH;
constexpr int OFFSET_KEY = OFFSET_PSWD + SIZELEN_PSWD;    // before the digest is counted
constexpr int OFFSET_REQUEST = OFFSET_KEY + SIZELEN_KEY;  // before digest and key are counted
constexpr int SIZELEN_MINIMUM =
    SIZELEN_PSWD + 4 + SIZELEN_KEY + SIZELEN_REQUEST + SIZELEN_AUTH;  // 14

// Largest request packet (the value of L) the agent accepts. A packet announcing more is
// refused as soon as its length field has arrived, so a peer cannot make a session buffer
// without bound.
constexpr int MAX_PACKET_SIZE = 16 * 1024 * 1024;

// Results of PXRequest::EarlyCheck().
constexpr int PACKET_REFUSED = -2;  // wrong password digest or too short a session key

// Results of PXRequest::PacketStatus().
constexpr int PACKET_INVALID = -1;  // the length field can never describe a valid packet
constexpr int PACKET_PARTIAL = 0;   // more bytes are needed
constexpr int PACKET_WHOLE = 1;     // at least L + 4 bytes have arrived

// The cipher state of one key text: the Twofish key schedule of its SHA-1 digest and the
// initial feedback register. Derived once, it seals and opens any number of texts; it is
// wiped when cleared, re-derived or destroyed. Copying copies the schedule.
class TSealKey {
public:
    TSealKey();
    ~TSealKey();
    TSealKey(const TSealKey& k);
    TSealKey& operator=(const TSealKey& k);

    void Derive(const char* keyText, int length);
    void Derive(const String& keyText) { Derive(keyText.Data(), keyText.Length()); }
    void Clear();
    int Ready() const { return ready; }

    // 8-bit cipher feedback over n bytes from the initial register; in and out may be the
    // same buffer. The key must be Ready().
    void Seal(const unsigned char* in, unsigned char* out, int n) const;
    void Open(const unsigned char* in, unsigned char* out, int n) const;

private:
    Twofish_key key;
    unsigned char iv[16];
    int ready;
};

// What the password gives every request: its MD5 digest, which a packet must carry, and the
// cipher state that opens the session key. Derived once per password rather than per request.
class TPasswordKey {
public:
    TPasswordKey() = default;
    explicit TPasswordKey(const String& password) { Derive(password); }
    ~TPasswordKey();
    TPasswordKey(const TPasswordKey&) = delete;
    TPasswordKey& operator=(const TPasswordKey&) = delete;

    void Derive(const String& password);
    const String& Digest() const { return digest; }
    const TSealKey& Seal() const { return seal; }

private:
    String digest;
    TSealKey seal;
};

// The password key of a shared record (the agent's settings) holding password, derived on the
// calling thread the first time it meets a record with a new password and kept while the
// password stays the same.
const TPasswordKey& PasswordKeyOf(const std::shared_ptr<const void>& record,
                                  const String& password);

// Debug traces of opening a packet ("<-- Pswd size: 16"). The module logs nothing itself: it
// hands each trace line to the hook its user installs (the agent: its event log, as debug
// events); without a hook they go nowhere.
typedef void (*TEnvelopeTrace)(const TIPAddr& peer, const char* line);
// wanted (may be null: always) tells whether a trace would go anywhere now, so that lines
// nobody reads are not formatted.
typedef int (*TEnvelopeTraceWanted)();
void SetEnvelopeTrace(TEnvelopeTrace trace, TEnvelopeTraceWanted wanted = nullptr);

// Session keys shorter than this are refused like a wrong password: a key of a byte or two
// could be found by trying every value, and the empty key by anyone.
constexpr int MIN_SESSION_KEY = 8;

// One request of a session. After ParseInitRequest succeeds, text is the request text.
// The dispatcher hands handlers a PXRequest whose text is just the parameter lines.
class PXRequest {
public:
    String text;        // bytes received so far, then the opened request text
    String sessionKey;  // empty until ParseInitRequest succeeds

    PXRequest() = default;
    PXRequest& operator=(const String& s) {
        text = s;
        return *this;
    }
    PXRequest& operator=(const char* s) {
        text = s;
        return *this;
    }

    // Envelope.
    // PACKET_PARTIAL, PACKET_WHOLE or PACKET_INVALID for the bytes in text.
    int PacketStatus() const;
    // True when the session should stop reading and call ParseInitRequest: the packet is
    // complete, or its length field is negative or above MAX_PACKET_SIZE (it will then be
    // rejected by ParseInitRequest).
    int WholePacket() const;
    // Judges the head of a packet while it arrives, so that nobody without the password can
    // make the agent buffer more than a few bytes: the length field, the marker, the digest
    // (as soon as its bytes are in) and the session key's length. PACKET_WHOLE when the head
    // is sound (the rest may now be read and opened), PACKET_PARTIAL when more bytes are
    // needed to tell, PACKET_REFUSED for a wrong digest or a short session key (traced like
    // a wrong password), PACKET_INVALID for a head no valid packet has.
    int EarlyCheck(const TPasswordKey& password, const TIPAddr& peer) const;
    // Checks the packet in text against the password and opens it: 1 with text = request
    // text and sessionKey set, or 0 with text unchanged. peer only appears in debug traces.
    int ParseInitRequest(const String& password, const TIPAddr& peer);
    // The same with the password's derived key. *authFailed (when given) is set to 1 when the
    // packet was refused for its password digest or its session key, 0 otherwise.
    int ParseInitRequest(const TPasswordKey& password, const TIPAddr& peer,
                         int* authFailed = nullptr);
    String GetSessionKey() const { return sessionKey; }
    // The text and session-key buffers a session thread keeps from request to request: moved
    // in before the packet is read (their contents do not matter) and out once the request
    // is done, wiped whole, since a request may carry a password and carries its session key.
    void UseBuffers(String& textBuffer, String& keyBuffer);
    void ReturnBuffers(String& textBuffer, String& keyBuffer);
    // The session key's cipher state, derived by ParseInitRequest for the request and kept
    // for the reply.
    const TSealKey& SessionSeal() const { return sessionSeal; }

    // Parameters (lines separated by LF; positions count from 1).
    int GetParamsCount() const;                    // number of LF bytes
    String GetParam(int index, int trim) const;    // index < 1 gives line 1; past the end: empty
    String GetNamedParam(const char* name) const;  // value of the first "key=value" line

private:
    // Where each line starts, built by the first parameter read of a text, so reading every
    // parameter of a request costs one pass over it. It belongs to the text it was built
    // for (same buffer and length); any other text builds its own.
    void IndexLines() const;
    TSealKey sessionSeal;
    mutable std::vector<int> lineStart;  // offset of line i + 1; a last entry = length + 1
    mutable const char* indexedData = nullptr;
    mutable int indexedLength = -1;
};

// One reply of a session: a result code line and value lines, then sealed by FinalizePacket.
class ZIBReply {
public:
    String text;        // reply text; after FinalizePacket the sealed packet to send
    String sessionKey;  // key that FinalizePacket seals with

    ZIBReply() = default;
    ZIBReply& operator=(const String& s) {
        text = s;
        return *this;
    }
    ZIBReply& operator=(const char* s) {
        text = s;
        return *this;
    }

    // text = the given text plus LF (empty for null); remembers the session key.
    void InitPacket(const char* initText, const String& key);
    // The same with the cipher state of an opened request's session key, which FinalizePacket
    // then uses without deriving it again; sessionKey stays empty (the key is not copied).
    void InitPacket(const char* initText, const PXRequest& request);
    // Ends the text with LF (if not empty) and CR, then replaces it with the 4-byte length
    // and the ciphertext. The packet is built in the second buffer, and the two change
    // places, so a reply whose buffers are large enough allocates nothing here.
    void FinalizePacket();
    // The buffers a session thread keeps from reply to reply: moved in before a reply is
    // built and out after it is sent (their contents do not matter).
    void UseBuffers(String& textBuffer, String& packetBuffer);
    void ReturnBuffers(String& textBuffer, String& packetBuffer);

    // text = code + LF (null code: empty). Returns this so a message can be appended.
    ZIBReply* SetResult(const char* code);
    // A failure: the result code line followed by the message, with no line end of its own.
    void Fail(const char* code, const char* message);
    void Fail(const char* code, const String& message);
    // A management request done: "200" and "Ok".
    void Done();
    // Appends LF unless text is empty or already ends in LF. Every value operation calls it.
    void CommandSeparatorCheck();

    void AddStringParam(const char* s, int encode);  // encode: escape LF/CR (zibEncodeStrings)
    void AddStringParam(const String& s, int encode);
    void AddIntParam(int v);             // "%d"
    void AddIntParam(double v);          // 64-bit quantity: "%6.0f", at most 34 characters
    void AddRealParam(double v);         // "%6.4f", at most 34 characters
    void AddBoolParam(int v);            // "1" or "0"
    void AddTimeParam(const tm& t);      // DDMMYYYYhhmmss
    void AddTimeParam(const time_t& t);  // local time
    // printf-style value line; nothing is added if the text needs 2048 bytes or more.
    void AddVarParams(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    TSealKey seal;  // the session key's cipher state when InitPacket was given a request
    String spare;   // where FinalizePacket builds the packet
};

// Result codes.
#define ZIB_RESULT_OK "200"
#define ZIB_RESULT_MANAGE_FAILED "300"
#define ZIB_RESULT_CANNOT "301"
#define ZIB_RESULT_UPGRADE_BUSY "302"
#define ZIB_RESULT_UNSUPPORTED "500"
#define ZIB_RESULT_BAD_PARAM "501"
#define ZIB_RESULT_NO_EOT "502"
#define ZIB_RESULT_REFUSED "600"

// Parameter readers of the handlers. Each reads line n of the request (trimmed) and returns 1
// with out set; on a bad parameter it leaves the whole "501" answer in reply and returns 0, so
// a handler reads as a list of steps:  if (!ParamInt(req, 2, reply, mode)) return;
// The text of a parameter that is not what its request takes.
extern const char* const WRONG_PARAMETER;
// Leaves "501" "Wrong parameter" in reply, for a handler's own checks of its parameters.
void WrongParameter(ZIBReply& reply);
// A decimal int (empty reads as 0); anything else: "501" "Wrong parameter".
int ParamInt(const PXRequest& req, int n, ZIBReply& reply, int& out);
// A decimal 64-bit quantity held as a double (empty reads as 0); else "501" "Wrong parameter".
int ParamInt64(const PXRequest& req, int n, ZIBReply& reply, double& out);
// A required text: an empty line gives "501" with missingMessage.
int ParamText(const PXRequest& req, int n, ZIBReply& reply, String& out,
              const char* missingMessage);
// A path: line n, its name macros (%newestfile% and the like, see GetFileUsingSpecialMacros)
// expanded when line macroLine (0: none) is a true flag. Never fails.
String PathParam(const PXRequest& req, int n, int macroLine);

// Envelope primitives.
String EncodePswd(const String& password);  // MD5 digest (16 bytes); empty password: empty
// Seals data with the key text. digits 1, 2 or 4 prefix the ciphertext with its length in
// that many bytes; 0 gives the bare ciphertext. Empty data gives an empty result.
String EncodeData(const String& data, const String& keyText, int digits);
String DecodeData(const String& data, const String& keyText);  // inverse of digits 0
// Low `digits` bytes of s.Length(), least significant first; digits > 4 aborts.
String EncodeLength(const String& s, int digits);
// Little-endian number at p: 1 and 2 bytes unsigned, 4 bytes signed, 0 and 3 give 0;
// digits > 4 aborts.
int DecodeLength(const char* p, int digits);

// Start-up checks: initialises the cipher (which runs its own self test), then a block
// round trip and an envelope round trip, printing their progress lines on standard output.
// Returns 1 when both pass, 0 otherwise (the caller ends the process with code 3).
int CheckEncryption();

// Value encodings.
// LF -> "%0A", CR -> "%0D"; n = 0: up to the NUL. The String form takes all bytes.
String zibEncodeStrings(const char* s, int n);
String zibEncodeStrings(const String& s);
// Inverse ("%0A"/"%0D" upper case only); n = 0: up to the NUL; null gives empty.
String zibDecodeStrings(const char* s, int n);
String zibDecodeStrings(const String& s);

int zibDecodeInt(const char* s);  // atoi, saturated at the int range
int zibDecodeInt(String s);
// 1 and *out set when s holds only digits and '-' (empty passes), else 0 and *out unchanged.
int zibDecodeInt(const char* s, int* out);
int zibDecodeInt(String s, int* out);
double zibDecodeInt64(const char* s);  // atof: 64-bit quantities travel as doubles
double zibDecodeInt64(String s);
int zibDecodeInt64(const char* s, double* out);
int zibDecodeInt64(String s, double* out);
double zibDecodeReal(const char* s);
double zibDecodeReal(String s);
int zibDecodeBool(const char* s);  // 1 only for exactly "1"
int zibDecodeBool(String s);

#endif
