# Builds with the compilers and C library of an old Debian userland (made by
# scripts/setup-debian.sh), so that the programs run on glibc 2.28 and later
# rather than needing the build machine's glibc. The compilers run from the
# userland's folder without entering it; it also serves as the sysroot.
set(VELMOX_OLD_ROOT "/opt/velmox/bullseye" CACHE PATH "The old userland used as compiler and sysroot")
if(NOT EXISTS "${VELMOX_OLD_ROOT}/usr/bin/g++-10")
  message(FATAL_ERROR "${VELMOX_OLD_ROOT} holds no old userland: run scripts/setup-debian.sh "
                      "(or configure with -DVELMOX_OLD_GLIBC=OFF for a build that needs the host's glibc)")
endif()
set(CMAKE_SYSROOT "${VELMOX_OLD_ROOT}")
set(CMAKE_C_COMPILER "${VELMOX_OLD_ROOT}/usr/bin/gcc-10")
set(CMAKE_CXX_COMPILER "${VELMOX_OLD_ROOT}/usr/bin/g++-10")
# The host's binutils: the userland's own need libraries the host lacks.
foreach(tool AR RANLIB NM OBJCOPY OBJDUMP STRIP READELF)
  string(TOLOWER ${tool} name)
  set(CMAKE_${tool} "/usr/bin/${name}" CACHE FILEPATH "")
endforeach()
set(CMAKE_C_COMPILER_AR "/usr/bin/ar" CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_AR "/usr/bin/ar" CACHE FILEPATH "")
set(CMAKE_C_COMPILER_RANLIB "/usr/bin/ranlib" CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_RANLIB "/usr/bin/ranlib" CACHE FILEPATH "")
set(VELMOX_FLOOR_HEADER "${CMAKE_CURRENT_LIST_DIR}/glibc-floor.h")
set(CMAKE_C_FLAGS_INIT "-include ${VELMOX_FLOOR_HEADER}")
set(CMAKE_CXX_FLAGS_INIT "-include ${VELMOX_FLOOR_HEADER}")
# Programs (tclsh, strace, ...) come from the host; libraries and headers
# from the old userland.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(VELMOX_FLOOR_BUILD ON)
