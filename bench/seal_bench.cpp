// Sealing and opening speed of the envelope (EncodeData + DecodeData) against the same
// 8-bit cipher feedback built on nettle's Twofish, one block encryption per byte.
// Both sides derive the key from the key text on every call (SHA-1, key schedule,
// initial vector), as the envelope does.
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/twofish.h"
#include "protocol/zib_const.h"

namespace {

using Clock = std::chrono::steady_clock;

void NettleCfb8(const uint8_t* in, uint8_t* out, size_t n, const char* keyText, bool encrypt) {
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, strlen(keyText), reinterpret_cast<const uint8_t*>(keyText));
    sha1_digest(&sha, sizeof digest, digest);
    uint8_t key[24] = {0};
    memcpy(key, digest, 20);
    twofish_ctx ctx;
    twofish_set_key(&ctx, sizeof key, key);
    uint8_t reg[16];
    memset(reg, 0xFF, 16);
    twofish_encrypt(&ctx, 16, reg, reg);
    for (size_t i = 0; i < n; ++i) {
        uint8_t pad[16];
        twofish_encrypt(&ctx, 16, pad, reg);
        const uint8_t o = in[i] ^ pad[0];
        memmove(reg, reg + 1, 15);
        reg[15] = encrypt ? o : in[i];
        out[i] = o;
    }
}

// Best of five runs, in nanoseconds per seal+open of one text.
template <class F>
double BestNs(int iterations, F f) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        auto t0 = Clock::now();
        for (int i = 0; i < iterations; ++i) f();
        double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iterations;
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main() {
    Twofish_initialise();
    const char* keyText = "0123456789abcdef0123456789abcdef";
    const String key(keyText);
    struct Size {
        int bytes;
        int iterations;
    } sizes[] = {{100, 20000}, {4096, 1000}, {1 << 20, 4}};

    printf("%-10s %16s %16s %8s %10s\n", "size", "ours (us)", "nettle (us)", "ratio", "MB/s ours");
    int failures = 0;
    for (const Size& s : sizes) {
        std::vector<char> plain(static_cast<size_t>(s.bytes));
        for (int i = 0; i < s.bytes; ++i)
            plain[static_cast<size_t>(i)] = static_cast<char>(i * 131 + 7);
        String text;
        text.CopyData(plain.data(), s.bytes);

        // Both must produce the same ciphertext, or the comparison means nothing.
        std::vector<uint8_t> sealed(plain.size()), opened(plain.size());
        NettleCfb8(reinterpret_cast<const uint8_t*>(plain.data()), sealed.data(), plain.size(),
                   keyText, true);
        String ours = EncodeData(text, key, 0);
        if (ours.Length() != s.bytes || memcmp(ours.Data(), sealed.data(), plain.size()) != 0 ||
            !(DecodeData(ours, key) == text)) {
            printf("%-10d ciphertext mismatch\n", s.bytes);
            ++failures;
            continue;
        }

        volatile int sink = 0;
        double oursNs = BestNs(s.iterations, [&] {
            String c = EncodeData(text, key, 0);
            String p = DecodeData(c, key);
            sink = sink + p.Length();
        });
        double nettleNs = BestNs(s.iterations, [&] {
            NettleCfb8(reinterpret_cast<const uint8_t*>(plain.data()), sealed.data(), plain.size(),
                       keyText, true);
            NettleCfb8(sealed.data(), opened.data(), plain.size(), keyText, false);
            sink = sink + opened[0];
        });
        printf("%-10d %16.2f %16.2f %7.2fx %10.2f\n", s.bytes, oursNs / 1000, nettleNs / 1000,
               oursNs / nettleNs, 2.0 * s.bytes / (oursNs / 1e9) / 1e6);
    }
    return failures ? 1 : 0;
}
