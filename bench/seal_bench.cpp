// Sealing and opening speed of the envelope (EncodeData + DecodeData) against the same
// 8-bit cipher feedback built on nettle's Twofish, one block encryption per byte.
// Both sides derive the key from the key text on every call (SHA-1, key schedule,
// initial vector), as the envelope does. Then the feedback mode alone, per byte of a 681-byte
// text (a GetInfo reply) and of 64 KiB: sealing, opening several blocks at a time, opening
// one block after another, and nettle's cfb8_encrypt and cfb8_decrypt over its Twofish.
#include <nettle/cfb.h>
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "protocol/ciplib.h"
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

void NettleBlock(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    twofish_encrypt(static_cast<const twofish_ctx*>(ctx), length, dst, src);
}

// The processor's time-stamp counter where there is one (it counts at the nominal clock,
// whatever the speed the core runs at), else 0 and only nanoseconds are shown.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
}

struct PerByte {
    double ns = 1e300;
    double ticks = 1e300;
};

// Each variant's best batch of iterations runs over a text of n bytes, per byte; the
// variants take turns batch by batch, so that a busy host slows them all alike.
template <size_t Count, class F>
void BestPerByte(size_t n, int iterations, F (&variants)[Count], PerByte (&best)[Count]) {
    for (int turn = 0; turn < 25; ++turn) {
        for (size_t v = 0; v < Count; ++v) {
            const uint64_t k0 = Ticks();
            auto t0 = Clock::now();
            for (int i = 0; i < iterations; ++i) variants[v]();
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            const double ticks = double(Ticks() - k0);
            const double per = double(n) * iterations;
            if (ns / per < best[v].ns) best[v] = {ns / per, ticks / per};
        }
    }
}

int FeedbackModeAlone() {
    const char* keyText = "0123456789abcdef0123456789abcdef";
    unsigned char digest[20];
    THash_SHA sha;
    memcpy(digest, sha.GetHash(keyText, long(strlen(keyText))), 20);
    unsigned char key[24] = {0};
    memcpy(key, digest, 20);
    Twofish_key ours;
    Twofish_prepare_key(key, 24, &ours);
    twofish_ctx theirs;
    twofish_set_key(&theirs, sizeof key, key);
    unsigned char iv[16];
    memset(iv, 0xFF, 16);
    Twofish_encrypt(&ours, iv, iv);

    printf("\n%-8s %-26s %10s %12s %10s\n", "bytes", "feedback mode alone", "ns/byte",
           "cycles/byte", "/ nettle");
    int failures = 0;
    // The first pass is not shown: the first seconds of a run came out up to a quarter slower
    // for every variant alike, the host's clock still rising.
    bool shown = false;
    for (size_t n : {size_t(65536), size_t(681), size_t(65536)}) {
        const int iterations = n < 1000 ? 200 : 3;
        std::vector<uint8_t> plain(n), sealed(n), opened(n), check(n);
        for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 131 + 7);
        unsigned char reg[16];
        memcpy(reg, iv, 16);
        Twofish_cfb8_encrypt(&ours, reg, plain.data(), sealed.data(), n);
        uint8_t nreg[16];
        memcpy(nreg, iv, 16);
        cfb8_encrypt(&theirs, NettleBlock, 16, nreg, n, check.data(), plain.data());
        if (check != sealed) {
            printf("%-8zu sealing differs from nettle's\n", n);
            ++failures;
            continue;
        }
        memcpy(reg, iv, 16);
        Twofish_cfb8_decrypt(&ours, reg, sealed.data(), opened.data(), n);
        memcpy(reg, iv, 16);
        Twofish_cfb8_decrypt_plain(&ours, reg, sealed.data(), check.data(), n);
        if (opened != plain || check != plain) {
            printf("%-8zu opening does not give the text back\n", n);
            ++failures;
            continue;
        }

        volatile unsigned sink = 0;
        auto timed = [&](std::function<void(unsigned char*)> f) {
            return std::function<void()>([&, f] {
                unsigned char r[16];
                memcpy(r, iv, 16);
                f(r);
                sink = sink + opened[n / 2];
            });
        };
        std::function<void()> variants[] = {
            timed([&](unsigned char* r) {
                Twofish_cfb8_encrypt(&ours, r, plain.data(), opened.data(), n);
            }),
            timed([&](unsigned char* r) {
                cfb8_encrypt(&theirs, NettleBlock, 16, r, n, opened.data(), plain.data());
            }),
            timed([&](unsigned char* r) {
                Twofish_cfb8_decrypt(&ours, r, sealed.data(), opened.data(), n);
            }),
            timed([&](unsigned char* r) {
                Twofish_cfb8_decrypt_plain(&ours, r, sealed.data(), opened.data(), n);
            }),
            timed([&](unsigned char* r) {
                cfb8_decrypt(&theirs, NettleBlock, 16, r, n, opened.data(), sealed.data());
            }),
        };
        PerByte best[5];
        BestPerByte(n, iterations, variants, best);
        struct Row {
            const char* name;
            const PerByte& v;
            const PerByte& ref;
        } rows[] = {{"seal", best[0], best[1]},
                    {"nettle cfb8_encrypt", best[1], best[1]},
                    {"open, four blocks at once", best[2], best[4]},
                    {"open, one block at a time", best[3], best[4]},
                    {"nettle cfb8_decrypt", best[4], best[4]}};
        if (!shown) {
            shown = true;
            continue;
        }
        for (const Row& r : rows) {
            printf("%-8zu %-26s %10.2f %12.1f %9.2fx\n", n, r.name, r.v.ns, r.v.ticks,
                   r.v.ns / r.ref.ns);
        }
    }
    return failures;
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
    failures += FeedbackModeAlone();
    return failures ? 1 : 0;
}
