/*
 * Computes SHA-1 digests and CRC-32 registers, and wipes memory that held key material. The hash
 * gathers input in a 64-byte block, compresses each full block into five state words, and on
 * closing turns those words into digest bytes in place. Its padding depends on the block buffer
 * being zero beyond the fill, which both the reset and each compression restore. The CRC exists in
 * a byte-at-a-time form and a faster one working on sixteen bytes per step; both use the same
 * reflected polynomial, so a register from one can be continued by the other.
 */
#include "protocol/ciplib.h"

#include <cstdio>
#include <cstring>

#include "util/platform.h"

void SecureWipe(void* p, size_t n) {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
#if defined(__GNUC__) || defined(__clang__)
    // The bytes are "used" by code the optimiser cannot see into, so the memset stays even
    // when the object dies right after.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    // Writes through a volatile pointer must be carried out, so the bytes are cleared even if the
    // memset above is dropped.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
#endif
}

namespace {

inline void wipe(void* p, size_t n) { SecureWipe(p, n); }

// n must be 1 to 31, because with 0 the right shift would be by 32, which is undefined. The
// callers here use 1, 5 and 30.
inline uint32_t rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBE(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void storeLE(unsigned char* p, uint32_t w) {
    p[0] = (unsigned char)w;
    p[1] = (unsigned char)(w >> 8);
    p[2] = (unsigned char)(w >> 16);
    p[3] = (unsigned char)(w >> 24);
}

void checkFailed(const char* function, const char* expression) {
    std::fprintf(stderr, "ciplib: %s: check failed: %s\n", function, expression);
}

}  // namespace

// For example, 0x11223344 becomes 0x44332211.
uint32_t REVERSE32(uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
}

// ---- SHA-1 ---------------------------------------------------------------------------

THash_SHA::THash_SHA() : fInitialized(0), hashSize(20), lenHi(0), lenLo(0), index(0) { Init(); }

THash_SHA::~THash_SHA() { Burn(); }

void THash_SHA::Burn() {
    wipe(&lenHi, sizeof lenHi);
    wipe(&lenLo, sizeof lenLo);
    wipe(&index, sizeof index);
    wipe(buffer, sizeof buffer);
    wipe(state, sizeof state);
    fInitialized = 0;
}

void THash_SHA::Init() {
    // Besides clearing old data this zeroes the block buffer, which Final counts on for its
    // padding.
    Burn();
    state[0] = 0x67452301u;
    state[1] = 0xEFCDAB89u;
    state[2] = 0x98BADCFEu;
    state[3] = 0x10325476u;
    state[4] = 0xC3D2E1F0u;
    fInitialized = 1;
}

void THash_SHA::UpdateLen(long len) {
    // len * 8 may exceed 32 bits even where long is 32 bits wide.
    uint64_t bits = uint64_t(len) << 3;
    // An unsigned sum that wraps is smaller than its first operand, which is how the carry is
    // found. With lenLo 0xFFFFFFF8 and two more bytes (16 bits), lo becomes 8 and lenHi grows by
    // one.
    uint32_t lo = lenLo + uint32_t(bits);
    lenHi += uint32_t(bits >> 32) + (lo < lenLo ? 1u : 0u);
    lenLo = lo;
}

void THash_SHA::Update(const char* data, long len) {
    // Final closes the computation, so an Update after it starts a new digest and does not extend
    // the old one.
    if (!fInitialized) Init();
    if (len <= 0 || !data) return;
    UpdateLen(len);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    while (len > 0) {
        // Takes what still fits in the block. With index 60 and ten bytes, four fill the block,
        // Compress sets index back to 0, and the other six wait for the next call.
        uint32_t n = 64 - index;
        if (long(n) > len) n = uint32_t(len);
        std::memcpy(buffer + index, p, n);
        index += n;
        p += n;
        len -= long(n);
        if (index == 64) Compress();
    }
}

void THash_SHA::Compress() {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = loadBE(buffer + 4 * i);
    // Stretches the 16 message words to 80, each derived from four earlier ones, so the loop must
    // run upwards.
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;

    index = 0;
    // Needed for correctness as well as secrecy: the next partial block must have zeros behind its
    // fill when Final pads it.
    wipe(buffer, sizeof buffer);
    wipe(w, sizeof w);
}

void THash_SHA::Final() {
    if (!fInitialized) {
        checkFailed("void THash_SHA::Final()", "fInitialized");
        return;
    }
    buffer[index] = 0x80;  // the buffer beyond the fill is already zero
    // The bit count needs bytes 56 to 63. With 55 bytes waiting, the 0x80 lands at 55 and all fits
    // in one block; with 56 it would run into the count, so this block goes out first and the
    // count follows in a zeroed one.
    if (index > 55) Compress();
    for (int i = 0; i < 4; i++) {
        buffer[56 + i] = (unsigned char)(lenHi >> (24 - 8 * i));
        buffer[60 + i] = (unsigned char)(lenLo >> (24 - 8 * i));
    }
    Compress();
    // The state becomes the digest as bytes: each word most significant byte first.
    unsigned char digest[20];
    // Reversing and then storing low byte first gives big-endian bytes on any host: 0x67452301 is
    // stored as 67 45 23 01.
    for (int i = 0; i < 5; i++) storeLE(digest + 4 * i, REVERSE32(state[i]));
    std::memcpy(state, digest, sizeof digest);
    wipe(digest, sizeof digest);
    // The state is kept, since GetHash and GetDigest point into it.
    fInitialized = 0;
}

const char* THash_SHA::GetHash(const char* data, long len) {
    Init();
    Update(data, len);
    Final();
    return reinterpret_cast<const char*>(state);
}

// ---- CRC-32 --------------------------------------------------------------------------

TCRC32::TCRC32() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        // Eight steps, one per bit, lowest bit first. For i = 128 the first seven only shift the
        // bit down to 1, and the eighth yields 0xEDB88320.
        for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    InitCRC();
}

void TCRC32::UpdateCRC(const char* p, int n) {
    if (!p) return;
    if (n == -1) n = int(std::strlen(p));
    const unsigned char* q = reinterpret_cast<const unsigned char*>(p);
    uint32_t r = crc;
    for (int i = 0; i < n; i++) r = table[(r ^ q[i]) & 0xFF] ^ (r >> 8);
    crc = r;
}

uint32_t TCRC32::GetBlockCRC(const char* p, int n) {
    InitCRC();
    UpdateCRC(p, n);
    return GetCRC();
}

namespace {

// Slicing by 16: table[k][b] is the register change of byte b followed by k zero bytes.
struct TCRCTables {
    uint32_t t[16][256];
    TCRCTables() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        // Pushes one more zero byte through the register held in the previous table, so row k
        // needs row k - 1 complete.
        for (int k = 1; k < 16; k++)
            for (int i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const TCRCTables& CRCTables() {
    static const TCRCTables tables;  // built once, safely, by the first caller
    return tables;
}

inline uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t SlicedCRC(uint32_t crc, const unsigned char* p, size_t n) {
    const uint32_t(*t)[256] = CRCTables().t;
    while (n >= 16) {
        // The register is merged into the first four bytes only. The first byte has fifteen more
        // behind it in the step and so uses t[15], while the last uses t[0].
        uint32_t a = Le32(p) ^ crc, b = Le32(p + 4), c = Le32(p + 8), d = Le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

uint32_t UpdateCRC32Fast(uint32_t crc, const unsigned char* p, size_t n) {
    // Folding pays for its setup only on longer runs.
    unsigned char rest[16];
    size_t used = 0;
    // On success, rest stands for the first used bytes with crc already worked in, which is why
    // the inner call starts from 0. Its result then carries on over the tail. If folding is
    // refused, the tables do the whole run from crc.
    if (n >= 256 && PlatformCrc32Fold(crc, p, n, rest, &used))
        return SlicedCRC(SlicedCRC(0, rest, 16), p + used, n - used);
    return SlicedCRC(crc, p, n);
}
