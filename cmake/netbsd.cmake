# Cross build for NetBSD 10 with the C and C++ toolchain of Zig (cmake/zig.cmake): NetBSD's
# own headers, stub libraries made from NetBSD's libc symbol lists, and libc++ built for the
# target. Every feature check of cmake/platform.cmake is then answered by those headers and
# that libc.
#
#   cmake -S . -B build-netbsd-x86_64 --toolchain cmake/netbsd.cmake -DZIB_NETBSD_ARCH=x86_64
#
# ZIB_NETBSD_ARCH is x86_64 (amd64), x86 (i386), aarch64 (evbarm, 64-bit) or sparc64
# (big-endian, strict alignment). The environment variable ZIB_PYTHON names the Python that
# has ziglang (default python3). The presets netbsd-<arch> set all of this.
set(CMAKE_SYSTEM_NAME NetBSD)
# Zig carries the libc lists of NetBSD 10.1 only; it refuses 9.x and 10.0 as libc versions.
set(CMAKE_SYSTEM_VERSION 10.1)

if(NOT ZIB_NETBSD_ARCH)
  set(ZIB_NETBSD_ARCH x86_64)
endif()
if(ZIB_NETBSD_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
elseif(ZIB_NETBSD_ARCH STREQUAL "x86")
  set(CMAKE_SYSTEM_PROCESSOR i386)
elseif(ZIB_NETBSD_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
elseif(ZIB_NETBSD_ARCH STREQUAL "sparc64")
  set(CMAKE_SYSTEM_PROCESSOR sparc64)
else()
  message(FATAL_ERROR "ZIB_NETBSD_ARCH must be x86_64, x86, aarch64 or sparc64, not ${ZIB_NETBSD_ARCH}")
endif()
# zig 0.17 cannot link for sparc64 (its linker refuses the relocations of NetBSD's start files
# there), so the checks compile without linking: those that ask for a symbol are answered by
# the headers alone.
if(ZIB_NETBSD_ARCH STREQUAL "sparc64")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()
# The feature checks configure projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIB_NETBSD_ARCH)
set(ZIB_ZIG_TARGET ${ZIB_NETBSD_ARCH}-netbsd.${CMAKE_SYSTEM_VERSION})
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
