#include "protocol/twofish.h"

#include "protocol/ciplib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// ---- byte handling -------------------------------------------------------------------
// Words are assembled from bytes explicitly, so the cipher reads and writes the
// standard's little-endian order on any host and at any alignment.

inline uint32_t GET32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void PUT32(uint32_t w, unsigned char* p) {
    p[0] = (unsigned char)w;
    p[1] = (unsigned char)(w >> 8);
    p[2] = (unsigned char)(w >> 16);
    p[3] = (unsigned char)(w >> 24);
}

// n in 1..31
inline uint32_t ROL(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ROR(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t BSWAP(uint32_t x) {
    return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) | (x << 24);
}

// Byte n (0 = least significant) of x.
inline unsigned SELECT_BYTE(uint32_t x, unsigned n) { return (x >> (8 * n)) & 0xFF; }

inline void wipe(void* p, size_t n) { SecureWipe(p, n); }

// ---- fixed tables --------------------------------------------------------------------

// The 4-bit permutations t0..t3 from which q0 and q1 are built.
const unsigned char qTables[2][4][16] = {
    {
        // q0
        {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
        {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
        {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
        {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA},
    },
    {
        // q1
        {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
        {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
        {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
        {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA},
    },
};

const unsigned char MDS[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

const unsigned char RS[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

const unsigned MDS_POLY = 0x169;  // x^8 + x^6 + x^5 + x^3 + 1
const unsigned RS_POLY = 0x14D;   // x^8 + x^6 + x^3 + x^2 + 1

// Built once by Twofish_initialise, read-only afterwards.
unsigned char q0[256], q1[256];
// mdsq[j][x]: column j of the MDS matrix times the last q-box of byte position j
// applied to x, so g() ends in one lookup per byte.
uint32_t mdsq[4][256];

std::atomic<bool> initialised(false);
std::once_flag initOnce;

// Known answers: key, plaintext (all zero in each case), ciphertext.
struct KnownAnswer {
    int keyLen;
    unsigned char key[32];
    unsigned char ct[16];
};
const KnownAnswer knownAnswers[3] = {
    {16,
     {0},
     {0x9F, 0x58, 0x9F, 0x5C, 0xF6, 0x12, 0x2C, 0x32, 0xB6, 0xBF, 0xEC, 0x2F, 0x2A, 0xE8, 0xC3,
      0x5A}},
    {24,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
      0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
     {0xCF, 0xD1, 0xD2, 0xE5, 0xA9, 0xBE, 0x9C, 0xDF, 0x50, 0x1F, 0x13, 0xB8, 0x92, 0xBD, 0x22,
      0x48}},
    {32,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA,
      0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
      0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
     {0x37, 0x52, 0x7B, 0xE0, 0x05, 0x23, 0x34, 0xB8, 0x9F, 0x0C, 0xFC, 0xCA, 0xE8, 0x7C, 0xFA,
      0x20}},
};

// Final block of the 49-step chained sequence for keys of 16, 24 and 32 bytes.
const unsigned char sequenceResults[3][16] = {
    {0x5D, 0x9D, 0x4E, 0xEF, 0xFA, 0x91, 0x51, 0x57, 0x55, 0x24, 0xF1, 0x15, 0x81, 0x5A, 0x12,
     0xE0},
    {0xE7, 0x54, 0x49, 0x21, 0x2B, 0xEE, 0xF9, 0xF4, 0xA3, 0x90, 0xBD, 0x86, 0x0A, 0x64, 0x09,
     0x41},
    {0x37, 0xFE, 0x26, 0xFF, 0x1C, 0xF6, 0x61, 0x75, 0xF5, 0xDD, 0xF4, 0xC3, 0x3B, 0x97, 0xA2,
     0x05},
};

// Product in GF(2^8) modulo poly.
unsigned gfMul(unsigned a, unsigned b, unsigned poly) {
    unsigned r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a <<= 1;
        if (a & 0x100) a ^= poly;
        b >>= 1;
    }
    return r;
}

unsigned char makeQ(const unsigned char t[4][16], unsigned x) {
    unsigned a = x >> 4, b = x & 15;
    unsigned a1 = a ^ b, b1 = (a ^ ((b >> 1) | (b << 3)) ^ (a << 3)) & 15;
    unsigned a2 = t[0][a1], b2 = t[1][b1];
    unsigned a3 = a2 ^ b2, b3 = (a2 ^ ((b2 >> 1) | (b2 << 3)) ^ (a2 << 3)) & 15;
    unsigned a4 = t[2][a3], b4 = t[3][b3];
    return (unsigned char)((b4 << 4) | a4);
}

void checkPlatform() {
    // volatile keeps these checks from being folded away at compile time.
    volatile unsigned char bytes[8] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    unsigned char b[8];
    for (int i = 0; i < 8; i++) b[i] = bytes[i];
    if (GET32(b) != 0x03020100u || GET32(b + 1) != 0x04030201u || GET32(b + 3) != 0x06050403u)
        Twofish_fatal("Twofish code: GET32 not implemented properly");

    volatile uint32_t word = 0x04030201u;
    unsigned char out[6] = {0, 0, 0, 0, 0, 0};
    PUT32(word, out + 1);
    if (out[0] != 0 || out[1] != 1 || out[2] != 2 || out[3] != 3 || out[4] != 4 || out[5] != 0)
        Twofish_fatal("Twofish code: PUT32 not implemented properly");

    volatile uint32_t pattern = 0x80000001u, one = 1;
    for (unsigned n = 1; n < 32; n++) {
        uint32_t p = pattern, l = ROL(p, n), r = ROR(p, n);
        if (ROL(uint32_t(one), n) != (uint32_t(1) << n) ||
            ROR(uint32_t(one), n) != (uint32_t(1) << (32 - n)) || ROR(l, n) != p ||
            ROL(r, n) != p || l != ROR(p, 32 - n))
            Twofish_fatal("Twofish ROL or ROR not properly defined.");
    }

    if (BSWAP(word) != 0x01020304u) Twofish_fatal("BSWAP not properly defined.");

    for (unsigned n = 0; n < 4; n++)
        if (SELECT_BYTE(word, n) != n + 1)
            Twofish_fatal("Twofish code: SELECT_BYTE not implemented properly");
}

void buildTables() {
    for (unsigned x = 0; x < 256; x++) {
        q0[x] = makeQ(qTables[0], x);
        q1[x] = makeQ(qTables[1], x);
    }
    // The last q-box of byte positions 0..3 is q1, q0, q1, q0.
    for (unsigned x = 0; x < 256; x++) {
        const unsigned char y[4] = {q1[x], q0[x], q1[x], q0[x]};
        for (int j = 0; j < 4; j++) {
            uint32_t w = 0;
            for (int i = 0; i < 4; i++) w |= uint32_t(gfMul(MDS[i][j], y[j], MDS_POLY)) << (8 * i);
            mdsq[j][x] = w;
        }
    }
}

// Byte position j of h() up to (not including) its last q-box; l[i] is key word i of
// the list, kw the number of key words.
inline unsigned hInner(unsigned j, unsigned b, const uint32_t* l, int kw) {
    switch (j) {
        case 0:
            if (kw == 4) b = q1[b] ^ SELECT_BYTE(l[3], 0);
            if (kw >= 3) b = q1[b] ^ SELECT_BYTE(l[2], 0);
            return q0[q0[b] ^ SELECT_BYTE(l[1], 0)] ^ SELECT_BYTE(l[0], 0);
        case 1:
            if (kw == 4) b = q0[b] ^ SELECT_BYTE(l[3], 1);
            if (kw >= 3) b = q1[b] ^ SELECT_BYTE(l[2], 1);
            return q0[q1[b] ^ SELECT_BYTE(l[1], 1)] ^ SELECT_BYTE(l[0], 1);
        case 2:
            if (kw == 4) b = q0[b] ^ SELECT_BYTE(l[3], 2);
            if (kw >= 3) b = q0[b] ^ SELECT_BYTE(l[2], 2);
            return q1[q0[b] ^ SELECT_BYTE(l[1], 2)] ^ SELECT_BYTE(l[0], 2);
        default:
            if (kw == 4) b = q1[b] ^ SELECT_BYTE(l[3], 3);
            if (kw >= 3) b = q0[b] ^ SELECT_BYTE(l[2], 3);
            return q1[q1[b] ^ SELECT_BYTE(l[1], 3)] ^ SELECT_BYTE(l[0], 3);
    }
}

// h(X, L) for X with all four bytes equal to x, as the subkey generation uses it.
uint32_t h(unsigned x, const uint32_t* l, int kw) {
    if (kw < 2 || kw > 4) Twofish_fatal("Twofish h(): Illegal argument");
    return mdsq[0][hInner(0, x, l, kw)] ^ mdsq[1][hInner(1, x, l, kw)] ^
           mdsq[2][hInner(2, x, l, kw)] ^ mdsq[3][hInner(3, x, l, kw)];
}

// The key-dependent S-boxes merged with the MDS matrix: g(X) becomes four lookups.
void fill_keyed_sboxes(const uint32_t* l, int kw, Twofish_key* xkey) {
    if (kw < 2 || kw > 4) Twofish_fatal("Twofish fill_keyed_sboxes(): Illegal argument");
    for (unsigned j = 0; j < 4; j++)
        for (unsigned b = 0; b < 256; b++) xkey->s[j][b] = mdsq[j][hInner(j, b, l, kw)];
}

// The S-box key word of key bytes m[0..7]: the RS code over GF(2^8).
uint32_t rsWord(const unsigned char* m) {
    uint32_t w = 0;
    for (int r = 0; r < 4; r++) {
        unsigned s = 0;
        for (int c = 0; c < 8; c++) s ^= gfMul(RS[r][c], m[c], RS_POLY);
        w |= uint32_t(s) << (8 * r);
    }
    return w;
}

void selfTest() {
    // 1. Known answers, each run twice so a key or table damaged by use shows up.
    for (const KnownAnswer& ka : knownAnswers) {
        Twofish_key key;
        const unsigned char zero[16] = {0};
        unsigned char buf[16];
        Twofish_prepare_key(ka.key, ka.keyLen, &key);
        for (int pass = 0; pass < 2; pass++) {
            Twofish_encrypt(&key, zero, buf);
            if (std::memcmp(buf, ka.ct, 16) != 0) Twofish_fatal("Twofish encryption failure");
            Twofish_decrypt(&key, ka.ct, buf);
            if (std::memcmp(buf, zero, 16) != 0) Twofish_fatal("Twofish decryption failure");
        }
    }

    // 2. Chained sequence: each block is keyed by the bytes that follow it.
    for (int size = 0; size < 3; size++) {
        const int keyLen = 16 + 8 * size;
        unsigned char buf[53 * 16];
        std::memset(buf, 0, sizeof buf);
        unsigned char* p = buf + 50 * 16;
        Twofish_key key;
        for (int step = 0; step < 49; step++) {
            unsigned char check[16];
            Twofish_prepare_key(p + 16, keyLen, &key);
            Twofish_encrypt(&key, p, p - 16);
            Twofish_decrypt(&key, p - 16, check);
            if (std::memcmp(check, p, 16) != 0)
                Twofish_fatal("Twofish decryption failure in sequence");
            p -= 16;
        }
        if (std::memcmp(p, sequenceResults[size], 16) != 0)
            Twofish_fatal("Twofish encryption failure in sequence");
    }

    // 3. A short key must expand exactly like its zero-padded form.
    unsigned char tk[32];
    {
        Twofish_key key;
        const unsigned char zero[16] = {0};
        Twofish_prepare_key(zero, 16, &key);
        Twofish_encrypt(&key, zero, tk);
        Twofish_encrypt(&key, tk, tk + 16);
    }
    Twofish_key a, b;
    for (int n = 31; n >= 0; n--) {
        tk[n] = 0;
        Twofish_prepare_key(tk, n, &a);
        Twofish_prepare_key(tk, n <= 16 ? 16 : n <= 24 ? 24 : 32, &b);
        if (std::memcmp(&a, &b, sizeof a) != 0)
            Twofish_fatal("Odd sized keys do not expand properly");
    }
    wipe(&a, sizeof a);
    wipe(&b, sizeof b);
}

void initialiseOnce() {
    checkPlatform();
    buildTables();
    initialised.store(true, std::memory_order_release);
    selfTest();
}

}  // namespace

void Twofish_fatal(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nTwofish fatal error: %s\nProcess terminated\n", message);
    std::fflush(stderr);
    // _exit: other threads may still be running; static destructors must not run under them.
    _exit(3);
}

void Twofish_initialise() { std::call_once(initOnce, initialiseOnce); }

void Twofish_prepare_key(const unsigned char* key, int length, Twofish_key* xkey) {
    if (!initialised.load(std::memory_order_acquire))
        Twofish_fatal("Twofish implementation was not initialised.");
    if (length < 0 || length > 32) Twofish_fatal("Twofish_prepare_key: illegal key length");

    unsigned char k[32];
    std::memset(k, 0, sizeof k);
    if (length > 0) std::memcpy(k, key, size_t(length));
    int kw = (length + 7) / 8;
    if (kw < 2) kw = 2;

    uint32_t even[4], odd[4], sbox[4];
    for (int i = 0; i < kw; i++) {
        even[i] = GET32(k + 8 * i);
        odd[i] = GET32(k + 8 * i + 4);
        sbox[kw - 1 - i] = rsWord(k + 8 * i);  // g() takes the S-box words last first
    }

    for (unsigned i = 0; i < 20; i++) {
        uint32_t A = h(2 * i, even, kw);
        uint32_t B = ROL(h(2 * i + 1, odd, kw), 8);
        xkey->K[2 * i] = A + B;
        xkey->K[2 * i + 1] = ROL(A + 2 * B, 9);
    }
    fill_keyed_sboxes(sbox, kw, xkey);

    wipe(k, sizeof k);
    wipe(even, sizeof even);
    wipe(odd, sizeof odd);
    wipe(sbox, sizeof sbox);
}

// g(x) and g(ROL(x, 8)) through the keyed tables.
#define G0(s, x) \
    (s[0][(x)&0xFF] ^ s[1][((x) >> 8) & 0xFF] ^ s[2][((x) >> 16) & 0xFF] ^ s[3][(x) >> 24])
#define G1(s, x) \
    (s[0][(x) >> 24] ^ s[1][(x)&0xFF] ^ s[2][((x) >> 8) & 0xFF] ^ s[3][((x) >> 16) & 0xFF])

// One round: a, b feed F; c, d take its output. The caller rotates the roles.
#define ENC_ROUND(a, b, c, d, r)                        \
    do {                                                \
        uint32_t t0 = G0(s, a), t1 = G1(s, b);          \
        c = ROR(c ^ (t0 + t1 + K[8 + 2 * (r)]), 1);     \
        d = ROL(d, 1) ^ (t0 + 2 * t1 + K[9 + 2 * (r)]); \
    } while (0)

#define DEC_ROUND(a, b, c, d, r)                        \
    do {                                                \
        uint32_t t0 = G0(s, a), t1 = G1(s, b);          \
        c = ROL(c, 1) ^ (t0 + t1 + K[8 + 2 * (r)]);     \
        d = ROR(d ^ (t0 + 2 * t1 + K[9 + 2 * (r)]), 1); \
    } while (0)

void Twofish_encrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out) {
    const uint32_t(*s)[256] = xkey->s;
    const uint32_t* K = xkey->K;
    uint32_t a = GET32(in) ^ K[0];
    uint32_t b = GET32(in + 4) ^ K[1];
    uint32_t c = GET32(in + 8) ^ K[2];
    uint32_t d = GET32(in + 12) ^ K[3];

    ENC_ROUND(a, b, c, d, 0);
    ENC_ROUND(c, d, a, b, 1);
    ENC_ROUND(a, b, c, d, 2);
    ENC_ROUND(c, d, a, b, 3);
    ENC_ROUND(a, b, c, d, 4);
    ENC_ROUND(c, d, a, b, 5);
    ENC_ROUND(a, b, c, d, 6);
    ENC_ROUND(c, d, a, b, 7);
    ENC_ROUND(a, b, c, d, 8);
    ENC_ROUND(c, d, a, b, 9);
    ENC_ROUND(a, b, c, d, 10);
    ENC_ROUND(c, d, a, b, 11);
    ENC_ROUND(a, b, c, d, 12);
    ENC_ROUND(c, d, a, b, 13);
    ENC_ROUND(a, b, c, d, 14);
    ENC_ROUND(c, d, a, b, 15);

    // Output whitening with the last swap undone.
    PUT32(c ^ K[4], out);
    PUT32(d ^ K[5], out + 4);
    PUT32(a ^ K[6], out + 8);
    PUT32(b ^ K[7], out + 12);
}

void Twofish_decrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out) {
    const uint32_t(*s)[256] = xkey->s;
    const uint32_t* K = xkey->K;
    uint32_t c = GET32(in) ^ K[4];
    uint32_t d = GET32(in + 4) ^ K[5];
    uint32_t a = GET32(in + 8) ^ K[6];
    uint32_t b = GET32(in + 12) ^ K[7];

    DEC_ROUND(c, d, a, b, 15);
    DEC_ROUND(a, b, c, d, 14);
    DEC_ROUND(c, d, a, b, 13);
    DEC_ROUND(a, b, c, d, 12);
    DEC_ROUND(c, d, a, b, 11);
    DEC_ROUND(a, b, c, d, 10);
    DEC_ROUND(c, d, a, b, 9);
    DEC_ROUND(a, b, c, d, 8);
    DEC_ROUND(c, d, a, b, 7);
    DEC_ROUND(a, b, c, d, 6);
    DEC_ROUND(c, d, a, b, 5);
    DEC_ROUND(a, b, c, d, 4);
    DEC_ROUND(c, d, a, b, 3);
    DEC_ROUND(a, b, c, d, 2);
    DEC_ROUND(c, d, a, b, 1);
    DEC_ROUND(a, b, c, d, 0);

    PUT32(a ^ K[0], out);
    PUT32(b ^ K[1], out + 4);
    PUT32(c ^ K[2], out + 8);
    PUT32(d ^ K[3], out + 12);
}

namespace {

// The first byte of the encryption of the block whose words are a, b, c, d. That byte is
// the low byte of c ^ K4 at the end; round 15 changes only a and b, and of round 14 only c
// is needed, so one and a half rounds of the sixteen are left out.
inline unsigned FirstCipherByte(const Twofish_key* xkey, uint32_t a, uint32_t b, uint32_t c,
                                uint32_t d) {
    const uint32_t(*s)[256] = xkey->s;
    const uint32_t* K = xkey->K;
    a ^= K[0];
    b ^= K[1];
    c ^= K[2];
    d ^= K[3];
    ENC_ROUND(a, b, c, d, 0);
    ENC_ROUND(c, d, a, b, 1);
    ENC_ROUND(a, b, c, d, 2);
    ENC_ROUND(c, d, a, b, 3);
    ENC_ROUND(a, b, c, d, 4);
    ENC_ROUND(c, d, a, b, 5);
    ENC_ROUND(a, b, c, d, 6);
    ENC_ROUND(c, d, a, b, 7);
    ENC_ROUND(a, b, c, d, 8);
    ENC_ROUND(c, d, a, b, 9);
    ENC_ROUND(a, b, c, d, 10);
    ENC_ROUND(c, d, a, b, 11);
    ENC_ROUND(a, b, c, d, 12);
    ENC_ROUND(c, d, a, b, 13);
    uint32_t t0 = G0(s, a), t1 = G1(s, b);
    c = ROR(c ^ (t0 + t1 + K[36]), 1);
    return (c ^ K[4]) & 0xFF;
}

// The register lives in four words (byte 0 of the register is the low byte of r0), so a
// step is four shifts instead of a store and a reload of bytes just written.
template <bool Decrypt>
void Cfb8(const Twofish_key* xkey, unsigned char reg[16], const unsigned char* in,
          unsigned char* out, size_t n) {
    uint32_t r0 = GET32(reg), r1 = GET32(reg + 4), r2 = GET32(reg + 8), r3 = GET32(reg + 12);
    for (size_t i = 0; i < n; i++) {
        const uint32_t x = in[i];
        const uint32_t y = x ^ FirstCipherByte(xkey, r0, r1, r2, r3);
        out[i] = (unsigned char)y;
        const uint32_t fed = Decrypt ? x : y;
        r0 = (r0 >> 8) | (r1 << 24);
        r1 = (r1 >> 8) | (r2 << 24);
        r2 = (r2 >> 8) | (r3 << 24);
        r3 = (r3 >> 8) | (fed << 24);
    }
    PUT32(r0, reg);
    PUT32(r1, reg + 4);
    PUT32(r2, reg + 8);
    PUT32(r3, reg + 12);
}

// Lanes first cipher bytes at once, of the blocks (a[l], b[l], c[l], d[l]): the rounds of
// independent blocks interleave, so the table look-ups of one overlap the others' instead
// of waiting on them.
template <int Lanes>
inline void FirstCipherBytes(const Twofish_key* xkey, uint32_t (&a)[Lanes], uint32_t (&b)[Lanes],
                             uint32_t (&c)[Lanes], uint32_t (&d)[Lanes], uint32_t (&out)[Lanes]) {
    const uint32_t(*s)[256] = xkey->s;
    const uint32_t* K = xkey->K;
    for (int l = 0; l < Lanes; l++) {
        a[l] ^= K[0];
        b[l] ^= K[1];
        c[l] ^= K[2];
        d[l] ^= K[3];
    }
#define LANES_ROUND(a, b, c, d, r) \
    for (int l = 0; l < Lanes; l++) ENC_ROUND(a[l], b[l], c[l], d[l], r)
    LANES_ROUND(a, b, c, d, 0);
    LANES_ROUND(c, d, a, b, 1);
    LANES_ROUND(a, b, c, d, 2);
    LANES_ROUND(c, d, a, b, 3);
    LANES_ROUND(a, b, c, d, 4);
    LANES_ROUND(c, d, a, b, 5);
    LANES_ROUND(a, b, c, d, 6);
    LANES_ROUND(c, d, a, b, 7);
    LANES_ROUND(a, b, c, d, 8);
    LANES_ROUND(c, d, a, b, 9);
    LANES_ROUND(a, b, c, d, 10);
    LANES_ROUND(c, d, a, b, 11);
    LANES_ROUND(a, b, c, d, 12);
    LANES_ROUND(c, d, a, b, 13);
#undef LANES_ROUND
    for (int l = 0; l < Lanes; l++) {
        uint32_t t0 = G0(s, a[l]), t1 = G1(s, b[l]);
        out[l] = (ROR(c[l] ^ (t0 + t1 + K[36]), 1) ^ K[4]) & 0xFF;
    }
}

// Decryption feeds the register with the input, so the registers of the next four bytes
// are known before any of them is decrypted: four blocks at a time, the rest by the plain loop.
void Cfb8Open(const Twofish_key* xkey, unsigned char reg[16], const unsigned char* in,
              unsigned char* out, size_t n) {
    uint32_t r0 = GET32(reg), r1 = GET32(reg + 4), r2 = GET32(reg + 8), r3 = GET32(reg + 12);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Read before any write: in and out may be the same buffer.
        const uint32_t x = GET32(in + i);
        // Lane k's register is this one moved on by the k input bytes before it.
        uint32_t a[4] = {r0, (r0 >> 8) | (r1 << 24), (r0 >> 16) | (r1 << 16),
                         (r0 >> 24) | (r1 << 8)};
        uint32_t b[4] = {r1, (r1 >> 8) | (r2 << 24), (r1 >> 16) | (r2 << 16),
                         (r1 >> 24) | (r2 << 8)};
        uint32_t c[4] = {r2, (r2 >> 8) | (r3 << 24), (r2 >> 16) | (r3 << 16),
                         (r2 >> 24) | (r3 << 8)};
        uint32_t d[4] = {r3, (r3 >> 8) | (x << 24), (r3 >> 16) | (x << 16), (r3 >> 24) | (x << 8)};
        uint32_t pad[4];
        FirstCipherBytes<4>(xkey, a, b, c, d, pad);
        PUT32(x ^ (pad[0] | pad[1] << 8 | pad[2] << 16 | pad[3] << 24), out + i);
        r0 = r1;
        r1 = r2;
        r2 = r3;
        r3 = x;
    }
    PUT32(r0, reg);
    PUT32(r1, reg + 4);
    PUT32(r2, reg + 8);
    PUT32(r3, reg + 12);
    Cfb8<true>(xkey, reg, in + i, out + i, n - i);
}

}  // namespace

void Twofish_cfb8_encrypt(const Twofish_key* xkey, unsigned char reg[16], const unsigned char* in,
                          unsigned char* out, size_t n) {
    Cfb8<false>(xkey, reg, in, out, n);
}

void Twofish_cfb8_decrypt(const Twofish_key* xkey, unsigned char reg[16], const unsigned char* in,
                          unsigned char* out, size_t n) {
    Cfb8Open(xkey, reg, in, out, n);
}

void Twofish_cfb8_decrypt_plain(const Twofish_key* xkey, unsigned char reg[16],
                                const unsigned char* in, unsigned char* out, size_t n) {
    Cfb8<true>(xkey, reg, in, out, n);
}
