// Packet envelope against an independent implementation: the sealing is 8-bit CFB over
// Twofish with a SHA-1 key, here rebuilt on nettle's Twofish and SHA-1. Apart from the other
// envelope tests so that those build where no nettle is (the cross builds).
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "proto_test_util.h"
#include "protocol/twofish.h"
#include "protocol/zib_const.h"

namespace {

// An independent 8-bit CFB over nettle's Twofish and SHA-1, with the feedback register
// shifted byte by byte exactly as the envelope describes it.
std::string ReferenceSeal(const std::string& data, const std::string& keyText, bool encrypt) {
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, keyText.size(), reinterpret_cast<const uint8_t*>(keyText.data()));
    sha1_digest(&sha, sizeof digest, digest);
    uint8_t key[24] = {0};  // a 20-byte key is the same bytes padded with zeros to 24
    memcpy(key, digest, 20);
    twofish_ctx ctx;
    twofish_set_key(&ctx, sizeof key, key);
    uint8_t reg[16];
    memset(reg, 0xFF, 16);
    twofish_encrypt(&ctx, 16, reg, reg);
    std::string out;
    for (unsigned char b : data) {
        uint8_t pad[16];
        twofish_encrypt(&ctx, 16, pad, reg);
        unsigned char o = static_cast<unsigned char>(b ^ pad[0]);
        memmove(reg, reg + 1, 15);
        reg[15] = encrypt ? o : b;
        out += static_cast<char>(o);
    }
    return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

// Beyond the short vectors: long texts cross the point where the feedback register is
// made only of ciphertext, and every byte value and NUL must survive.
TEST(Envelope, MatchesIndependentCfbAndRoundTrips) {
    Twofish_initialise();
    std::mt19937 rng(7);
    const size_t sizes[] = {1, 15, 16, 17, 31, 32, 33, 100, 4096, 70001};
    const std::string keys[] = {"", "k", "secret", std::string("a\0b", 3), std::string(300, 'x')};
    for (size_t n : sizes) {
        for (const auto& key : keys) {
            SCOPED_TRACE("size " + std::to_string(n) + " key length " + std::to_string(key.size()));
            std::string plain = RandomBytes(rng, n);
            String sealed = EncodeData(S(plain), S(key), 0);
            ASSERT_EQ(Str(sealed), ReferenceSeal(plain, key, true));
            EXPECT_EQ(Str(DecodeData(sealed, S(key))), plain);
            EXPECT_EQ(Str(DecodeData(S(Str(sealed)), S(key))),
                      ReferenceSeal(Str(sealed), key, false));
        }
    }
}
