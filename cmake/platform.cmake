# System feature checks for the platform layer (src/util/platform*). The results go into a
# generated config.h that only the layer's own files include; everything else calls the
# layer and never tests for a system itself.
#
# ZIB_PORTABLE_FALLBACKS builds the layer as on a system with none of the extensions, so
# that the plain POSIX paths are compiled and tested here too.
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)

option(ZIB_PORTABLE_FALLBACKS "Use only the plain POSIX paths of the platform layer" OFF)

# Checked in C++ (the language of the layer): g++ shows GNU extensions by default, gcc not.
check_cxx_symbol_exists(accept4 "sys/types.h;sys/socket.h" ZIB_CHECK_ACCEPT4)
check_cxx_symbol_exists(paccept "sys/types.h;sys/socket.h" ZIB_CHECK_PACCEPT)
check_cxx_symbol_exists(SOCK_CLOEXEC "sys/types.h;sys/socket.h" ZIB_CHECK_SOCK_CLOEXEC)
check_cxx_symbol_exists(MSG_NOSIGNAL "sys/types.h;sys/socket.h" ZIB_CHECK_MSG_NOSIGNAL)
check_cxx_symbol_exists(MSG_MORE "sys/types.h;sys/socket.h" ZIB_CHECK_MSG_MORE)
check_cxx_symbol_exists(SO_NOSIGPIPE "sys/types.h;sys/socket.h" ZIB_CHECK_SO_NOSIGPIPE)
check_cxx_symbol_exists(TCP_QUICKACK "sys/types.h;netinet/in.h;netinet/tcp.h" ZIB_CHECK_TCP_QUICKACK)
check_cxx_symbol_exists(pipe2 "fcntl.h;unistd.h" ZIB_CHECK_PIPE2)
# Not POSIX, though every system the agent runs on has it.
check_cxx_symbol_exists(setgroups "sys/types.h;unistd.h;grp.h" ZIB_CHECK_SETGROUPS)
# The compiler's header for the x86 cpuid instruction (gcc and clang have it). A question to
# the processor, not a system extension: the portable build asks it too.
check_cxx_source_compiles("
#include <cpuid.h>
int main() { unsigned a, b, c, d; return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (d & bit_SSE2); }"
  ZIB_CHECK_CPUID_H)

# The carry-less multiplication intrinsics, compiled for that instruction set alone (the
# file checksum folds with them where the processor has it).
check_cxx_source_compiles("
#include <immintrin.h>
__attribute__((target(\"pclmul,sse2\"))) int f(long long a) {
  __m128i x = _mm_clmulepi64_si128(_mm_set_epi64x(a, a), _mm_set_epi64x(a, a), 0x11);
  return _mm_cvtsi128_si32(x);
}
int main() { return 0; }"
  ZIB_CHECK_CLMUL_INTRINSICS)

# POSIX.1-2008's open() flags, taken as given by the whole agent: a descriptor must never leak
# into a child, and a name is never followed through a link where the code says so.
check_cxx_symbol_exists(O_CLOEXEC "fcntl.h" ZIB_CHECK_O_CLOEXEC)
check_cxx_symbol_exists(O_NOFOLLOW "fcntl.h" ZIB_CHECK_O_NOFOLLOW)
if(NOT ZIB_CHECK_O_CLOEXEC OR NOT ZIB_CHECK_O_NOFOLLOW)
  message(FATAL_ERROR "open() has no O_CLOEXEC or O_NOFOLLOW here: the agent needs both (POSIX.1-2008)")
endif()

# Thread names: Linux takes (thread, name), NetBSD (thread, format, argument), macOS only
# (name) for the calling thread, FreeBSD and OpenBSD have pthread_set_name_np.
set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
check_cxx_source_compiles("
#include <pthread.h>
int main() { return pthread_setname_np(pthread_self(), \"x\"); }"
  ZIB_CHECK_SETNAME_2)
check_cxx_source_compiles("
#include <pthread.h>
int main() { return pthread_setname_np(pthread_self(), \"%s\", (void*)\"x\"); }"
  ZIB_CHECK_SETNAME_3)
check_cxx_source_compiles("
#include <pthread.h>
int main() { return pthread_setname_np(\"x\"); }"
  ZIB_CHECK_SETNAME_1)
check_cxx_source_compiles("
#include <pthread.h>
#include <pthread_np.h>
int main() { pthread_set_name_np(pthread_self(), \"x\"); return 0; }"
  ZIB_CHECK_SET_NAME_NP)
unset(CMAKE_REQUIRED_LIBRARIES)
# The C library's allocator: giving free memory back to the system, and fewer arenas.
check_cxx_source_compiles("
#include <malloc.h>
int main() { return malloc_trim(0); }"
  ZIB_CHECK_MALLOC_TRIM)
check_cxx_source_compiles("
#include <malloc.h>
int main() { return mallopt(M_ARENA_MAX, 2); }"
  ZIB_CHECK_M_ARENA_MAX)
# The processors this process may run on (Linux's affinity mask; elsewhere all online ones).
check_cxx_source_compiles("
#include <sched.h>
int main() { cpu_set_t s; CPU_ZERO(&s); return sched_getaffinity(0, sizeof s, &s) + CPU_COUNT(&s); }"
  ZIB_CHECK_SCHED_GETAFFINITY)

# Starting a command without a copy of the agent (posix_spawn) needs a session of its own for
# the child, its working directory and every other descriptor closed: POSIX has only the
# first of these three as a file action (addchdir, POSIX.1-2024); glibc has SETSID since 2.26,
# addchdir_np since 2.29 and addclosefrom_np since 2.34. Without all three, children are forked.
check_cxx_symbol_exists(POSIX_SPAWN_SETSID "spawn.h" ZIB_CHECK_POSIX_SPAWN_SETSID)
check_cxx_symbol_exists(posix_spawn_file_actions_addchdir "spawn.h" ZIB_CHECK_SPAWN_ADDCHDIR)
check_cxx_symbol_exists(posix_spawn_file_actions_addchdir_np "spawn.h" ZIB_CHECK_SPAWN_ADDCHDIR_NP)
check_cxx_symbol_exists(posix_spawn_file_actions_addclosefrom_np "spawn.h"
  ZIB_CHECK_SPAWN_ADDCLOSEFROM_NP)

foreach(f ACCEPT4 PACCEPT SOCK_CLOEXEC MSG_NOSIGNAL MSG_MORE SO_NOSIGPIPE TCP_QUICKACK PIPE2
          SETGROUPS SETNAME_2 SETNAME_3 SETNAME_1 SET_NAME_NP MALLOC_TRIM M_ARENA_MAX
          SCHED_GETAFFINITY
          POSIX_SPAWN_SETSID SPAWN_ADDCHDIR SPAWN_ADDCHDIR_NP SPAWN_ADDCLOSEFROM_NP)
  if(ZIB_CHECK_${f} AND NOT ZIB_PORTABLE_FALLBACKS)
    set(HAVE_${f} 1)
  else()
    set(HAVE_${f} 0)
  endif()
endforeach()

# Questions to the processor, not system extensions: the portable build asks them too.
foreach(f CPUID_H CLMUL_INTRINSICS)
  if(ZIB_CHECK_${f})
    set(HAVE_${f} 1)
  else()
    set(HAVE_${f} 0)
  endif()
endforeach()

set(ZIB_CONFIG_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/config.h.in ${ZIB_CONFIG_DIR}/config.h @ONLY)
