// Differential tests: our primitives against nettle on random inputs (fixed seeds).
#include <gtest/gtest.h>

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <cstring>
#include <random>
#include <vector>

#include "protocol/ciplib.h"
#include "protocol/md5.h"
#include "protocol/twofish.h"

namespace {

std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = (unsigned char)rng();
    return v;
}

// A random length in 0..999, with a bias towards the block-boundary region and a few
// long messages.
size_t randomLength(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return 50 + rng() % 80;
        case 1: return rng() % 10 == 0 ? 5000 + rng() % 20000 : rng() % 1000;
        default: return rng() % 200;
    }
}

}  // namespace

TEST(Differential, TwofishAgainstNettleForEveryKeyLength) {
    Twofish_initialise();
    std::mt19937 rng(20240611);
    for (int length = 0; length <= 32; length++) {
        for (int k = 0; k < 30; k++) {
            auto key = randomBytes(rng, size_t(length));
            // Twofish defines short keys as zero-padded to 128, 192 or 256 bits; nettle
            // gets that padded form, ours the bare bytes.
            size_t padded = length <= 16 ? 16 : length <= 24 ? 24 : 32;
            std::vector<unsigned char> pkey(key);
            pkey.resize(padded, 0);
            twofish_ctx ref;
            twofish_set_key(&ref, padded, pkey.data());
            Twofish_key ours;
            Twofish_prepare_key(key.data(), length, &ours);

            for (int b = 0; b < 8; b++) {
                auto block = randomBytes(rng, 16);
                unsigned char mine[16], theirs[16], back[16];
                Twofish_encrypt(&ours, block.data(), mine);
                twofish_encrypt(&ref, 16, theirs, block.data());
                ASSERT_EQ(0, std::memcmp(mine, theirs, 16)) << "encrypt, key length " << length;
                Twofish_decrypt(&ours, theirs, back);
                ASSERT_EQ(0, std::memcmp(back, block.data(), 16))
                    << "decrypt, key length " << length;
                // decrypting a random block (not one we made) must agree as well
                twofish_decrypt(&ref, 16, theirs, block.data());
                Twofish_decrypt(&ours, block.data(), mine);
                ASSERT_EQ(0, std::memcmp(mine, theirs, 16)) << "decrypt, key length " << length;
            }
        }
    }
}

TEST(Differential, DigestsAgainstNettleOnRandomMessages) {
    std::mt19937 rng(777);
    for (int i = 0; i < 400; i++) {
        auto msg = randomBytes(rng, randomLength(rng));

        unsigned char refMd5[MD5_DIGEST_SIZE], refSha[SHA1_DIGEST_SIZE];
        md5_ctx nm;
        md5_init(&nm);
        md5_update(&nm, msg.size(), msg.data());
        md5_digest(&nm, sizeof refMd5, refMd5);
        sha1_ctx ns;
        sha1_init(&ns);
        sha1_update(&ns, msg.size(), msg.data());
        sha1_digest(&ns, sizeof refSha, refSha);

        // Ours is fed in random pieces so that buffering across blocks is exercised.
        MD5 m;
        THash_SHA s;
        MD5Open(&m);
        s.Init();
        size_t pos = 0;
        while (pos < msg.size()) {
            size_t n = 1 + rng() % 150;
            if (n > msg.size() - pos) n = msg.size() - pos;
            MD5Digest(&m, msg.data() + pos, unsigned(n));
            s.Update(reinterpret_cast<const char*>(msg.data()) + pos, long(n));
            pos += n;
        }
        unsigned char ourMd5[16];
        MD5Close(&m, ourMd5);
        s.Final();
        ASSERT_EQ(0, std::memcmp(ourMd5, refMd5, 16)) << "MD5, length " << msg.size();
        ASSERT_EQ(0, std::memcmp(s.GetDigest(), refSha, 20)) << "SHA-1, length " << msg.size();

        // and in one call
        THash_SHA one;
        ASSERT_EQ(
            0, std::memcmp(one.GetHash(reinterpret_cast<const char*>(msg.data()), long(msg.size())),
                           refSha, 20))
            << "SHA-1 GetHash, length " << msg.size();
    }
}

// The feedback loop computes only the byte it uses and keeps its register in words; byte
// for byte it must match a plain loop over nettle's whole-block Twofish, in both directions,
// in place, and across calls that continue one register.
TEST(Differential, Cfb8AgainstNettleBlockByBlock) {
    Twofish_initialise();
    std::mt19937 rng(4242);
    for (int round = 0; round < 60; round++) {
        const int length = int(rng() % 33);
        auto key = randomBytes(rng, size_t(length));
        size_t padded = length <= 16 ? 16 : length <= 24 ? 24 : 32;
        std::vector<unsigned char> pkey(key);
        pkey.resize(padded, 0);
        twofish_ctx ref;
        twofish_set_key(&ref, padded, pkey.data());
        Twofish_key ours;
        Twofish_prepare_key(key.data(), length, &ours);

        const auto iv = randomBytes(rng, 16);
        const auto data = randomBytes(rng, randomLength(rng));
        for (bool decrypt : {false, true}) {
            std::vector<unsigned char> expected(data.size());
            unsigned char reg[16];
            std::memcpy(reg, iv.data(), 16);
            for (size_t i = 0; i < data.size(); i++) {
                unsigned char pad[16];
                twofish_encrypt(&ref, 16, pad, reg);
                expected[i] = (unsigned char)(data[i] ^ pad[0]);
                std::memmove(reg, reg + 1, 15);
                reg[15] = decrypt ? data[i] : expected[i];
            }

            // In two calls split at a random point, the second one in place.
            std::vector<unsigned char> mine(data);
            unsigned char myReg[16];
            std::memcpy(myReg, iv.data(), 16);
            const size_t cut = data.empty() ? 0 : rng() % data.size();
            auto run = decrypt ? Twofish_cfb8_decrypt : Twofish_cfb8_encrypt;
            std::vector<unsigned char> head(cut);
            run(&ours, myReg, data.data(), head.data(), cut);
            std::memcpy(mine.data(), head.data(), cut);
            run(&ours, myReg, mine.data() + cut, mine.data() + cut, data.size() - cut);
            ASSERT_EQ(mine, expected) << (decrypt ? "decrypt" : "encrypt") << ", key length "
                                      << length << ", " << data.size() << " bytes, cut at " << cut;
            ASSERT_EQ(0, std::memcmp(myReg, reg, 16)) << "register after the last byte";
        }
    }
}

// Opening runs four blocks at a time and the rest one by one: it must give what the plain
// loop gives at every length around those steps, in place or not, and leave the register
// where the plain loop leaves it, also when a text is opened in two calls.
TEST(Differential, Cfb8OpeningMatchesThePlainLoopAtEveryLength) {
    Twofish_initialise();
    std::mt19937 rng(9091);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
    for (size_t n : {681, 4096, 65537, 1 << 20}) lengths.push_back(n);
    for (size_t n : lengths) {
        auto key = randomBytes(rng, 1 + rng() % 32);
        Twofish_key xkey;
        Twofish_prepare_key(key.data(), int(key.size()), &xkey);
        const auto iv = randomBytes(rng, 16);
        const auto data = randomBytes(rng, n);

        std::vector<unsigned char> expected(n);
        unsigned char plainReg[16];
        std::memcpy(plainReg, iv.data(), 16);
        Twofish_cfb8_decrypt_plain(&xkey, plainReg, data.data(), expected.data(), n);

        std::vector<unsigned char> apart(n);
        unsigned char reg[16];
        std::memcpy(reg, iv.data(), 16);
        Twofish_cfb8_decrypt(&xkey, reg, data.data(), apart.data(), n);
        ASSERT_EQ(apart, expected) << n << " bytes";
        ASSERT_EQ(0, std::memcmp(reg, plainReg, 16)) << "register, " << n << " bytes";

        // In place, in two calls split at a random point (so the four-block steps of the
        // second call start at any offset of the first's).
        std::vector<unsigned char> inPlace(data);
        std::memcpy(reg, iv.data(), 16);
        const size_t cut = n == 0 ? 0 : rng() % (n + 1);
        Twofish_cfb8_decrypt(&xkey, reg, inPlace.data(), inPlace.data(), cut);
        Twofish_cfb8_decrypt(&xkey, reg, inPlace.data() + cut, inPlace.data() + cut, n - cut);
        ASSERT_EQ(inPlace, expected) << n << " bytes in place, cut at " << cut;
        ASSERT_EQ(0, std::memcmp(reg, plainReg, 16)) << "register, " << n << " bytes in place";
    }
}
