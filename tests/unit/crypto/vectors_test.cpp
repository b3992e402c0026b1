// Published test vectors (tests/data/vectors) and the behaviour around them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/ciplib.h"
#include "protocol/md5.h"
#include "protocol/twofish.h"

namespace {

// One line of a vectors file taken apart by readVectors. A line such as: md5 0cc1 "a b" would give
// kind md5, one field 0cc1 and the message a b. The tests read fields with at(), so a line with
// too few words throws instead of reading past the end.
struct VectorLine {
    std::string kind;
    std::vector<std::string> fields;  // whitespace-separated words after the kind
    std::string message;              // the quoted literal, if the line has one
};

// Lines of tests/data/vectors/<name> whose first word is kind.
std::vector<VectorLine> readVectors(const char* name, const std::string& kind) {
    std::vector<VectorLine> out;
    std::ifstream in(std::string(ZIB_TEST_DATA) + "/vectors/" + name);
    // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void. With a
    // file that cannot be opened the list comes back empty, and the size checks in the tests then
    // stop them.
    EXPECT_TRUE(in.good()) << "cannot open vectors file " << name;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        VectorLine v;
        std::string head = line;
        size_t q = line.find('"');
        // The literal runs from the first quote to the last, so it may hold spaces and quotes of
        // its own. With quotes at 6 and 10 the message is the 3 characters from 7 on.
        if (q != std::string::npos) {
            size_t e = line.rfind('"');
            v.message = line.substr(q + 1, e - q - 1);
            // Only the part before the literal is split into words, so words of the message never
            // end up among the fields.
            head = line.substr(0, q);
        }
        std::istringstream words(head);
        words >> v.kind;
        // The whole word must match: asking for sha1 does not also return the sha1-repeat-a lines.
        if (v.kind != kind) continue;
        std::string w;
        while (words >> w) v.fields.push_back(w);
        out.push_back(v);
    }
    return out;
}

// Takes two digits at a time, so 0aff gives the bytes 0a and ff, and an empty string gives no
// bytes. std::stoul throws on a pair that does not start with a number.
std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const void* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        // Read as unsigned char, a byte such as 0xa9 prints as a9; as a negative char it would be
        // widened to ffffffa9 and cut short by the three-byte buffer.
        std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(p)[i]);
        s += buf;
    }
    return s;
}

// toHex writes small letters, so expected values go through this before they are compared as text.
// The cast matters because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower((unsigned char)c));
    return s;
}

// The digest is turned into text while sha still exists, so callers hold no pointer that could
// outlive it.
std::string sha1Hex(const std::string& m) {
    THash_SHA sha;
    return toHex(sha.GetHash(m.data(), long(m.size())), 20);
}

std::string md5Hex(const void* data, unsigned n) {
    MD5 ctx;
    unsigned char d[16];
    MD5Open(&ctx);
    MD5Digest(&ctx, data, n);
    MD5Close(&ctx, d);
    return toHex(d, 16);
}

}  // namespace

// ---- SHA-1 ---------------------------------------------------------------------------

TEST(Sha1, PublishedMessagesAndBoundaryLengths) {
    auto plain = readVectors("sha1.txt", "sha1");
    // Without the exact count, an empty list would skip the loop below and the test would pass
    // having checked nothing.
    ASSERT_EQ(plain.size(), 3u);
    for (const auto& v : plain)
        EXPECT_EQ(sha1Hex(v.message), v.fields.at(0)) << '"' << v.message << '"';

    // Lengths around the 55/56 and 64-byte block limits decide whether Final needs an extra block.
    auto repeat = readVectors("sha1.txt", "sha1-repeat-a");
    ASSERT_EQ(repeat.size(), 7u);
    for (const auto& v : repeat) {
        // Field 0 is the length and field 1 the digest. SHA-1 padding adds one byte and an 8-byte
        // length: 55 + 1 + 8 = 64 still fits one block, while 56 bytes need a second.
        size_t n = std::stoul(v.fields.at(0));
        EXPECT_EQ(sha1Hex(std::string(n, 'a')), v.fields.at(1)) << n << " bytes";
    }
}

TEST(Sha1, MillionBytesInUnevenPieces) {
    auto v = readVectors("sha1.txt", "sha1-million-a");
    ASSERT_EQ(v.size(), 1u);
    // 997-byte pieces never line up with the 64-byte blocks, and the bit count passes 2^23.
    const std::string piece(997, 'a');
    THash_SHA sha;
    sha.Init();
    // 1003 full pieces make 999991 bytes, so the last Update gets the remaining 9.
    long left = 1000000;
    while (left > 0) {
        long n = left < 997 ? left : 997;
        sha.Update(piece.data(), n);
        left -= n;
    }
    sha.Final();
    EXPECT_EQ(toHex(sha.GetDigest(), 20), v[0].fields.at(0));

    // The same message in a single call must give the same digest, so a failure of only one of the
    // two checks tells whether the piecewise or the one-call path is at fault.
    std::string whole(1000000, 'a');
    THash_SHA one;
    EXPECT_EQ(toHex(one.GetHash(whole.data(), long(whole.size())), 20), v[0].fields.at(0));
}

TEST(Sha1, InterfaceDetails) {
    THash_SHA sha;
    EXPECT_EQ(sha.GetHashSize(), 20);
    // Length 0 is the empty message whatever the pointer.
    EXPECT_EQ(toHex(sha.GetHash(nullptr, 0), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The first digest byte is the most significant byte of H0 (0xa9 for "abc").
    EXPECT_EQ((unsigned char)sha.GetHash("abc", 3)[0], 0xa9);
    // Update without Init opens a computation by itself.
    THash_SHA fresh;
    // Burn comes first so that the Update after it finds no open computation and has to start one.
    fresh.Burn();
    fresh.Update("a", 1);
    fresh.Update("bc", 2);
    fresh.Final();
    EXPECT_EQ(0, std::memcmp(fresh.GetDigest(), sha.GetHash("abc", 3), 20));
    EXPECT_EQ(REVERSE32(0x11223344u), 0x44332211u);
}

TEST(Sha1, FinalWithoutOpenComputationKeepsDigest) {
    THash_SHA sha;
    const char* d = sha.GetHash("abc", 3);
    std::string before = toHex(d, 20);
    // Capturing has to begin before Final, which writes its diagnostic to stderr, and ends when
    // the text is fetched.
    testing::internal::CaptureStderr();
    sha.Final();  // already closed by GetHash
    std::string diag = testing::internal::GetCapturedStderr();
    EXPECT_EQ(toHex(d, 20), before);
    // Only parts of the diagnostic are looked for, so the wording around them may change; the
    // whole text is shown on failure.
    EXPECT_NE(diag.find("ciplib"), std::string::npos) << diag;
    EXPECT_NE(diag.find("void THash_SHA::Final()"), std::string::npos) << diag;
    EXPECT_NE(diag.find("fInitialized"), std::string::npos) << diag;
}

// ---- MD5 -----------------------------------------------------------------------------

TEST(Md5, Rfc1321Suite) {
    auto vs = readVectors("md5.txt", "md5");
    ASSERT_EQ(vs.size(), 7u);
    for (const auto& v : vs)
        EXPECT_EQ(md5Hex(v.message.data(), unsigned(v.message.size())), v.fields.at(0))
            << v.message;
}

TEST(Md5, CloseLeavesContextZeroAndPiecesMatchWhole) {
    const std::string m =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    MD5 ctx;
    MD5Open(&ctx);
    // Pieces of 1, 62 and the rest straddle the first block boundary from both sides.
    MD5Digest(&ctx, m.data(), 1);
    MD5Digest(&ctx, m.data() + 1, 62);
    // An empty piece in mid-message, even with a null pointer, must not disturb the 63 bytes taken
    // so far. The 17 that follow complete the first block and leave 16 for the next.
    MD5Digest(&ctx, nullptr, 0);
    MD5Digest(&ctx, m.data() + 63, unsigned(m.size() - 63));
    unsigned char d[16];
    MD5Close(&ctx, d);
    EXPECT_EQ(toHex(d, 16), md5Hex(m.data(), unsigned(m.size())));
    MD5 zero;
    std::memset(&zero, 0, sizeof zero);
    // Compares the whole structure, so MD5Close must leave neither state nor buffered message
    // bytes behind.
    EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx));
}

// ---- CRC-32 --------------------------------------------------------------------------

TEST(Crc32, CheckValues) {
    TCRC32 crc;
    auto vs = readVectors("crc32.txt", "crc");
    ASSERT_EQ(vs.size(), 2u);
    for (const auto& v : vs)
        EXPECT_EQ(crc.GetBlockCRC(v.message.data(), int(v.message.size())),
                  std::stoul(v.fields.at(0), nullptr, 16))
            << v.message;

    // Bytes above 0x7F must count as 128..255, not as negative chars.
    auto ff = readVectors("crc32.txt", "crc-ff-bytes");
    ASSERT_EQ(ff.size(), 1u);
    std::string block(std::stoul(ff[0].fields.at(0)), '\xff');
    EXPECT_EQ(crc.GetBlockCRC(block.data(), int(block.size())),
              std::stoul(ff[0].fields.at(1), nullptr, 16));
}

TEST(Crc32, LengthConventionsAndRunningRegister) {
    TCRC32 crc;
    const uint32_t digits = crc.GetBlockCRC("123456789", 9);
    // This is the register without the final inversion: the usual CRC-32 check value 0xCBF43926 is
    // its complement. For the same reason the null block below gives the untouched start value
    // 0xFFFFFFFF.
    EXPECT_EQ(digits, 0x340BC6D9u);
    EXPECT_EQ(crc.GetBlockCRC("123456789", -1), digits);  // -1: up to the NUL
    EXPECT_EQ(crc.GetBlockCRC("123456789\0xyz", -1), digits);
    EXPECT_EQ(crc.GetBlockCRC(nullptr, 5), 0xFFFFFFFFu);

    // Byte-wise and piecewise updates run the same register as one block.
    crc.InitCRC();
    crc.UpdateCRC("1234", 4);
    // A null pointer leaves the running register as it is, whatever the length says.
    crc.UpdateCRC(nullptr, 3);
    crc.UpdateCRC((unsigned char)'5');
    crc.UpdateCRC("6789", -1);
    EXPECT_EQ(crc.GetCRC(), digits);
}

// ---- Twofish -------------------------------------------------------------------------

class Twofish : public testing::Test {
protected:
    // Runs once before the tests of this fixture, since Twofish_prepare_key ends the process when
    // nothing was initialised. The death tests stay outside the fixture because one of them needs
    // exactly that state.
    static void SetUpTestSuite() { Twofish_initialise(); }
};

TEST_F(Twofish, KnownAnswers) {
    auto vs = readVectors("twofish.txt", "kat");
    ASSERT_EQ(vs.size(), 3u);
    for (const auto& v : vs) {
        auto key = fromHex(v.fields.at(0)), pt = fromHex(v.fields.at(1)),
             ct = fromHex(v.fields.at(2));
        ASSERT_EQ(pt.size(), 16u);
        Twofish_key xk;
        Twofish_prepare_key(key.data(), int(key.size()), &xk);
        unsigned char buf[16];
        Twofish_encrypt(&xk, pt.data(), buf);
        EXPECT_EQ(toHex(buf, 16), lower(v.fields.at(2))) << key.size() * 8 << "-bit key";
        // Decrypts the published ciphertext, not the output above, so errors that cancel out
        // between the two directions still show.
        Twofish_decrypt(&xk, ct.data(), buf);
        EXPECT_EQ(toHex(buf, 16), toHex(pt.data(), 16)) << key.size() * 8 << "-bit key";
    }
}

TEST_F(Twofish, ChainedSequenceOf49Steps) {
    auto vs = readVectors("twofish.txt", "seq");
    ASSERT_EQ(vs.size(), 3u);
    for (const auto& v : vs) {
        const size_t keyLen = std::stoul(v.fields.at(0));
        std::vector<unsigned char> key(keyLen, 0), block(16, 0);
        for (int step = 0; step < 49; step++) {
            Twofish_key xk;
            Twofish_prepare_key(key.data(), int(keyLen), &xk);
            unsigned char ct[16];
            Twofish_encrypt(&xk, block.data(), ct);
            // next key: old block followed by old key, cut to the key size
            std::vector<unsigned char> next(block);
            // Must happen before block takes the new ciphertext. With 24-byte keys the next key is
            // the 16 old block bytes and the first 8 of the old key; with 16-byte keys it is the
            // old block alone.
            next.insert(next.end(), key.begin(), key.end());
            next.resize(keyLen);
            key = next;
            block.assign(ct, ct + 16);
        }
        EXPECT_EQ(toHex(block.data(), 16), lower(v.fields.at(1))) << keyLen << "-byte keys";
    }
}

TEST_F(Twofish, ShortKeysExpandLikeZeroPaddedKeys) {
    // None of these bytes is zero, so a key setup that reads past the given length cannot pass for
    // one that pads with zeros.
    const unsigned char bytes[32] = {0x9a, 0x01, 0xfe, 0x33, 0x47, 0x80, 0x12, 0xc4,
                                     0x5d, 0x6e, 0x7f, 0x08, 0x19, 0x2a, 0x3b, 0x4c,
                                     0xd5, 0xe6, 0xf7, 0x18, 0x29, 0x3a, 0x4b, 0x5c,
                                     0x6d, 0x7e, 0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4};
    const struct {
        int length, padded;
    } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 24}, {20, 24}, {24, 24}, {25, 32}, {32, 32}};
    for (const auto& c : cases) {
        unsigned char padded[32] = {0};
        std::memcpy(padded, bytes, size_t(c.length));
        Twofish_key a, b;
        Twofish_prepare_key(bytes, c.length, &a);
        Twofish_prepare_key(padded, c.padded, &b);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "length " << c.length;
        if (c.length != c.padded) {
            // ... and not like the key with nonzero bytes after the given length
            Twofish_prepare_key(bytes, c.padded, &b);
            EXPECT_NE(0, std::memcmp(&a, &b, sizeof a)) << "length " << c.length;
        }
    }
}

TEST_F(Twofish, InPlaceAndUnalignedBuffers) {
    unsigned char key[20];
    for (int i = 0; i < 20; i++) key[i] = (unsigned char)(7 * i + 1);
    Twofish_key xk;
    Twofish_prepare_key(key, 20, &xk);
    unsigned char pt[16], ct[16];
    for (int i = 0; i < 16; i++) pt[i] = (unsigned char)(0xF0 - i);
    Twofish_encrypt(&xk, pt, ct);

    unsigned char buf[17 + 16];
    for (int off = 0; off < 4; off++) {
        // Four neighbouring addresses cover each alignment modulo 4 wherever buf itself lies. The
        // last block ends at buf + 20, well within the 33 bytes.
        unsigned char* p = buf + 1 + off;
        std::memcpy(p, pt, 16);
        Twofish_encrypt(&xk, p, p);
        EXPECT_EQ(0, std::memcmp(p, ct, 16)) << "offset " << off;
        Twofish_decrypt(&xk, p, p);
        EXPECT_EQ(0, std::memcmp(p, pt, 16)) << "offset " << off;
    }
    EXPECT_NE(0, std::memcmp(pt, ct, 16));
}

TEST(TwofishDeathTest, IllegalKeyLengthEndsProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needed so that the length check is what ends the process, not the check for a missing
    // initialisation.
    Twofish_initialise();
    unsigned char key[40] = {0};
    Twofish_key xk;
    // The nearest illegal values on either side of the accepted range 0..32.
    for (int length : {33, -1})
        EXPECT_EXIT(
            Twofish_prepare_key(key, length, &xk), testing::ExitedWithCode(3),
            "\nTwofish fatal error: Twofish_prepare_key: illegal key length\nProcess terminated\n")
            << length;
}

TEST(TwofishDeathTest, PrepareKeyBeforeInitialiseEndsProcess) {
    // threadsafe style re-runs the binary for just this test, so nothing has initialised yet
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned char key[16] = {0};
    Twofish_key xk;
    // Key and length are valid here, so only the missing Twofish_initialise can end the process.
    // The pattern is a regular expression, hence the escaped full stop.
    EXPECT_EXIT(Twofish_prepare_key(key, 16, &xk), testing::ExitedWithCode(3),
                "Twofish fatal error: Twofish implementation was not initialised\\.");
}
