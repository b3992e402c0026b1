# The C and C++ toolchain of Zig (the Python package ziglang, run as "python3 -m ziglang") for
# a cross build, included by the toolchain files of the targets (cmake/netbsd.cmake,
# cmake/linux-musl.cmake) once they have set CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR and
# ZIB_ZIG_TARGET (zig's name of the target, "s390x-linux-musl").
#
# The environment variable ZIB_PYTHON names the Python that has ziglang (default python3).

# The feature checks configure projects of their own, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIB_ZIG_TARGET)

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
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ranlib CACHE FILEPATH "Ranlib")
set(CMAKE_C_COMPILER_TARGET ${ZIB_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZIB_ZIG_TARGET})

# zig's driver adds debug information unless told not to, where gcc and clang add it only on
# request; the release types get none, as elsewhere. Not in the flags of every type: zig reads
# "-g0 -g" (what a Debug or RelWithDebInfo build would then pass) as no debug information.
# The release programs are linked stripped: what zig builds of its own for the target (start
# files, libc++) keeps its debug information, which names the folders of the build machine.
# The names of the source tree in assertion texts are made relative for the same reason.
get_filename_component(zib_zig_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE_INIT "-g0 -ffile-prefix-map=${zib_zig_source}/=")
  set(CMAKE_${lang}_FLAGS_MINSIZEREL_INIT "-g0 -ffile-prefix-map=${zib_zig_source}/=")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_RELEASE_INIT "-s")
  set(CMAKE_${kind}_LINKER_FLAGS_MINSIZEREL_INIT "-s")
endforeach()

# Nothing of the build machine: headers and libraries come from the toolchain alone; the
# programs the build runs (pkg-config, the shell) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /nonexistent)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
