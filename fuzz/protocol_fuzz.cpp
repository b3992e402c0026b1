// Feeds arbitrary bytes to everything that reads a peer's packet or request text.
//
// The first byte picks the password the packet is opened with: the empty one lets
// packets without a digest reach the key and request fields, "secret" lets mutations of
// the seed packet (sealed with it) do the same. The rest is the packet, then the
// parameter text.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

void Parameters(const String& text) {
    PXRequest req;
    req.text = text;
    const int count = req.GetParamsCount();
    Check(count >= 0 && count <= text.Length());
    for (int i = -1; i <= count + 1 && i <= 64; ++i) {
        String line = req.GetParam(i, i & 1);
        Check(line.Length() <= text.Length());
    }
    req.GetNamedParam(req.GetParam(1, 1).SetZero().Data());
    req.GetNamedParam("key");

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
