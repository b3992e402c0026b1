// What the processor offers, and the code that needs it. Asked with the cpuid instruction
// itself: the compilers' __builtin_cpu_supports reads a processor model that only libgcc or
// compiler-rt provide (__cpu_model), and not every toolchain links one (zig's does not).
#include "util/platform.h"

#include <unistd.h>

#include "config.h"
#if HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif
#if HAVE_CPUID_H
#include <cpuid.h>
#endif
#if HAVE_CLMUL_INTRINSICS
#include <immintrin.h>
#endif

int PlatformUsableCpus() {
#if HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
#ifdef _SC_NPROCESSORS_ONLN
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) return online > 4096 ? 4096 : static_cast<int>(online);
#endif
    return 1;
}

int PlatformCpuHasCarrylessMultiply() {
#if HAVE_CPUID_H
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    return (c & bit_PCLMUL) != 0 && (d & bit_SSE2) != 0 ? 1 : 0;
#else
    return 0;
#endif
}

#if HAVE_CPUID_H && HAVE_CLMUL_INTRINSICS
namespace {

// Carry-less multiplication folding: the running 128-bit remainder of 64-byte lanes is
// moved forward by multiplying with x^k mod P (constants in the bit-reflected form the
// register uses, for 64 and 16 bytes ahead). What is left is a 16-byte block with the same
// remainder as everything consumed.
__attribute__((target("pclmul,sse2"))) inline __m128i Load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) size_t FoldCrc32(uint32_t crc, const unsigned char* p,
                                                        size_t n, unsigned char rest[16]) {
    const unsigned char* const start = p;
    const __m128i k64 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k16 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = _mm_xor_si128(Fold(x0, k64), Load(p));
        x1 = _mm_xor_si128(Fold(x1, k64), Load(p + 16));
        x2 = _mm_xor_si128(Fold(x2, k64), Load(p + 32));
        x3 = _mm_xor_si128(Fold(x3, k64), Load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = _mm_xor_si128(Fold(x0, k16), x1);
    x = _mm_xor_si128(Fold(x, k16), x2);
    x = _mm_xor_si128(Fold(x, k16), x3);
    while (n >= 16) {
        x = _mm_xor_si128(Fold(x, k16), Load(p));
        p += 16;
        n -= 16;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    return static_cast<size_t>(p - start);
}

}  // namespace
#endif

int PlatformCrc32Fold(uint32_t crc, const unsigned char* p, size_t n, unsigned char rest[16],
                      size_t* used) {
#if HAVE_CPUID_H && HAVE_CLMUL_INTRINSICS
    static const bool has = PlatformCpuHasCarrylessMultiply() == 1;  // asked once
    if (!has || n < 64) return 0;
    *used = FoldCrc32(crc, p, n, rest);
    return 1;
#else
    (void)crc, (void)p, (void)n, (void)rest, (void)used;
    return 0;
#endif
}
