// Packet envelope: sealing, length fields, packet assembly checks and opening.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto_test_util.h"
#include "protocol/client.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"

namespace {

// The cipher's tables must be set up before EncodeData or DecodeData is used, so the setup runs
// once, ahead of the first test. A test run alone through a filter gets it too.
class CipherEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Twofish_initialise(); }
};
// Registration has to happen before RUN_ALL_TESTS starts, which an initialiser at namespace scope
// ensures. gtest takes ownership of the environment and deletes it, so the pointer must not be
// freed here.
const auto* const cipherEnv = ::testing::AddGlobalTestEnvironment(new CipherEnvironment);

// Reads a Python bytes literal b'...' as used by the vector file.
std::string PyBytes(const std::string& lit) {
    // Escapes are undone in one pass that ends at the first unescaped quote. An escaped quote or
    // backslash falls to the default case and yields the character itself, so b'a\'\x41\n' gives
    // a, quote, A and a newline.
    std::string r;
    size_t i = 2;  // after b'
    while (i < lit.size() && lit[i] != '\'') {
        char c = lit[i++];
        if (c != '\\') {
            r += c;
            continue;
        }
        char e = lit[i++];
        switch (e) {
            case 'n': r += '\n'; break;
            case 'r': r += '\r'; break;
            case 't': r += '\t'; break;
            case '0': r += '\0'; break;
            case 'x':
                // Exactly two hex digits belong to the escape: "ff" becomes 255 and is stored as
                // the byte 0xFF. The index then steps over both digits, or they would be read
                // again as text.
                r += static_cast<char>(std::stoi(lit.substr(i, 2), nullptr, 16));
                i += 2;
                break;
            default: r += e; break;
        }
    }
    return r;
}

struct EncodeVector {
    std::string key, plain, cipherHex;
};

struct VectorFile {
    std::vector<EncodeVector> encode;
    std::string requestHex;
};

// Lines that start with neither prefix are skipped. A file that cannot be opened gives an empty
// result rather than an error, so each test that uses the vectors first asserts that they are
// there.
VectorFile LoadVectors() {
    VectorFile v;
    std::ifstream in(ZIB_TEST_DATA "/envelope.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("encode ", 0) == 0) {
            // An encode line looks like: encode "k" b'ab' 1f2e. The key runs between the first two
            // double quotes, so it cannot contain one itself.
            size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
            // The literal ends at the last single quote of the line, not the next one, because the
            // text may hold escaped quotes. The search for b' starts after the key so that a key
            // containing those characters does not mislead it.
            size_t b = line.find("b'", q2), e = line.rfind('\'');
            EncodeVector ev;
            ev.key = line.substr(q1 + 1, q2 - q1 - 1);
            ev.plain = PyBytes(line.substr(b, e - b + 1));
            // The hex has no spaces, so it is whatever follows the last space, even when the text
            // itself contains spaces.
            ev.cipherHex = line.substr(line.find_last_of(' ') + 1);
            v.encode.push_back(ev);
        } else if (line.rfind("request ", 0) == 0) {
            v.requestHex = line.substr(8);
        }
    }
    return v;
}

// Writes the low n bytes, lowest first, and drops the rest: Le(0x1234, 2) is 34 12 and Le(0x10203,
// 2) is 03 02. n must not exceed 4, as a longer shift of a 32-bit value is undefined.
std::string Le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// A request packet with every field given, L covering everything after it unless set.
struct Fields {
    std::string marker = "\x03\x12";
    std::string digest;
    std::string key;
    std::string request;
    // A negative value selects the real size, so a size that is to be negative on the wire is
    // given as its unsigned 32-bit pattern, for instance 0xFFFFFFFF for -1. That is why these are
    // long long and not int.
    long long P = -1, K = -1, R = -1, L = -1;  // -1: the real size
    std::string tail;                          // bytes after the request field
};

// Layout: L (4 bytes), marker (2), P (2) and digest, K (2) and key, R (4) and request, then the
// tail. L does not count itself. With a 16-byte digest, an 8-byte key and a 9-byte request the
// body is 2+2+16+2+8+4+9 = 43 bytes and the packet 47. With all fields empty 14 bytes remain, the
// shortest packet there can be.
std::string Build(const Fields& f) {
    std::string body = f.marker;
    body += Le(static_cast<uint32_t>(f.P < 0 ? f.digest.size() : f.P), 2) + f.digest;
    body += Le(static_cast<uint32_t>(f.K < 0 ? f.key.size() : f.K), 2) + f.key;
    body += Le(static_cast<uint32_t>(f.R < 0 ? f.request.size() : f.R), 4) + f.request;
    body += f.tail;
    return Le(static_cast<uint32_t>(f.L < 0 ? body.size() : f.L), 4) + body;
}

// The fields form a chain: the password yields the digest and seals the session key, and the
// session key seals the request. Sealing with 0 length digits adds no prefix, since Build writes
// the sizes itself.
Fields ValidFields(const std::string& password, const std::string& sessionKey,
                   const std::string& request) {
    Fields f;
    f.digest = Str(EncodePswd(S(password)));
    f.key = Str(EncodeData(S(sessionKey), S(password), 0));
    f.request = Str(EncodeData(S(request), S(sessionKey), 0));
    return f;
}

in_addr Peer() {
    in_addr a;
    a.s_addr = htonl(0x7F000001);
    return a;
}

}  // namespace

TEST(Envelope, ReproducesVectorFile) {
    VectorFile v = LoadVectors();
    // An assertion rather than an expectation: with no vectors loaded the loop below would check
    // nothing and the test would still pass.
    ASSERT_EQ(v.encode.size(), 4u);
    for (const auto& ev : v.encode) {
        SCOPED_TRACE("key \"" + ev.key + "\" text " + Hex(ev.plain));
        String sealed = EncodeData(S(ev.plain), S(ev.key), 0);
        EXPECT_EQ(Hex(Str(sealed)), ev.cipherHex);
        EXPECT_EQ(Str(DecodeData(sealed, S(ev.key))), ev.plain);
    }
}

TEST(Envelope, VectorRequestPacketOpensAndIsRebuiltExactly) {
    VectorFile v = LoadVectors();
    ASSERT_FALSE(v.requestHex.empty());
    const std::string packet = Unhex(v.requestHex);

    PXRequest req;
    req.text = S(packet);
    EXPECT_TRUE(req.WholePacket());
    // Parsing works in place: on success text changes from the sealed packet to the opened
    // request, which the next lines read.
    ASSERT_EQ(req.ParseInitRequest(S("secret"), Peer()), 1);
    EXPECT_EQ(Str(req.GetSessionKey()), "0123456789abcdef");
    EXPECT_EQ(Str(req.text), "GetInfo\n\r");

    // The client builds the very same bytes from the same inputs.
    String built = zqBuildRequestPacket(S("secret"), S("0123456789abcdef"), S("GetInfo\n\r"));
    // The comparison can be exact because nothing random enters the packet: the same password,
    // session key and request give the same bytes.
    EXPECT_EQ(Hex(Str(built)), v.requestHex);
}

TEST(Envelope, LengthPrefixAndEmptyData) {
    const std::string plain = "200\nx\n\r";
    const std::string bare = Str(EncodeData(S(plain), S("secret"), 0));
    // The prefix holds the size of the data, 7 for "200\nx\n\r", and stands unsealed before the
    // ciphertext, which is the same whatever the prefix width.
    EXPECT_EQ(Str(EncodeData(S(plain), S("secret"), 1)), Le(7, 1) + bare);
    EXPECT_EQ(Str(EncodeData(S(plain), S("secret"), 2)), Le(7, 2) + bare);
    EXPECT_EQ(Str(EncodeData(S(plain), S("secret"), 4)), Le(7, 4) + bare);
    // Empty data seals to nothing at all, without even a zero length field, so a reader cannot
    // expect a prefix in that case.
    for (int digits : {0, 1, 2, 4}) EXPECT_EQ(EncodeData(String(), S("k"), digits).Length(), 0);
    EXPECT_EQ(DecodeData(String(), S("k")).Length(), 0);
}

TEST(Envelope, LengthFields) {
    const char ff[4] = {'\xff', '\xff', '\xff', '\xff'};
    const char mixed[4] = {'\x34', '\x12', '\x00', '\x80'};
    EXPECT_EQ(DecodeLength(ff, 1), 255);
    EXPECT_EQ(DecodeLength(ff, 2), 65535);
    // One and two byte fields are read as unsigned, but four bytes fill an int, so all ones become
    // -1. Callers must therefore be ready for negative lengths.
    EXPECT_EQ(DecodeLength(ff, 4), -1);
    EXPECT_EQ(DecodeLength(ff, 0), 0);
    // Widths of 0 and 3 are not field sizes in use here and decode to 0 without reaching the
    // assertion tested below.
    EXPECT_EQ(DecodeLength(ff, 3), 0);
    EXPECT_EQ(DecodeLength(mixed, 2), 0x1234);
    // The bytes 34 12 00 80 are 0x80001234 lowest first, which as a signed int is INT_MIN +
    // 0x1234.
    EXPECT_EQ(DecodeLength(mixed, 4), INT_MIN + 0x1234);

    // A length of 0x10203 has a different value in each of its low three bytes, so byte order and
    // truncation both show. A field too narrow for the length keeps the low bytes without an
    // error: two digits give 0x0203.
    String s = S(std::string(0x10203, 'a'));
    EXPECT_EQ(Str(EncodeLength(s, 4)), std::string("\x03\x02\x01\x00", 4));
    EXPECT_EQ(Str(EncodeLength(s, 2)), std::string("\x03\x02", 2));
    EXPECT_EQ(Str(EncodeLength(s, 1)), std::string("\x03", 1));
    EXPECT_EQ(EncodeLength(s, 0).Length(), 0);
}

// EXPECT_DEATH runs the call in a child process and matches the assertion text on stderr, so
// rewording or respacing the asserted condition breaks the match. The DeathTest suffix makes gtest
// run this suite before the others.
TEST(EnvelopeDeathTest, LengthFieldsOverFourBytesAreAProgrammingError) {
    const char buf[8] = {0};
    EXPECT_DEATH(DecodeLength(buf, 5), "zib_const.*DecodeLength.*digits<=sizeof\\(int\\)");
    EXPECT_DEATH(EncodeLength(S("abc"), 5), "zib_const.*EncodeLength.*digits<=sizeof\\(len\\)");
}

TEST(Envelope, PasswordDigest) {
    // No password gives an empty digest, not the MD5 of an empty string, so the digest field of
    // such a packet has size 0.
    EXPECT_EQ(EncodePswd(String()).Length(), 0);
    // The MD5 of "secret", 16 raw bytes, with nothing mixed in.
    EXPECT_EQ(Hex(Str(EncodePswd(S("secret")))), "5eb65d433a752f20d1da4eb86c784c8a");
}

TEST(Envelope, PacketCompleteness) {
    // This packet is 47 bytes long with L = 43. The cases around it cover the 14-byte minimum, the
    // point where L + 4 bytes have arrived, and the limit of 16 MiB, which is itself still
    // allowed.
    const std::string valid = Build(ValidFields("pw", "the key!", "GetInfo\n\r"));
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"13 bytes", valid.substr(0, 13), PACKET_PARTIAL},
        {"one byte short", valid.substr(0, valid.size() - 1), PACKET_PARTIAL},
        {"exact", valid, PACKET_WHOLE},
        {"one byte more", valid + "z", PACKET_WHOLE},
        {"L = 16 MiB, 14 bytes so far", Le(16 * 1024 * 1024, 4) + std::string(10, 'a'),
         PACKET_PARTIAL},
        {"L above 16 MiB", Le(16 * 1024 * 1024 + 1, 4) + std::string(10, 'a'), PACKET_INVALID},
        {"L = INT_MAX", Le(0x7FFFFFFF, 4) + std::string(10, 'a'), PACKET_INVALID},
        {"L negative", Le(0xFFFFFFFF, 4) + std::string(10, 'a'), PACKET_INVALID},
        {"L = INT_MIN", Le(0x80000000, 4) + std::string(10, 'a'), PACKET_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PXRequest r;
        r.text = S(c.bytes);
        EXPECT_EQ(r.PacketStatus(), c.status);
        // The session stops reading on anything but a partial packet.
        EXPECT_EQ(r.WholePacket(), c.status != PACKET_PARTIAL ? 1 : 0);
    }
}

TEST(Envelope, ParseInitRequestRejectsMalformedPackets) {
    const Fields good = ValidFields("pw", "the key!", "GetInfo\n\r");
    // Each case changes one thing in a copy of a good packet and rebuilds it, so L follows the
    // change unless the case sets L. "L one short" takes 5 from the whole size: 4 for the L field
    // itself and 1 for the shortfall, 42 instead of 43.
    auto with = [&](auto change) {
        Fields f = good;
        change(f);
        return Build(f);
    };
    const std::string right = Str(EncodePswd(S("pw")));
    struct Case {
        const char* what;
        std::string packet;
    } cases[] = {
        {"13 bytes", Build(good).substr(0, 13)},
        {"byte beyond L", Build(good) + "z"},
        {"L one short", with([](Fields& f) { f.L = static_cast<long long>(Build(f).size()) - 5; })},
        {"L huge", with([](Fields& f) { f.L = 0x7FFFFFFF; })},
        {"L negative", with([](Fields& f) { f.L = 0xFFFFFFFC; })},
        {"wrong marker", with([](Fields& f) { f.marker = "\x03\x13"; })},
        {"marker swapped", with([](Fields& f) { f.marker = "\x12\x03"; })},
        {"wrong password", with([](Fields& f) { f.digest = Str(EncodePswd(S("px"))); })},
        {"digest cut to 15 bytes", with([&](Fields& f) { f.digest = right.substr(0, 15); })},
        {"no digest", with([](Fields& f) { f.digest.clear(); })},
        {"P past the end", with([](Fields& f) { f.P = 0xFFFF; })},
        {"K past the end", with([](Fields& f) { f.K = 0xFFFF; })},
        {"R past the end", with([](Fields& f) { f.R = 20; })},
        {"R = INT_MAX", with([](Fields& f) { f.R = 0x7FFFFFFF; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PXRequest r;
        r.text = S(c.packet);
        // A key left over from earlier must not survive a failed parse, or a later step could seal
        // with it. The packet text, in contrast, must stay as it was received.
        r.sessionKey = S("stale");
        EXPECT_EQ(r.ParseInitRequest(S("pw"), Peer()), 0);
        EXPECT_EQ(Str(r.text), c.packet);
        EXPECT_EQ(r.sessionKey.Length(), 0);
    }
}

// Whoever has seen one packet knows the password digest; a session key that can be guessed
// would let them seal requests of their own. Such keys fail exactly like a wrong digest.
TEST(Envelope, ShortSessionKeysAreRefusedLikeAWrongPassword) {
    const TPasswordKey password(S("pw"));
    // digestOf sets the digest alone; the session key is sealed under "pw" in every row. The
    // "wrong password" row thus fails by its digest although its key would open.
    struct Case {
        const char* what;
        std::string digestOf, sessionKey;
        int opened, authFailed;
    } cases[] = {
        {"empty key", "pw", "", 0, 1},
        {"one byte", "pw", "k", 0, 1},
        {"two bytes", "pw", "kk", 0, 1},
        {"seven bytes", "pw", "1234567", 0, 1},
        {"eight bytes", "pw", "12345678", 1, 0},
        {"wrong password", "px", "a long enough key", 0, 1},
        {"right password", "pw", "a long enough key", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fields f = ValidFields("pw", c.sessionKey, "GetInfo\n\r");
        f.digest = Str(EncodePswd(S(c.digestOf)));
        PXRequest r;
        r.text = S(Build(f));
        // Starting from -1, a value neither outcome uses, shows that the call writes the flag on
        // success as well as on failure.
        int authFailed = -1;
        EXPECT_EQ(r.ParseInitRequest(password, Peer(), &authFailed), c.opened);
        EXPECT_EQ(authFailed, c.authFailed);
        // A refused packet keeps its sealed bytes, as with any other failed parse; an accepted one
        // is replaced by the request.
        EXPECT_EQ(Str(r.text), c.opened ? "GetInfo\n\r" : Build(f));
    }
    // A malformed packet is not an authentication failure.
    Fields f = ValidFields("pw", "a long enough key", "GetInfo\n\r");
    f.marker = "\x03\x13";
    PXRequest r;
    r.text = S(Build(f));
    int authFailed = -1;
    EXPECT_EQ(r.ParseInitRequest(password, Peer(), &authFailed), 0);
    EXPECT_EQ(authFailed, 0);
}

// The password key is derived once per password and kept across records that keep it.
TEST(Envelope, PasswordKeyFollowsTheSettingsRecord) {
    // A stand-alone record with a password and one unrelated field. Each make_shared below copies
    // s as it is at that moment, so a and b are separate records with equal passwords, and c
    // differs in its password.
    struct TRecord {
        String password;
        String comment;
    };
    TRecord s;
    s.password = S("first");
    auto a = std::make_shared<const TRecord>(s);
    s.comment = S("reloaded, same password");
    auto b = std::make_shared<const TRecord>(s);
    s.password = S("second");
    auto c = std::make_shared<const TRecord>(s);
    auto PasswordKeyOf = [](const std::shared_ptr<const TRecord>& r) -> const TPasswordKey& {
        // The leading :: is needed because the lambda has the same name as the function it calls.
        return ::PasswordKeyOf(r, r->password);
    };

    const TPasswordKey* key = &PasswordKeyOf(a);
    EXPECT_EQ(Str(key->Digest()), Str(EncodePswd(S("first"))));
    const std::string packet = Build(ValidFields("first", "session key 1", "GetInfo\n\r"));
    // The same sealed packet has to open through both records, so replacing the settings without
    // changing the password must not disturb the key.
    for (const auto& rec : {a, b}) {
        PXRequest r;
        r.text = S(packet);
        EXPECT_EQ(r.ParseInitRequest(PasswordKeyOf(rec), Peer()), 1);
    }
    PXRequest r;
    r.text = S(packet);
    // Once the record carries another password, the old packet must be refused. A key still held
    // from "first" would open it.
    EXPECT_EQ(r.ParseInitRequest(PasswordKeyOf(c), Peer()), 0);
    EXPECT_EQ(Str(PasswordKeyOf(c).Digest()), Str(EncodePswd(S("second"))));
    r.text = S(Build(ValidFields("second", "session key 2", "QUIT\n\r")));
    EXPECT_EQ(r.ParseInitRequest(PasswordKeyOf(c), Peer()), 1);
    EXPECT_EQ(Str(r.text), "QUIT\n\r");
}

TEST(Envelope, ParseInitRequestAcceptedForms) {
    const Fields good = ValidFields("pw", "the key!", "TEST-CPU\n\r");
    {
        SCOPED_TRACE("bytes after the request inside L are ignored");
        Fields f = good;
        // Build counts the tail in L, so the sizes agree and the surplus is accepted. The same
        // surplus placed after L is refused in the malformed cases.
        f.tail = "ignored";
        PXRequest r;
        r.text = S(Build(f));
        ASSERT_EQ(r.ParseInitRequest(S("pw"), Peer()), 1);
        EXPECT_EQ(Str(r.text), "TEST-CPU\n\r");
        EXPECT_EQ(Str(r.sessionKey), "the key!");
    }
    // These are -1 and INT_MIN as signed 32-bit sizes, written as positive numbers so that Build
    // does not take them for "use the real size". A size larger than what is left is refused, but
    // a negative one opens with no request text.
    for (long long R : {0xFFFFFFFFll, 0x80000000ll}) {
        SCOPED_TRACE("negative request size gives an empty request " + std::to_string(R));
        Fields f = good;
        f.R = R;
        PXRequest r;
        r.text = S(Build(f));
        ASSERT_EQ(r.ParseInitRequest(S("pw"), Peer()), 1);
        EXPECT_EQ(r.text.Length(), 0);
        EXPECT_EQ(Str(r.sessionKey), "the key!");
    }
    {
        SCOPED_TRACE("empty password: no digest");
        Fields f = ValidFields("", "k2345678", "QUIT\n\r");
        PXRequest r;
        r.text = S(Build(f));
        ASSERT_EQ(r.ParseInitRequest(String(), Peer()), 1);
        EXPECT_EQ(Str(r.text), "QUIT\n\r");
    }
}

// The debug traces reach the hook the agent installs.
std::string traced;
std::string tracedPeer;

void CollectTrace(const TIPAddr& peer, const char* line) {
    traced += line;
    tracedPeer = IPAddrString(peer).SetZero().Data();
}

// The hook is shared by the whole process. Removing it after each test keeps later tests from
// adding to traced.
class EnvelopeTrace : public ::testing::Test {
protected:
    void SetUp() override {
        traced.clear();
        SetEnvelopeTrace(CollectTrace);
    }
    void TearDown() override { SetEnvelopeTrace(nullptr); }
    // Reading the log also empties it, so each step of a test sees the lines of its own parse and
    // no earlier ones.
    std::string TakeLog() {
        std::string t;
        t.swap(traced);
        return t;
    }
};

TEST_F(EnvelopeTrace, SizesAndPasswordFailure) {
    Fields f = ValidFields("pw", "kk", "GetInfo\n\r");
    f.digest = Str(EncodePswd(S("other")));
    PXRequest r;
    r.text = S(Build(f));
    // Here n is 41: 4 for L, then 2+2+16+2+2+4+9 = 37. The trace reports both numbers, n as the
    // TCP size and n - 4 as the ZIB size.
    const int n = r.text.Length();
    ASSERT_EQ(r.ParseInitRequest(S("pw"), Peer()), 0);
    std::string log = TakeLog();
    EXPECT_EQ(tracedPeer, "127.0.0.1");
    EXPECT_NE(log.find("<-- TCP packet size: " + std::to_string(n) + "\n"), std::string::npos);
    EXPECT_NE(log.find("<-- ZIB packet size: " + std::to_string(n - 4) + "\n"), std::string::npos);
    EXPECT_NE(log.find("<-- Pswd size: 16\n"), std::string::npos);
    EXPECT_NE(log.find("<-- Key size: 2\n"), std::string::npos);
    EXPECT_NE(log.find("<-- Req size: 9\n"), std::string::npos);
    EXPECT_NE(log.find("<-- Wrong password or MD5 error\n"), std::string::npos);

    // A right password with a short session key leaves the same trace.
    r.text = S(Build(ValidFields("pw", "kk", "GetInfo\n\r")));
    ASSERT_EQ(r.ParseInitRequest(S("pw"), Peer()), 0);
    log = TakeLog();
    EXPECT_NE(log.find("<-- Key size: 2\n"), std::string::npos);
    EXPECT_NE(log.find("<-- Wrong password or MD5 error\n"), std::string::npos);

    // A wrong marker fails silently after the sizes.
    f = ValidFields("pw", "kk", "GetInfo\n\r");
    f.marker = "\x04\x12";
    r.text = S(Build(f));
    ASSERT_EQ(r.ParseInitRequest(S("pw"), Peer()), 0);
    log = TakeLog();
    EXPECT_NE(log.find("<-- Req size: 9\n"), std::string::npos);
    EXPECT_EQ(log.find("Wrong password"), std::string::npos);
}

// While nobody reads debug events the hook is not called at all (nor a line formatted), and
// it is again as soon as they are wanted.
int traceWanted = 0;
int TraceWanted() { return traceWanted; }

// The second argument is asked whether tracing is wanted. Going from 0 to 1 without installing the
// hook again shows that the answer is not remembered from the first parse.
TEST_F(EnvelopeTrace, NothingIsTracedWhileNobodyWantsIt) {
    SetEnvelopeTrace(CollectTrace, TraceWanted);
    PXRequest r;
    for (int wanted : {0, 1}) {
        traceWanted = wanted;
        r.text = S(Build(ValidFields("pw", "kk", "GetInfo\n\r")));
        ASSERT_EQ(r.ParseInitRequest(S("pw"), Peer()), 0);
        const std::string log = TakeLog();
        if (wanted) EXPECT_NE(log.find("<-- Key size: 2\n"), std::string::npos) << log;
        else EXPECT_EQ(log, "");
    }
}

TEST(Envelope, ReplySealing) {
    ZIBReply reply;
    // A null first argument gives a reply with no opening line; a string there becomes the first
    // line, as "hello" does at the end of this test.
    reply.InitPacket(nullptr, S("secret"));
    reply.SetResult("200");
    reply.AddStringParam("x", 0);
    reply.FinalizePacket();
    // Length 7 and the published ciphertext of "200\nx\n\r" under "secret".
    EXPECT_EQ(Hex(Str(reply.text)),
              "07000000"
              "2b67f8672d488b");

    ZIBReply empty;
    empty.InitPacket(nullptr, S("k"));
    // Finalizing ends the text with "\r" and seals it behind a 4-byte length. A last line that is
    // still open gets its "\n" first, so nothing at all becomes "\r", while "600\ntest is not
    // allowed" becomes the same text with "\n\r".
    empty.FinalizePacket();
    EXPECT_EQ(Str(empty.text), Str(EncodeData(S("\r"), S("k"), 4)));

    ZIBReply refused;
    refused.InitPacket(nullptr, S("k"));
    refused.SetResult("600")->text += "test is not allowed";
    refused.FinalizePacket();
    String opened;
    ASSERT_EQ(zqOpenReply(refused.text, S("k"), opened), 1);
    EXPECT_EQ(Str(opened), "600\ntest is not allowed\n\r");

    // A reply started from an opened request seals with the request's key schedule.
    PXRequest req;
    req.text = S(Build(ValidFields("pw", "session key", "GetInfo\n\r")));
    ASSERT_EQ(req.ParseInitRequest(S("pw"), Peer()), 1);
    ZIBReply fromRequest;
    fromRequest.InitPacket(nullptr, req);
    fromRequest.SetResult("200");
    fromRequest.FinalizePacket();
    EXPECT_EQ(Str(fromRequest.text), Str(EncodeData(S("200\n\r"), S("session key"), 4)));
    // Only the key's schedule went over: the reply holds no copy of the key text.
    EXPECT_EQ(fromRequest.sessionKey.Length(), 0);
    // The upgrade's second reply goes out under the same key.
    fromRequest.SetResult("300");
    fromRequest.FinalizePacket();
    EXPECT_EQ(Str(fromRequest.text), Str(EncodeData(S("300\n\r"), S("session key"), 4)));

    ZIBReply init;
    init.InitPacket("hello", S("k"));
    EXPECT_EQ(Str(init.text), "hello\n");
    EXPECT_EQ(Str(init.sessionKey), "k");
}

// Buffers kept from a longer reply hold its bytes; the next, shorter, reply must be exactly
// its own packet, and sealing must not leave the clear text behind in them.
TEST(Envelope, ReplyBuffersCarriedFromReplyToReply) {
    String textBuffer, packetBuffer;
    const std::string longLine(3000, 'L');
    // The order matters: a short and then an empty line follow a long one, when stale bytes lie
    // beyond the new length, and the last reply has to fill the buffers again.
    const struct {
        const char* line;
        const char* key;
    } replies[] = {{longLine.c_str(), "k1"}, {"short", "k2"}, {"", "k3"}, {longLine.c_str(), "k4"}};
    for (const auto& r : replies) {
        ZIBReply reply;
        reply.UseBuffers(textBuffer, packetBuffer);
        reply.InitPacket(nullptr, S(r.key));
        reply.SetResult("200");
        reply.AddStringParam(r.line, 0);
        const std::string clear = std::string("200\n") + r.line + "\n\r";
        reply.FinalizePacket();
        EXPECT_EQ(Str(reply.text), Str(EncodeData(S(clear), S(r.key), 4))) << r.line;
        // The buffers change roles while sealing: the one the clear text was built in comes back
        // as packetBuffer, which is why the search below looks there.
        reply.ReturnBuffers(textBuffer, packetBuffer);
        EXPECT_EQ(Str(reply.text), "");
        // The buffer the clear text was built in holds none of it now.
        if (r.line[0] == 'L') {
            // The search covers the whole capacity, not just the length, since cleared text could
            // linger past the end. A result of 0 means no match.
            EXPECT_EQ(mempos(packetBuffer.Data(), packetBuffer.Capacity(), "LLLL", 4), 0);
        }
    }
    EXPECT_GE(textBuffer.Capacity(), 3000);
}

// The request's buffers, carried from a long request (a password among its lines, a long
// session key) to shorter ones: each opens to exactly its own text and key, and once a request
// is done its buffers hold nothing of it, not even past their length.
TEST(Envelope, RequestBuffersCarriedFromRequestToRequest) {
    String textBuffer, keyBuffer;
    const std::string longKey(200, 'K');
    const std::string secret = "SetSettings\npassword=" + std::string(1500, 'P') + "\n\r";
    const struct {
        std::string key, request;
    } requests[] = {{longKey, secret}, {"short key", "GetInfo\n\r"}, {"another key", "\r"}};
    for (const auto& r : requests) {
        PXRequest req;
        req.UseBuffers(textBuffer, keyBuffer);
        EXPECT_EQ(req.text.Length(), 0);
        EXPECT_EQ(req.sessionKey.Length(), 0);
        const std::string packet = Build(ValidFields("pw", r.key, r.request));
        // Appending fills the buffer that was handed over, whereas assigning a new string could
        // put another in its place and defeat the test.
        req.text.AddData(packet.data(), static_cast<int>(packet.size()));  // as a session reads
        ASSERT_EQ(req.ParseInitRequest(S("pw"), Peer()), 1) << r.key;
        EXPECT_EQ(Str(req.text), r.request);
        EXPECT_EQ(Str(req.sessionKey), r.key);
        req.ReturnBuffers(textBuffer, keyBuffer);
        EXPECT_EQ(req.text.Length(), 0);
        // Handing the buffers back must also drop the key schedule, or the request could still
        // seal after its key text is gone.
        EXPECT_EQ(req.SessionSeal().Ready(), 0);
        ASSERT_GT(textBuffer.Capacity(), 0);
        ASSERT_GT(keyBuffer.Capacity(), 0);
        EXPECT_EQ(mempos(textBuffer.Data(), textBuffer.Capacity(), "PPPP", 4), 0);
        EXPECT_EQ(mempos(textBuffer.Data(), textBuffer.Capacity(), "GetInfo", 7), 0);
        EXPECT_EQ(mempos(keyBuffer.Data(), keyBuffer.Capacity(), "KKKK", 4), 0);
        EXPECT_EQ(mempos(keyBuffer.Data(), keyBuffer.Capacity(), "key", 3), 0);
    }
    // The buffers are the ones the long request grew, not new ones.
    EXPECT_GE(textBuffer.Capacity(), static_cast<int>(secret.size()));
    EXPECT_GE(keyBuffer.Capacity(), static_cast<int>(longKey.size()));
}

TEST(Envelope, StartupChecksPass) {
    // The checks report on standard output, so it is captured around the call and collected before
    // the expectations, whose own messages would otherwise mix in.
    testing::internal::CaptureStdout();
    int ok = CheckEncryption();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(out, "Basic encyption checking .. Ok\nZIB encyption checking .. Ok\n");
}
