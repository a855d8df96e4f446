# cmake --install: a relocatable layout that velmox-build finds beside
# itself (builder/layout.h), whatever the prefix:
#   bin/velmox-build
#   lib/velmox/ARCH/velmox                 the runtimes: this build's, and
#                                          the other architecture's when built
#   lib/velmox/ARCH/libtk8.6.so            the Tk module of each (--tk)
#   share/velmox/tcl8.6, share/velmox/vfs  their library scripts, and Tk's
#   share/velmox/tk8.6
#   share/man/man1, share/bash-completion, share/doc/velmox (README, sample)
# and the Debian package and release tarball made from it by CPack.

if(VELMOX_ARCH STREQUAL "x86_64")
  set(velmox_other_arch i386)
else()
  set(velmox_other_arch x86_64)
endif()
# The other architecture's runtime, for installers of both from one install:
# by default that of the build tree beside this one (scripts/build.sh).
set(VELMOX_COMPANION_RUNTIME "${CMAKE_BINARY_DIR}/../${velmox_other_arch}/velmox" CACHE FILEPATH
  "The ${velmox_other_arch} runtime to install beside this build's (skipped when missing)")

install(TARGETS velmox-build RUNTIME DESTINATION bin)
install(PROGRAMS $<TARGET_FILE:velmox> DESTINATION lib/velmox/${VELMOX_ARCH})
install(PROGRAMS ${VELMOX_COMPANION_RUNTIME} DESTINATION lib/velmox/${velmox_other_arch} OPTIONAL)
install(TARGETS velmox_tk LIBRARY DESTINATION lib/velmox/${VELMOX_ARCH})
get_filename_component(velmox_companion_dir ${VELMOX_COMPANION_RUNTIME} DIRECTORY)
install(FILES ${velmox_companion_dir}/libtk8.6.so DESTINATION lib/velmox/${velmox_other_arch} OPTIONAL)
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/velmox/tcl8.6 ${CMAKE_BINARY_DIR}/share/velmox/vfs
  ${CMAKE_BINARY_DIR}/share/velmox/tk8.6 DESTINATION share/velmox)
install(FILES docs/velmox-build.1 docs/velmox.1 DESTINATION share/man/man1)
install(FILES docs/velmox-build.bash DESTINATION share/bash-completion/completions RENAME velmox-build)
install(FILES README.md DESTINATION share/doc/velmox)
install(DIRECTORY examples DESTINATION share/doc/velmox USE_SOURCE_PERMISSIONS)

set(CPACK_PACKAGE_NAME velmox)
set(CPACK_PACKAGE_VENDOR velmox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Single-file Tcl runtime for self-extracting installers")
set(CPACK_PACKAGE_DESCRIPTION "velmox-build makes a single executable installer from a folder that holds a main.tcl: the velmox runtime with an archive of the folder appended. The installer needs nothing on the machine it runs on but glibc.")
set(CPACK_GENERATOR "DEB;TGZ")
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME velmox-${PROJECT_VERSION}-linux-${VELMOX_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "velmox developers <velmox@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
if(VELMOX_ARCH STREQUAL "x86_64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
# The builder and the runtimes link everything but glibc statically.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake)
include(CPack)
