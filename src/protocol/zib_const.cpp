/*
 * Opens sealed request packets, builds sealed reply packets, and converts the text values carried
 * in both. PXRequest holds the raw packet; ParseInitRequest checks its password digest, opens the
 * session key with the password's key, then opens the request with the session key and leaves only
 * clear request lines in text. Commands read those lines by number or name, and ZIBReply gathers
 * lines that FinalizePacket seals with the session key. TSealKey is the expanded cipher key used
 * in both directions. CheckEncryption has to run at start-up before any of this, because it
 * initialises the cipher.
 */
#include "protocol/zib_const.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "protocol/ciplib.h"
#include "protocol/md5.h"
#include "protocol/twofish.h"
#include "util/fileutils.h"

namespace {

// A broken caller contract: report it the way assert() would and stop.
[[noreturn]] void FailedCheck(const char* function, const char* expression) {
    fprintf(stderr, "zib_const: %s: Assertion `%s' failed.\n", function, expression);
    abort();
}

void Wipe(void* p, size_t n) { SecureWipe(p, n); }

// Equal digests, compared in a time that does not depend on where they differ.
int SameDigest(const char* a, int alen, const String& b) {
    // The length is compared first and ends the check at once; only the byte contents are compared
    // in constant time. Differing bits are collected in diff, so one wrong byte anywhere leaves it
    // nonzero.
    if (alen != b.Length()) return 0;
    unsigned char diff = 0;
    for (int i = 0; i < alen; ++i) diff |= static_cast<unsigned char>(a[i] ^ b.Data()[i]);
    return diff == 0;
}

// Writes the low digits bytes of v, lowest first: 260 with 4 digits gives 04 01 00 00. digits must
// not exceed 4, since a shift by 32 is undefined for a 32-bit value; callers with a variable width
// check that before calling.
void PutLE(unsigned char* p, uint32_t v, int digits) {
    for (int i = 0; i < digits; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Envelope primitives

String EncodePswd(const String& password) {
    // An empty password gives an empty string, not the MD5 of zero bytes, so its digest has length
    // 0 instead of 16.
    String result;
    if (password.Length() <= 0) return result;
    MD5 ctx;
    unsigned char digest[16];
    MD5Open(&ctx);
    MD5Digest(&ctx, password.Data(), static_cast<unsigned int>(password.Length()));
    MD5Close(&ctx, digest);
    result.CopyData(reinterpret_cast<const char*>(digest), 16);
    return result;
}

// Gives the length of s as a field of its own, without the text. A length too large for the field
// loses its high bytes: 65537 in 2 digits reads back as 1.
String EncodeLength(const String& s, int digits) {
    if (digits > 4) FailedCheck("String EncodeLength(const String&, int)", "digits<=sizeof(len)");
    String result;
    if (digits <= 0) return result;
    unsigned char b[4];
    PutLE(b, static_cast<uint32_t>(s.Length()), digits);
    result.CopyData(reinterpret_cast<const char*>(b), digits);
    return result;
}

// Reads back what PutLE wrote. One- and two-byte fields are unsigned, but a four-byte field can
// come out negative, so callers have to test for that. A width of 0 or 3 gives 0, as does a null
// pointer.
int DecodeLength(const char* p, int digits) {
    if (digits > 4) FailedCheck("int DecodeLength(const char*, int)", "digits<=sizeof(int)");
    if (p == nullptr) return 0;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    switch (digits) {
        case 1: return u[0];
        case 2: return u[0] | (u[1] << 8);
        case 4: {
            uint32_t v = static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
                         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
            // Two's complement reinterpretation without relying on an out-of-range conversion.
            return v <= static_cast<uint32_t>(INT_MAX) ? static_cast<int>(v)
                                                       : -static_cast<int>(~v) - 1;
        }
        default: return 0;
    }
}

namespace {

// Returns the clear length in digits bytes followed by the sealed data, built in one buffer. Empty
// data gives an empty string without even a prefix. Sealing keeps the size, so 10 bytes with 4
// digits give 14.
String SealWith(const TSealKey& key, const String& data, int digits) {
    String result;
    const int n = data.Length();
    if (n <= 0) return result;
    if (digits > 4) FailedCheck("String EncodeLength(const String&, int)", "digits<=sizeof(len)");
    const int prefix = digits > 0 ? digits : 0;
    result.SetLength(prefix + n);
    unsigned char* out = reinterpret_cast<unsigned char*>(result.Data());
    PutLE(out, static_cast<uint32_t>(n), prefix);
    key.Seal(reinterpret_cast<const unsigned char*>(data.Data()), out + prefix, n);
    return result;
}

// Expects sealed bytes only: a length prefix written by SealWith has to be skipped by the caller,
// or it would be deciphered as data and shift everything after it.
String OpenWith(const TSealKey& key, const char* data, int n) {
    String result;
    if (n <= 0) return result;
    result.SetLength(n);
    key.Open(reinterpret_cast<const unsigned char*>(data),
             reinterpret_cast<unsigned char*>(result.Data()), n);
    return result;
}

}  // namespace

String EncodeData(const String& data, const String& keyText, int digits) {
    if (data.Length() <= 0) return String();
    TSealKey key;
    key.Derive(keyText);
    return SealWith(key, data, digits);
}

String DecodeData(const String& data, const String& keyText) {
    if (data.Length() <= 0) return String();
    TSealKey key;
    key.Derive(keyText);
    return OpenWith(key, data.Data(), data.Length());
}

// ---------------------------------------------------------------------------------------
// Derived keys

TSealKey::TSealKey() : ready(0) {}

TSealKey::~TSealKey() { Clear(); }

// ready must be 0 before the assignment, because copying from an empty key calls Clear, which
// reads ready to decide whether there is anything to wipe.
TSealKey::TSealKey(const TSealKey& k) : ready(0) { *this = k; }

// Copying a key that was never derived empties this one, so an old schedule cannot remain in use
// by mistake.
TSealKey& TSealKey::operator=(const TSealKey& k) {
    if (this == &k) return *this;
    if (!k.ready) {
        Clear();
        return *this;
    }
    memcpy(&key, &k.key, sizeof key);
    memcpy(iv, k.iv, sizeof iv);
    ready = 1;
    return *this;
}

// The SHA-1 digest of the text is the cipher key, and the starting register is a block of sixteen
// FF bytes encrypted under that key. Both ends can therefore rebuild everything from the text
// alone. A length of zero or less hashes no bytes and still gives a usable key.
void TSealKey::Derive(const char* keyText, int length) {
    THash_SHA sha;
    const unsigned char* digest =
        reinterpret_cast<const unsigned char*>(sha.GetHash(keyText, length > 0 ? length : 0));
    Twofish_prepare_key(digest, sha.GetHashSize(), &key);
    // The digest is read through a pointer obtained from sha, so the hash may be burned only after
    // the key schedule has been made.
    sha.Burn();
    memset(iv, 0xFF, sizeof iv);
    Twofish_encrypt(&key, iv, iv);
    ready = 1;
}

void TSealKey::Clear() {
    // Only a schedule that was made holds anything worth wiping.
    if (!ready) return;
    Wipe(&key, sizeof key);
    Wipe(iv, sizeof iv);
    ready = 0;
}

// Works on a copy of iv because the cipher advances the register with each byte. The key stays
// unchanged and can serve many messages, but each call starts afresh: data sealed in one call has
// to be opened from its first byte. The key must have been derived before; ready is not tested
// here.
void TSealKey::Seal(const unsigned char* in, unsigned char* out, int n) const {
    if (n <= 0) return;
    unsigned char reg[16];
    memcpy(reg, iv, sizeof reg);
    Twofish_cfb8_encrypt(&key, reg, in, out, static_cast<size_t>(n));
    Wipe(reg, sizeof reg);
}

void TSealKey::Open(const unsigned char* in, unsigned char* out, int n) const {
    if (n <= 0) return;
    unsigned char reg[16];
    memcpy(reg, iv, sizeof reg);
    Twofish_cfb8_decrypt(&key, reg, in, out, static_cast<size_t>(n));
    Wipe(reg, sizeof reg);
}

TPasswordKey::~TPasswordKey() {
    if (digest.Length() > 0) Wipe(digest.Data(), static_cast<size_t>(digest.Length()));
}

void TPasswordKey::Derive(const String& password) {
    // The old digest is wiped before the assignment, which may replace the buffer that holds it.
    if (digest.Length() > 0) Wipe(digest.Data(), static_cast<size_t>(digest.Length()));
    digest = EncodePswd(password);
    seal.Derive(password);
}

namespace {

// The password key a thread uses, with the record it was derived for. Holding the record
// keeps its address from being reused by a newer record.
struct TThreadPasswordKey {
    // The cache is matched on this pointer. If only the raw address were kept, a freed record's
    // address could be given to a new record with another password, and the old key would be taken
    // for it.
    std::shared_ptr<const void> record;
    String password;
    TPasswordKey key;
};

std::atomic<TEnvelopeTrace> envelopeTrace{nullptr};
std::atomic<TEnvelopeTraceWanted> envelopeTraceWanted{nullptr};

void Trace(const TIPAddr& peer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formatting is skipped unless a trace function is set and the wanted function, if there is one,
// agrees. A line is cut at 127 characters.
void Trace(const TIPAddr& peer, const char* format, ...) {
    TEnvelopeTrace trace = envelopeTrace.load(std::memory_order_relaxed);
    if (trace == nullptr) return;
    TEnvelopeTraceWanted wanted = envelopeTraceWanted.load(std::memory_order_relaxed);
    if (wanted != nullptr && !wanted()) return;
    char line[128];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    trace(peer, line);
}

}  // namespace

void SetEnvelopeTrace(TEnvelopeTrace trace, TEnvelopeTraceWanted wanted) {
    envelopeTraceWanted.store(wanted);
    envelopeTrace.store(trace);
}

// Keeps one derived key per thread, so no lock is needed. The password is compared only when the
// record pointer changes, so a new password has to come with a new record object. The returned
// reference belongs to the calling thread, and its contents change when a later call there brings
// a different password.
const TPasswordKey& PasswordKeyOf(const std::shared_ptr<const void>& record,
                                  const String& password) {
    thread_local TThreadPasswordKey cached;
    if (cached.record != record) {
        // A reload usually keeps the password; only a new one costs a derivation.
        if (!cached.record || cached.password != password) {
            cached.key.Derive(password);
            cached.password = password;
        }
        cached.record = record;
    }
    return cached.key;
}

// ---------------------------------------------------------------------------------------
// PXRequest: envelope

int PXRequest::PacketStatus() const {
    // The length field does not count its own four bytes: L = 100 makes a packet of 104 bytes. L
    // is widened to 64 bits, so L + 4 cannot overflow.
    const int n = text.Length();
    if (n < SIZELEN_MINIMUM) return PACKET_PARTIAL;
    const long long L = DecodeLength(text.Data(), 4);
    if (L < 0 || L > MAX_PACKET_SIZE) return PACKET_INVALID;
    return n >= L + 4 ? PACKET_WHOLE : PACKET_PARTIAL;
}

// An invalid length also counts as whole: more bytes would not repair it, so waiting for them has
// no point.
int PXRequest::WholePacket() const { return PacketStatus() != PACKET_PARTIAL; }

// Judges a packet from its first bytes, before the rest has arrived. PACKET_PARTIAL means the next
// field needed is not there yet. PACKET_WHOLE means only that the digest and the session key size
// pass; it does not say that all L + 4 bytes are present. ParseInitRequest still makes the full
// check.
int PXRequest::EarlyCheck(const TPasswordKey& password, const TIPAddr& peer) const {
    const int n = text.Length();
    if (n < 8) return PACKET_PARTIAL;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Data());
    const long long L = DecodeLength(text.Data(), 4);
    if (L < SIZELEN_MINIMUM - 4 || L > MAX_PACKET_SIZE) return PACKET_INVALID;
    if (p[OFFSET_AUTH - 1] != 0x03 || p[OFFSET_AUTH] != 0x12) return PACKET_INVALID;
    const int P = DecodeLength(text.Data() + OFFSET_PSWD - 1, SIZELEN_PSWD);
    // The OFFSET_ constants count from 1, hence the - 1. The digest's P bytes begin at OFFSET_KEY
    // - 1, so the session key size follows directly at keyAt.
    const int keyAt = OFFSET_KEY - 1 + P;
    // A digest of another size is a wrong digest, known before its bytes come.
    if (P == password.Digest().Length()) {
        if (n < keyAt) return PACKET_PARTIAL;
        if (SameDigest(text.Data() + OFFSET_KEY - 1, P, password.Digest())) {
            if (n < keyAt + SIZELEN_KEY) return PACKET_PARTIAL;
            if (DecodeLength(text.Data() + keyAt, SIZELEN_KEY) >= MIN_SESSION_KEY)
                return PACKET_WHOLE;
        }
    }
    Trace(peer, "<-- Wrong password or MD5 error\n");
    return PACKET_REFUSED;
}

int PXRequest::ParseInitRequest(const String& password, const TIPAddr& peer) {
    TPasswordKey key(password);
    return ParseInitRequest(key, peer);
}

// Checks sizes from front to back, each field read only after the packet is known to reach it.
// Returns 1 with text reduced to the clear request, or 0 on failure. authFailed is set only for a
// wrong digest or a short session key; a malformed packet returns 0 and leaves it 0.
int PXRequest::ParseInitRequest(const TPasswordKey& password, const TIPAddr& peer,
                                int* authFailed) {
    if (authFailed) *authFailed = 0;
    // Emptied first because the key bytes are appended further down, and so that a refused packet
    // leaves no key from an earlier request in use.
    sessionKey = "";
    sessionSeal.Clear();
    const long long n = text.Length();
    Trace(peer, "<-- TCP packet size: %d\n", static_cast<int>(n));
    if (n < SIZELEN_MINIMUM) return 0;
    const char* p = text.Data();

    // Every traced number came from DecodeLength or String::Length, so it fits an int.
    // All sums below are formed in 64 bits, so no length field can wrap them around.
    const long long L = DecodeLength(p, 4);
    Trace(peer, "<-- ZIB packet size: %d\n", static_cast<int>(L));
    // Unlike PacketStatus, which accepts extra bytes, this requires the length to match exactly.
    if (L > MAX_PACKET_SIZE || L + 4 != n) return 0;

    const long long P = DecodeLength(p + OFFSET_PSWD - 1, SIZELEN_PSWD);
    Trace(peer, "<-- Pswd size: %d\n", static_cast<int>(P));
    // SIZELEN_MINIMUM covers the fixed fields and P the digest, so passing this makes the session
    // key size at keyAt readable. The next two tests extend the same sum by K and then R.
    if (n < SIZELEN_MINIMUM + P) return 0;

    const long long keyAt = OFFSET_KEY - 1 + P;
    const long long K = DecodeLength(p + keyAt, SIZELEN_KEY);
    Trace(peer, "<-- Key size: %d\n", static_cast<int>(K));
    if (n < SIZELEN_MINIMUM + P + K) return 0;

    const long long reqAt = OFFSET_REQUEST - 1 + P + K;
    const long long R = DecodeLength(p + reqAt, SIZELEN_REQUEST);
    Trace(peer, "<-- Req size: %d\n", static_cast<int>(R));
    if (n < SIZELEN_MINIMUM + P + K + R) return 0;

    if (static_cast<unsigned char>(p[OFFSET_AUTH - 1]) != 0x03 ||
        static_cast<unsigned char>(p[OFFSET_AUTH]) != 0x12)
        return 0;

    // A short session key fails exactly like a wrong digest: the peer learns nothing from
    // which of the two it got wrong.
    if (!SameDigest(p + OFFSET_KEY - 1, static_cast<int>(P), password.Digest()) ||
        K < MIN_SESSION_KEY) {
        Trace(peer, "<-- Wrong password or MD5 error\n");
        if (authFailed) *authFailed = 1;
        return 0;
    }

    // Opened in the key's own buffer, which a session thread may carry from request to request.
    sessionKey.AddData(p + keyAt + SIZELEN_KEY, static_cast<int>(K));
    password.Seal().Open(reinterpret_cast<unsigned char*>(sessionKey.Data()),
                         reinterpret_cast<unsigned char*>(sessionKey.Data()), sessionKey.Length());
    sessionSeal.Derive(sessionKey);

    // The request is opened in place and moved to the front; a negative request size
    // leaves the request text empty.
    const int r = R > 0 ? static_cast<int>(R) : 0;
    char* body = text.Data() + reqAt + SIZELEN_REQUEST;
    sessionSeal.Open(reinterpret_cast<unsigned char*>(body), reinterpret_cast<unsigned char*>(body),
                     r);
    // memmove is needed because source and target overlap when the request is longer than the
    // fields before it.
    memmove(text.Data(), body, static_cast<size_t>(r));
    // The password digest and sealed key that stood before it go with the rest.
    Wipe(text.Data() + r, static_cast<size_t>(n - r));
    // String positions count from 1, so r + 1 is the first byte after the request.
    text.Delete(r + 1, static_cast<int>(n - r));  // keeps the buffer
    return 1;
}

// Takes over the capacity of two used buffers, then empties them, so that a session can handle
// request after request without allocating again. ReturnBuffers is the counterpart.
void PXRequest::UseBuffers(String& textBuffer, String& keyBuffer) {
    text = std::move(textBuffer);
    sessionKey = std::move(keyBuffer);
    text = "";
    sessionKey = "";
}

void PXRequest::ReturnBuffers(String& textBuffer, String& keyBuffer) {
    // The request may have carried secrets (a password to set, the session key): nothing of
    // it stays behind in a buffer that outlives it.
    if (text.Capacity() > 0) Wipe(text.Data(), static_cast<size_t>(text.Capacity()));
    // The whole capacity is wiped, not just the current length, because a longer earlier text may
    // have left bytes beyond the end.
    if (sessionKey.Capacity() > 0)
        Wipe(sessionKey.Data(), static_cast<size_t>(sessionKey.Capacity()));
    text = "";
    sessionKey = "";
    sessionSeal.Clear();
    // The next request may get the same buffer and have the same length, which would make a stale
    // line index look current. No length equals -1, so the index is sure to be rebuilt.
    indexedData = nullptr;
    indexedLength = -1;
    textBuffer = std::move(text);
    keyBuffer = std::move(sessionKey);
}

// ---------------------------------------------------------------------------------------
// PXRequest: parameters

void PXRequest::IndexLines() const {
    const int n = text.Length();
    if (indexedData == text.Data() && indexedLength == n) return;
    lineStart.clear();
    lineStart.push_back(0);
    const char* p = text.Data();
    for (int at = 0; at < n;) {
        const void* lf = memchr(p + at, '\n', static_cast<size_t>(n - at));
        if (lf == nullptr) break;
        at = static_cast<int>(static_cast<const char*>(lf) - p) + 1;
        lineStart.push_back(at);
    }
    indexedData = p;
    indexedLength = n;
}

int PXRequest::GetParamsCount() const {
    IndexLines();
    // One start more is stored than there are LFs, so this counts terminated lines only: "a\nb"
    // counts 1, although GetParam(2) still returns "b".
    return static_cast<int>(lineStart.size()) - 1;
}

String PXRequest::GetParam(int index, int trim) const {
    String result;
    IndexLines();
    const int n = text.Length();
    const int lines = static_cast<int>(lineStart.size());
    // Numbers below 1 read the first line. Numbers past the end give an empty string, so a missing
    // parameter and an empty one look the same.
    if (index < 1) index = 1;
    if (index > lines) return result;
    const int at = lineStart[index - 1];
    if (at >= n) return result;
    // The next line's start minus one is the position of the LF, which is left out; an
    // unterminated last line runs to the end of the text.
    const int stop = index < lines ? lineStart[index] - 1 : n;
    result.CopyData(text.Data() + at, stop - at);
    if (trim) result.Trim();
    return result;
}

String PXRequest::GetNamedParam(const char* name) const {
    String result;
    if (name == nullptr) return result;
    // One pass over the lines that end in LF, the same lines GetParam(1..count) gives.
    const int n = text.Length();
    const char* p = text.Data();
    int at = 0;
    while (at < n) {
        const void* lf = memchr(p + at, '\n', n - at);
        if (lf == nullptr) break;
        const int stop = static_cast<int>(static_cast<const char*>(lf) - p);
        String line;
        line.CopyData(p + at, stop - at);
        line.Trim();
        at = stop + 1;
        const int eq = line.Pos('=');
        if (eq == 0) continue;
        // For "name = Bob", eq is 6: the key is cut from 1 to 5 and trimmed to "name", the value
        // from 7 on and trimmed to "Bob". The first matching line wins.
        String key = line.Copy(1, eq - 1);
        key.Trim();
        if (key == name) {
            result = line.Copy(eq + 1, line.Length() - eq);
            result.Trim();
            return result;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// ZIBReply

void ZIBReply::InitPacket(const char* initText, const String& key) {
    text = "";
    if (initText != nullptr) {
        text = initText;
        text.AddChar('\n');
    }
    sessionKey = key;
    seal.Clear();
}

void ZIBReply::InitPacket(const char* initText, const PXRequest& request) {
    // The request's key schedule seals the reply; the key text itself is not copied.
    InitPacket(initText, String());
    // The other InitPacket clears the seal, so this has to come after it. With the seal ready,
    // FinalizePacket derives nothing.
    seal = request.SessionSeal();
}

// Call it once, after the last parameter: it replaces text with the finished packet. A text of
// "Ok" becomes "Ok\n\r", so n is 4 and the packet is 04 00 00 00 followed by four sealed bytes.
void ZIBReply::FinalizePacket() {
    CommandSeparatorCheck();
    text.AddChar('\r');
    if (!seal.Ready()) seal.Derive(sessionKey);
    const int n = text.Length();
    const int whole = 4 + n;
    spare = "";  // empties it and keeps its room
    if (!spare.TryReserve(whole)) {
        // When no room can be reserved in spare, SealWith builds the same packet in a new string.
        text = SealWith(seal, text, 4);
        return;
    }
    unsigned char length[4];
    PutLE(length, static_cast<uint32_t>(n), 4);
    spare.AddData(reinterpret_cast<const char*>(length), 4);
    // The clear text is copied only to bring spare to its full length; Seal then overwrites it
    // from offset 4.
    spare.AddData(text.Data(), n);
    seal.Seal(reinterpret_cast<const unsigned char*>(text.Data()),
              reinterpret_cast<unsigned char*>(spare.Data()) + 4, n);
    // The clear text (it may hold the password) does not outlive its sealing.
    Wipe(text.Data(), static_cast<size_t>(n));
    std::swap(text, spare);
    spare = "";
}

void ZIBReply::UseBuffers(String& textBuffer, String& packetBuffer) {
    text = std::move(textBuffer);
    spare = std::move(packetBuffer);
    text = "";
    spare = "";
}

void ZIBReply::ReturnBuffers(String& textBuffer, String& packetBuffer) {
    textBuffer = std::move(text);
    packetBuffer = std::move(spare);
}

void ZIBReply::Fail(const char* code, const char* message) {
    SetResult(code);
    if (message) text += message;
}

void ZIBReply::Fail(const char* code, const String& message) {
    SetResult(code);
    text += message;
}

void ZIBReply::Done() {
    SetResult(ZIB_RESULT_OK);
    text += "Ok";
}

// Discards all lines gathered so far, so a command that fails midway sends just its code and
// message, without half of its results. A null code leaves out the code line.
ZIBReply* ZIBReply::SetResult(const char* code) {
    text = "";
    if (code != nullptr) {
        text = code;
        text.AddChar('\n');
    }
    return this;
}

void ZIBReply::CommandSeparatorCheck() {
    const int n = text.Length();
    // Positions count from 1, so text[n] is the last character. Empty text gets no separator,
    // which would otherwise add a blank first line.
    if (n > 0 && text[n] != '\n') text.AddChar('\n');
}

void ZIBReply::AddStringParam(const char* s, int encode) {
    CommandSeparatorCheck();
    // A null string still produces an empty line, so later values keep their line numbers.
    if (s != nullptr) {
        if (encode) text += zibEncodeStrings(s, 0);
        else text.AddData(s);
    }
    text.AddChar('\n');
}

void ZIBReply::AddStringParam(const String& s, int encode) {
    CommandSeparatorCheck();
    if (encode) text += zibEncodeStrings(s);
    else text += s;
    text.AddChar('\n');
}

void ZIBReply::AddIntParam(int v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", v);
    AddStringParam(buf, 0);
}

// A double formatted with "%6.0f" can run to hundreds of digits; the line keeps 34.
void ZIBReply::AddIntParam(double v) {
    char buf[35];
    snprintf(buf, sizeof buf, "%6.0f", v);
    AddStringParam(buf, 0);
}

void ZIBReply::AddRealParam(double v) {
    char buf[35];
    snprintf(buf, sizeof buf, "%6.4f", v);
    AddStringParam(buf, 0);
}

void ZIBReply::AddBoolParam(int v) { AddStringParam(v ? "1" : "0", 0); }

void ZIBReply::AddTimeParam(const tm& t) {
    char buf[80];
    // Day, month, year, hour, minute and second in 14 digits: 5 March 2024, 14:07:09 becomes
    // 05032024140709. tm_mon counts from 0 and tm_year from 1900.
    snprintf(buf, sizeof buf, "%2.2d%2.2d%4.4d%2.2d%2.2d%2.2d", t.tm_mday, t.tm_mon + 1,
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    AddStringParam(buf, 0);
}

void ZIBReply::AddTimeParam(const time_t& t) {
    tm local;
    // A time the C library cannot break down still gets its line, as all zeros, so the
    // values after it keep their positions.
    if (localtime_r(&t, &local) == nullptr) {
        AddStringParam("00000000000000", 0);
        return;
    }
    AddTimeParam(local);
}

void ZIBReply::AddVarParams(const char* format, ...) {
    if (format == nullptr) return;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    const int len = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Text of 2048 characters or more is dropped with no line added, instead of being sent cut
    // short.
    if (len < 0 || len >= static_cast<int>(sizeof buf)) return;
    AddStringParam(buf, 0);
}

// ---------------------------------------------------------------------------------------
// Value encodings

String zibEncodeStrings(const char* s, int n) {
    String result;
    if (s == nullptr) return result;
    if (n <= 0) n = static_cast<int>(strlen(s));
    for (int i = 0; i < n; ++i) {
        if (s[i] == '\n') result.AddData("%0A", 3);
        else if (s[i] == '\r') result.AddData("%0D", 3);
        else result.AddChar(s[i]);
    }
    return result;
}

String zibEncodeStrings(const String& s) {
    // An empty string must stop here, since a length of 0 would make the other overload look for a
    // NUL.
    if (s.Length() <= 0) return String();
    return zibEncodeStrings(s.Data(), s.Length());
}

String zibDecodeStrings(const char* s, int n) {
    String result;
    if (s == nullptr) return result;
    if (n <= 0) n = static_cast<int>(strlen(s));
    int i = 0;
    while (i < n) {
        // Only %0A and %0D in capitals are decoded, and only if all three characters lie within n;
        // "a%0Ab%41" becomes a, LF, b and an unchanged "%41".
        if (s[i] == '%' && n - i >= 3 && s[i + 1] == '0' && (s[i + 2] == 'A' || s[i + 2] == 'D')) {
            result.AddChar(s[i + 2] == 'A' ? '\n' : '\r');
            i += 3;
        } else {
            result.AddChar(s[i]);
            ++i;
        }
    }
    return result;
}

String zibDecodeStrings(const String& s) {
    if (s.Length() <= 0) return String();
    return zibDecodeStrings(s.Data(), s.Length());
}

// atoi() is undefined for numbers outside int; strtol saturates, and the value is clamped
// again for hosts where long is wider than int.
int zibDecodeInt(const char* s) {
    if (s == nullptr) return 0;
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Taken by value, so SetZero works on a copy and the caller's string stays as it was.
int zibDecodeInt(String s) { return zibDecodeInt(s.SetZero().Data()); }

// Returns 0 and leaves out untouched if the text is not a number; out may be null to test only. An
// accepted number too large for int is stored as the nearest limit.
int zibDecodeInt(const char* s, int* out) {
    if (s == nullptr || !isdecimalnum(s)) return 0;
    if (out) *out = zibDecodeInt(s);
    return 1;
}

int zibDecodeInt(String s, int* out) { return zibDecodeInt(s.SetZero().Data(), out); }

// The value is held in a double, which is exact for whole numbers up to 2 to the power 53.
double zibDecodeInt64(const char* s) { return s ? atof(s) : 0.0; }

double zibDecodeInt64(String s) { return zibDecodeInt64(s.SetZero().Data()); }

int zibDecodeInt64(const char* s, double* out) {
    if (s == nullptr || !isdecimalnum(s)) return 0;
    if (out) *out = atof(s);
    return 1;
}

int zibDecodeInt64(String s, double* out) { return zibDecodeInt64(s.SetZero().Data(), out); }

double zibDecodeReal(const char* s) { return s ? atof(s) : 0.0; }

double zibDecodeReal(String s) { return zibDecodeReal(s.SetZero().Data()); }

int zibDecodeBool(const char* s) { return s != nullptr && s[0] == '1' && s[1] == '\0'; }

int zibDecodeBool(String s) { return zibDecodeBool(s.SetZero().Data()); }

// ---------------------------------------------------------------------------------------
// Start-up checks

int CheckEncryption() {
    // Any fixed phrase serves: both checks compare a round trip.
    static const char kPhrase[] = "simple checkup";
    static const char kPlain[] = "123456789012345";

    Twofish_initialise();

    unsigned char block[16];
    unsigned char sealedBlock[16];
    unsigned char back[16];
    {
        Twofish_key key;
        THash_SHA sha;
        const unsigned char* digest =
            reinterpret_cast<const unsigned char*>(sha.GetHash(kPhrase, sizeof kPhrase - 1));
        Twofish_prepare_key(digest, sha.GetHashSize(), &key);
        memcpy(block, kPlain, 16);  // 15 digits and the NUL
        Twofish_encrypt(&key, block, sealedBlock);
        Twofish_decrypt(&key, sealedBlock, back);
        Wipe(&key, sizeof key);
    }
    printf("Basic encyption checking .. ");
    // A cipher that left the block as it was would pass a bare round trip.
    if (memcmp(block, back, 16) != 0 || memcmp(block, sealedBlock, 16) == 0) {
        puts("Error");
        fflush(stdout);
        return 0;
    }
    puts("Ok");

    // Sealed without a length prefix, because DecodeData deciphers its input from the first byte.
    String sealed = EncodeData(kPlain, kPhrase, 0);
    String opened = DecodeData(sealed, kPhrase);
    printf("ZIB encyption checking .. ");
    if (opened != kPlain || sealed == kPlain) {
        puts("Error");
        fflush(stdout);
        return 0;
    }
    puts("Ok");
    fflush(stdout);
    return 1;
}

const char* const WRONG_PARAMETER = "Wrong parameter";

void WrongParameter(ZIBReply& reply) { reply.Fail(ZIB_RESULT_BAD_PARAM, WRONG_PARAMETER); }

// On failure the error reply is already written and out is unchanged, so the caller has only to
// return.
int ParamInt(const PXRequest& req, int n, ZIBReply& reply, int& out) {
    if (zibDecodeInt(req.GetParam(n, 1), &out)) return 1;
    WrongParameter(reply);
    return 0;
}

int ParamInt64(const PXRequest& req, int n, ZIBReply& reply, double& out) {
    if (zibDecodeInt64(req.GetParam(n, 1), &out)) return 1;
    WrongParameter(reply);
    return 0;
}

// Macros are expanded only if the line numbered macroLine holds exactly "1"; a macroLine of 0
// turns this off.
String PathParam(const PXRequest& req, int n, int macroLine) {
    String path = req.GetParam(n, 1);
    if (macroLine > 0 && zibDecodeBool(req.GetParam(macroLine, 1)))
        path = GetFileUsingSpecialMacros(path);
    return path;
}

int ParamText(const PXRequest& req, int n, ZIBReply& reply, String& out,
              const char* missingMessage) {
    // out is overwritten even when the check fails, and is then empty.
    out = req.GetParam(n, 1);
    if (out.Length() > 0) return 1;
    reply.Fail(ZIB_RESULT_BAD_PARAM, missingMessage);
    return 0;
}
