// Twofish block encryption speed, ours against nettle's, on single 16-byte blocks.
//
// The envelope runs one block encryption per data byte in 8-bit cipher feedback, where
// each block depends on the previous one, so the chained figure is the one that counts.
// Also shown: a whole 8-bit CFB pass over a buffer, ours (Twofish_encrypt over a sliding
// window of the ciphertext) against nettle's cfb8_encrypt. Best of several runs.
#include <nettle/cfb.h>
#include <nettle/twofish.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/twofish.h"

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class F>
double bestOf(int runs, F f) {
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        double t0 = seconds();
        f();
        double t = seconds() - t0;
        if (t < best) best = t;
    }
    return best;
}

void nettleBlock(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    twofish_encrypt(static_cast<const twofish_ctx*>(ctx), length, dst, src);
}

unsigned sink = 0;

}  // namespace

int main() {
    Twofish_initialise();
    unsigned char key[20];
    for (int i = 0; i < 20; i++) key[i] = (unsigned char)(i * 37 + 5);
    unsigned char pkey[24] = {0};
    std::memcpy(pkey, key, 20);

    Twofish_key ours;
    Twofish_prepare_key(key, 20, &ours);
    twofish_ctx ref;
    twofish_set_key(&ref, 24, pkey);

    const int blocks = 2000000;
    const int runs = 7;
    unsigned char a[16] = {0}, b[16] = {0};

    // Chained: each output is the next input, as in cipher feedback.
    double tOurChain = bestOf(runs, [&] {
        for (int i = 0; i < blocks; i++) Twofish_encrypt(&ours, a, a);
        sink += a[0];
    });
    double tRefChain = bestOf(runs, [&] {
        for (int i = 0; i < blocks; i++) twofish_encrypt(&ref, 16, b, b);
        sink += b[0];
    });
    if (std::memcmp(a, b, 16) != 0) {
        std::puts("MISMATCH between our and nettle's chained outputs");
        return 1;
    }

    // Independent blocks: throughput when consecutive encryptions may overlap.
    std::vector<unsigned char> in(16 * 1024), out(16 * 1024);
    for (size_t i = 0; i < in.size(); i++) in[i] = (unsigned char)(i * 131);
    const int passes = blocks / 1024;
    double tOurIndep = bestOf(runs, [&] {
        for (int p = 0; p < passes; p++)
            for (int i = 0; i < 1024; i++) Twofish_encrypt(&ours, &in[16 * i], &out[16 * i]);
        sink += out[5];
    });
    double tRefIndep = bestOf(runs, [&] {
        for (int p = 0; p < passes; p++)
            for (int i = 0; i < 1024; i++) twofish_encrypt(&ref, 16, &out[16 * i], &in[16 * i]);
        sink += out[5];
    });

    // 8-bit CFB over a buffer: one block encryption per byte.
    const size_t n = 256 * 1024;
    std::vector<unsigned char> data(n), c1(n), c2(n);
    for (size_t i = 0; i < n; i++) data[i] = (unsigned char)(i * 7 + 3);
    unsigned char iv0[16];
    std::memset(iv0, 0xFF, 16);
    Twofish_encrypt(&ours, iv0, iv0);
    // The feedback register before byte i is bytes i..i+15 of IV followed by the
    // ciphertext, so encrypting straight from that window needs no register shifting.
    std::vector<unsigned char> stream(16 + n);
    double tOurCfb = bestOf(runs, [&] {
        std::memcpy(stream.data(), iv0, 16);
        unsigned char e[16];
        for (size_t i = 0; i < n; i++) {
            Twofish_encrypt(&ours, &stream[i], e);
            stream[16 + i] = data[i] ^ e[0];
        }
        std::memcpy(c1.data(), stream.data() + 16, n);
    });
    double tRefCfb = bestOf(runs, [&] {
        unsigned char iv[16];
        std::memcpy(iv, iv0, 16);
        cfb8_encrypt(&ref, nettleBlock, 16, iv, n, c2.data(), data.data());
    });
    if (c1 != c2) {
        std::puts("MISMATCH between our and nettle's 8-bit CFB output");
        return 1;
    }

    // Key preparation: done once per envelope operation.
    const int keys = 20000;
    double tOurKey = bestOf(runs, [&] {
        for (int i = 0; i < keys; i++) {
            key[0] = (unsigned char)i;
            Twofish_prepare_key(key, 20, &ours);
        }
        sink += ours.K[3];
    });
    double tRefKey = bestOf(runs, [&] {
        for (int i = 0; i < keys; i++) {
            pkey[0] = (unsigned char)i;
            twofish_set_key(&ref, 24, pkey);
        }
        sink += ref.keys[3];
    });

    std::printf("Twofish, 192-bit key (20-byte digest), best of %d runs\n", runs);
    std::printf("%-28s %10s %10s %8s\n", "", "ours ns", "nettle ns", "ratio");
    std::printf("%-28s %10.1f %10.1f %8.3f\n", "chained block encrypt", 1e9 * tOurChain / blocks,
                1e9 * tRefChain / blocks, tOurChain / tRefChain);
    std::printf("%-28s %10.1f %10.1f %8.3f\n", "independent block encrypt",
                1e9 * tOurIndep / (passes * 1024.0), 1e9 * tRefIndep / (passes * 1024.0),
                tOurIndep / tRefIndep);
    std::printf("%-28s %10.1f %10.1f %8.3f\n", "8-bit CFB, per byte", 1e9 * tOurCfb / n,
                1e9 * tRefCfb / n, tOurCfb / tRefCfb);
    std::printf("%-28s %10.1f %10.1f %8.3f\n", "key preparation", 1e9 * tOurKey / keys,
                1e9 * tRefKey / keys, tOurKey / tRefKey);
    std::printf("(checksum %u)\n", sink & 0xFF);
    return 0;
}
