/*
 * Computes MD5 digests of data that arrives in pieces of any size. MD5Open sets the starting
 * state, MD5Digest cuts the input into 64-byte blocks and runs MD5Transform on each, and MD5Close
 * pads the message through MD5Digest before writing the state out. The context carries everything
 * between calls, and the fill level of its buffer is not stored but derived from the bit count.
 * After MD5Close a context needs MD5Open again.
 */
#include "protocol/md5.h"

#include "protocol/ciplib.h"

#include <cstring>

namespace {

// T[i] = floor(|sin(i + 1)| * 2^32)
const uint32_t T[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u,
    0xFD469501u, 0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u,
    0xA679438Eu, 0x49B40821u, 0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du,
    0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u, 0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu,
    0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au, 0xFFFA3942u, 0x8771F681u, 0x6D9D6122u,
    0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u, 0x289B7EC6u, 0xEAA127FAu,
    0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u, 0xF4292244u,
    0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu,
    0xEB86D391u,
};

// Left rotations of the four steps of each round.
const unsigned S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1..31, since a shift by 32 is undefined; the table S holds 4..23.
inline uint32_t rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadLE(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeLE(unsigned char* p, uint32_t w) {
    p[0] = (unsigned char)w;
    p[1] = (unsigned char)(w >> 8);
    p[2] = (unsigned char)(w >> 16);
    p[3] = (unsigned char)(w >> 24);
}

inline void wipe(void* p, size_t n) { SecureWipe(p, n); }

}  // namespace

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = loadLE(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        switch (i >> 4) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round reads all 16 words in its own order: here i = 16, 17, 18 give words
                // 1, 6, 11.
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
                break;
        }
        // The four words change roles each step, so only b gets a new value; the old d must be
        // saved before it is overwritten.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + x[g] + T[i], S[i >> 4][i & 3]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    wipe(x, sizeof x);
}

void MD5Open(MD5* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void MD5Digest(MD5* ctx, const void* data, unsigned int len) {
    if (len == 0 || !data) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned int fill = (ctx->count[0] >> 3) & 63;

    // 64-bit bit count in two words; len * 8 may carry past the low word.
    uint32_t lo = ctx->count[0] + (uint32_t(len) << 3);
    // The top three bits of len are lost in len << 3 and go to the high word here. A wrapped sum
    // shows as lo below the old count: 0xFFFFFFF8 + 8 gives 0, so 1 is carried.
    ctx->count[1] += (uint32_t(len) >> 29) + (lo < ctx->count[0] ? 1u : 0u);
    ctx->count[0] = lo;

    if (fill) {
        unsigned int n = 64 - fill;
        if (n > len) n = len;
        std::memcpy(ctx->buffer + fill, p, n);
        p += n;
        len -= n;
        // Still short of a full block: the bytes wait in the buffer for the next call.
        if (fill + n < 64) return;
        MD5Transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; p += 64, len -= 64) MD5Transform(ctx->state, p);
    std::memcpy(ctx->buffer, p, len);
}

void MD5Close(MD5* ctx, unsigned char* out) {
    unsigned char bits[8];
    // The length must be saved before padding, because MD5Digest counts the padding bytes too.
    storeLE(bits, ctx->count[0]);
    storeLE(bits + 4, ctx->count[1]);

    static const unsigned char pad[64] = {0x80};
    unsigned int r = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. r = 10 takes 46 bytes; r =
    // 56 takes 64, the longest case and the full size of pad.
    MD5Digest(ctx, pad, r > 55 ? 120 - r : 56 - r);
    MD5Digest(ctx, bits, 8);

    for (int i = 0; i < 4; i++) storeLE(out + 4 * i, ctx->state[i]);
    wipe(ctx, sizeof *ctx);
}
