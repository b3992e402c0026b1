# Cross build for NetBSD 10 with the C and C++ toolchain of Zig (the Python package ziglang,
# run as "python3 -m ziglang"): NetBSD's own headers, stub libraries made from NetBSD's
# libc symbol lists, and libc++ built for the target. Every feature check of
# cmake/platform.cmake is then answered by those headers and that libc.
#
#   cmake -S . -B build-netbsd-x86_64 --toolchain cmake/netbsd.cmake -DZIB_NETBSD_ARCH=x86_64
#
# ZIB_NETBSD_ARCH is x86_64 (amd64) or x86 (i386). The environment variable ZIB_PYTHON names
# the Python that has ziglang (default python3). The presets netbsd-x86_64 and netbsd-x86 set all of this.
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
else()
  message(FATAL_ERROR "ZIB_NETBSD_ARCH must be x86_64 or x86, not ${ZIB_NETBSD_ARCH}")
endif()
# The feature checks configure projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIB_NETBSD_ARCH)

# The compilers are zig itself ("zig cc", "zig c++"), found once through the Python package
# and handed on to the feature checks' projects: going through "python3 -m ziglang" costs a
# Python start for every compile. The archiver and ranlib must be one program each; these
# scripts run "python3 -m ziglang <tool>".
if(NOT ZIB_ZIG_EXE)
  if(DEFINED ENV{ZIB_PYTHON})
    set(zib_python $ENV{ZIB_PYTHON})
  else()
    set(zib_python python3)
  endif()
  execute_process(COMMAND ${zib_python} -m ziglang env OUTPUT_VARIABLE zib_zig_env
                  RESULT_VARIABLE zib_zig_rc ERROR_VARIABLE zib_zig_err)
  if(NOT zib_zig_rc EQUAL 0 OR NOT zib_zig_env MATCHES "\\.zig_exe = \"([^\"]+)\"")
    message(FATAL_ERROR "${zib_python} -m ziglang env: ${zib_zig_rc} ${zib_zig_err}(pip install ziglang)")
  endif()
  set(ZIB_ZIG_EXE ${CMAKE_MATCH_1} CACHE FILEPATH "zig of the Python package ziglang")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIB_ZIG_EXE)
set(CMAKE_C_COMPILER ${ZIB_ZIG_EXE} cc)
set(CMAKE_CXX_COMPILER ${ZIB_ZIG_EXE} c++)
set(zib_zig ${CMAKE_CURRENT_LIST_DIR}/netbsd)
set(CMAKE_AR ${zib_zig}/zig-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${zib_zig}/zig-ranlib CACHE FILEPATH "Ranlib")
set(CMAKE_C_COMPILER_TARGET ${ZIB_NETBSD_ARCH}-netbsd.${CMAKE_SYSTEM_VERSION})
set(CMAKE_CXX_COMPILER_TARGET ${ZIB_NETBSD_ARCH}-netbsd.${CMAKE_SYSTEM_VERSION})

# zig's driver adds debug information unless told not to, where gcc and clang add it only on
# request; the release types get none, as elsewhere. Not in the flags of every type: zig reads
# "-g0 -g" (what a Debug or RelWithDebInfo build would then pass) as no debug information.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE_INIT "-g0")
  set(CMAKE_${lang}_FLAGS_MINSIZEREL_INIT "-g0")
endforeach()

# Nothing of the build machine: headers and libraries come from the toolchain alone; the
# programs the build runs (pkg-config, the shell) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /nonexistent)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
