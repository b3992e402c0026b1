# Cross build for Linux on another processor with zig's toolchain (cmake/zig.cmake): musl as
# the C library, linked in statically, and libc++ built for the target. The programs run on
# this machine through the user-mode emulator of that processor (Debian's qemu-user-static),
# which CMake's CMAKE_CROSSCOMPILING_EMULATOR names: ctest starts the test programs through
# it, and the tests start the agent and the client through it (tests/CMakeLists.txt).
#
#   cmake -S . -B build-s390x --toolchain cmake/linux-musl.cmake -DZIB_MUSL_ARCH=s390x
#
# ZIB_MUSL_ARCH is s390x (big-endian, 64-bit). The preset s390x sets all of this.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT ZIB_MUSL_ARCH)
  set(ZIB_MUSL_ARCH s390x)
endif()
if(ZIB_MUSL_ARCH STREQUAL "s390x")
  set(CMAKE_SYSTEM_PROCESSOR s390x)
else()
  message(FATAL_ERROR "ZIB_MUSL_ARCH must be s390x, not ${ZIB_MUSL_ARCH}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIB_MUSL_ARCH)
set(ZIB_ZIG_TARGET ${ZIB_MUSL_ARCH}-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZIB_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
  if(NOT ZIB_QEMU)
    message(FATAL_ERROR "no qemu-${CMAKE_SYSTEM_PROCESSOR}-static to run the programs (apt install qemu-user-static)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIB_QEMU})
endif()
