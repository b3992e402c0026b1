// What the processor offers. Asked with the cpuid instruction itself: the compilers'
// __builtin_cpu_supports reads a processor model that only libgcc or compiler-rt provide
// (__cpu_model), and not every toolchain links one (zig's does not).
#include "util/platform.h"

#include "config.h"
#if HAVE_CPUID_H
#include <cpuid.h>
#endif

int PlatformCpuHasCarrylessMultiply() {
#if HAVE_CPUID_H
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    return (c & bit_PCLMUL) != 0 && (d & bit_SSE2) != 0 ? 1 : 0;
#else
    return 0;
#endif
}
