# Architecture flags, the multiarch library folder, and how to run what we build.

if(VELMOX_ARCH STREQUAL "i386")
  set(VELMOX_TRIPLET "i386-linux-gnu")
  add_compile_options(-m32)
  add_link_options(-m32)
elseif(VELMOX_ARCH STREQUAL "x86_64")
  set(VELMOX_TRIPLET "x86_64-linux-gnu")
else()
  message(FATAL_ERROR "VELMOX_ARCH must be x86_64 or i386, not '${VELMOX_ARCH}'")
endif()

add_compile_options(-Wall -Wextra -fno-strict-aliasing)

if(VELMOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizer runtimes are shared libraries that bring the shared C++
  # runtime along; a second, static copy of it in the executable makes the
  # forced unwinding of pthread_exit abort. So these links keep it shared.
  set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK ${CMAKE_CURRENT_LIST_DIR}/sanitize-link.sh)
endif()

# Coverage for libFuzzer in every library; fuzz/ links the fuzzer's main.
if(VELMOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMOX_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Kernels without 32-bit support cannot run i386 programs directly; qemu's user
# mode emulator runs them against the i386 libraries of the multiarch install.
set(VELMOX_RUN "" CACHE STRING "Command prefix that runs a built program (empty: run directly)")
if(VELMOX_ARCH STREQUAL "i386" AND VELMOX_RUN STREQUAL "")
  set(probe ${CMAKE_BINARY_DIR}/probe-i386)
  set(sysroot)
  if(CMAKE_SYSROOT)
    set(sysroot --sysroot=${CMAKE_SYSROOT})
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${sysroot} -m32 ${CMAKE_SOURCE_DIR}/cmake/probe.c -o ${probe}
    RESULT_VARIABLE velmox_probe_cc OUTPUT_QUIET ERROR_QUIET)
  if(NOT velmox_probe_cc EQUAL 0)
    message(FATAL_ERROR "cannot compile for i386: is g++-multilib installed?")
  endif()
  execute_process(COMMAND ${probe} RESULT_VARIABLE velmox_native_run OUTPUT_QUIET ERROR_QUIET)
  if(NOT velmox_native_run EQUAL 0)
    find_program(VELMOX_QEMU_I386 qemu-i386 REQUIRED)
    set(VELMOX_RUN "${VELMOX_QEMU_I386};-L;/" CACHE STRING "" FORCE)
    message(STATUS "i386 programs run under ${VELMOX_QEMU_I386}")
  endif()
endif()
