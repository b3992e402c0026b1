// Feeds arbitrary bytes to everything that reads a peer's packet or request text.
//
// The parameter readers are checked against a plain model of the lines (split at each LF,
// trimmed of bytes up to the blank): every line, the count, the first "key=value" line of
// a name, and the handlers' readers, which either give the value the lenient decoder gives
// or leave exactly the "501" answer.
//
// The first byte picks the password the packet is opened with: the empty one lets
// packets without a digest reach the key and request fields, "secret" lets mutations of
// the seed packet (sealed with it) do the same. The rest is the packet, then the
// parameter text.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/twofish.h"
#include "protocol/zib_const.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

String Bytes(const uint8_t* p, size_t n) {
    String s;
    s.CopyData(reinterpret_cast<const char*>(p), static_cast<int>(n));
    return s;
}

void Envelope(const String& packet, const String& password) {
    PXRequest req;
    req.text = packet;
    const int status = req.PacketStatus();
    Check(req.WholePacket() == (status != PACKET_PARTIAL));
    in_addr peer;
    peer.s_addr = 0;
    if (req.ParseInitRequest(password, peer)) {
        Check(status == PACKET_WHOLE);
        ZIBReply reply;
        reply.InitPacket(nullptr, req.GetSessionKey());
        reply.SetResult("200");
        reply.AddStringParam(req.text, 1);
        reply.FinalizePacket();
    } else {
        Check(req.text == packet && req.sessionKey.Length() == 0);
    }
}

bool Blank(char c) { return static_cast<signed char>(c) <= 32; }

std::string Trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && Blank(s[b])) b++;
    while (e > b && Blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

bool Equals(const String& a, const std::string& b) {
    return a.Length() == static_cast<int>(b.size()) && memcmp(a.Data(), b.data(), b.size()) == 0;
}

// What GetNamedParam must give for name: the trimmed value of the first LF-ended line whose
// trimmed text holds '=' with the trimmed key equal to name.
std::string NamedModel(const std::vector<std::string>& lines, const std::string& name) {
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        std::string line = Trimmed(lines[i]);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (Trimmed(line.substr(0, eq)) == name) return Trimmed(line.substr(eq + 1));
    }
    return std::string();
}

// The text a decoder reading a NUL-terminated copy sees.
std::string UpToNul(const String& s) {
    return std::string(s.Data(), strnlen(s.Data(), s.Length()));
}

bool Decimal(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

void Readers(const PXRequest& req, int n) {
    const String line = req.GetParam(n, 1);
    const std::string seen = UpToNul(line);
    const int decimal = Decimal(seen);

    ZIBReply reply;
    reply.text = "untouched";
    int iv = -7;
    if (ParamInt(req, n, reply, iv)) {
        Check(decimal && iv == zibDecodeInt(line) && reply.text == "untouched");
    } else {
        Check(!decimal && iv == -7 && reply.text == ZIB_RESULT_BAD_PARAM "\nWrong parameter");
    }

    reply.text = "untouched";
    double dv = -7;
    if (ParamInt64(req, n, reply, dv)) {
        Check(decimal && reply.text == "untouched");
        Check(dv == zibDecodeInt64(line) ||
              (dv != dv && zibDecodeInt64(line) != zibDecodeInt64(line)));
        // A 64-bit quantity goes back as one bounded value line, whatever the peer sent.
        ZIBReply echo;
        echo.AddIntParam(dv);
        Check(echo.text.Length() <= 35 && echo.text.Pos('\n') == echo.text.Length());
    } else {
        Check(!decimal && dv == -7 && reply.text == ZIB_RESULT_BAD_PARAM "\nWrong parameter");
    }

    reply.text = "untouched";
    String tv("before");
    if (ParamText(req, n, reply, tv, "Missing")) {
        Check(tv == line && tv.Length() > 0 && reply.text == "untouched");
        Check(!Blank(tv[1]) && !Blank(tv[tv.Length()]));
    } else {
        Check(line.Length() == 0 && reply.text == ZIB_RESULT_BAD_PARAM "\nMissing");
    }
}

void Parameters(const String& text) {
    PXRequest req;
    req.text = text;
    std::vector<std::string> lines(1);
    for (int i = 1; i <= text.Length(); i++) {
        if (text[i] == '\n') lines.emplace_back();
        else lines.back() += text[i];
    }
    const int count = req.GetParamsCount();
    Check(count == static_cast<int>(lines.size()) - 1);
    for (int i = -1; i <= count + 2 && i <= 4096; ++i) {
        const std::string model = i < 1 ? lines[0] : i <= count + 1 ? lines[i - 1] : std::string();
        Check(Equals(req.GetParam(i, 0), model));
        Check(Equals(req.GetParam(i, 1), Trimmed(model)));
    }
    // Each line's own key, and one name no line holds.
    for (int i = 0; i < count && i < 64; ++i) {
        std::string line = Trimmed(lines[i]);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = Trimmed(line.substr(0, eq));
        if (name.find('\0') != std::string::npos) continue;
        Check(Equals(req.GetNamedParam(name.c_str()), NamedModel(lines, name)));
    }
    Check(Equals(req.GetNamedParam("no such key\x01"), std::string()));
    for (int i = 0; i <= count + 2 && i <= 64; ++i) Readers(req, i);
    // A copy of the request reads the same lines as the original (the index goes with the text).
    PXRequest copy = req;
    copy.text += "\nextra";
    Check(copy.GetParamsCount() == count + 1 && req.GetParamsCount() == count);

    // Pointer forms read up to a NUL.
    std::vector<char> z(text.Data(), text.Data() + text.Length());
    z.push_back('\0');
    const char* s = z.data();

    String decoded = zibDecodeStrings(text);
    Check(decoded.Length() <= text.Length());
    zibDecodeStrings(s, 0);
    zibDecodeStrings(s, static_cast<int>(strlen(s)));
    String encoded = zibEncodeStrings(text);
    if (text.Pos("%0A") == 0 && text.Pos("%0D") == 0) Check(zibDecodeStrings(encoded) == text);

    int iv = 0;
    double dv = 0;
    zibDecodeInt(s);
    zibDecodeInt(text);
    zibDecodeInt(s, &iv);
    zibDecodeInt(text, &iv);
    zibDecodeInt64(s);
    zibDecodeInt64(text);
    zibDecodeInt64(s, &dv);
    zibDecodeInt64(text, &dv);
    zibDecodeReal(s);
    zibDecodeReal(text);
    zibDecodeBool(s);
    zibDecodeBool(text);
    for (int digits = 0; digits <= 4 && digits <= text.Length(); ++digits) DecodeLength(s, digits);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Twofish_initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const String password = (data[0] & 1) ? String("secret") : String();
    String rest = Bytes(data + 1, size - 1);
    Envelope(rest, password);
    Parameters(rest);

    // Sealing must round-trip whatever the key text.
    if (rest.Length() <= 4096) {
        String key = rest.Copy(1, data[0] >> 3);
        Check(DecodeData(EncodeData(rest, key, 0), key) == rest);
    }
    return 0;
}
