# Debian's static Tcl and zlib for the chosen architecture, imported as targets.

if(VELMOX_FLOOR_BUILD)
  # The old userland's zlib, and Tcl built here from Debian's source.
  if(VELMOX_ARCH STREQUAL "i386")
    set(ZLIB_STATIC_LIB "${CMAKE_SYSROOT}/usr/lib32/libz.a")
  else()
    set(ZLIB_STATIC_LIB "${CMAKE_SYSROOT}/usr/lib/${VELMOX_TRIPLET}/libz.a")
  endif()
  # zlib.h is among the sysroot's own headers.
  set(ZLIB_INCLUDE_DIR "")
  include(${CMAKE_CURRENT_LIST_DIR}/tcl-source.cmake)
else()
  set(VELMOX_LIBDIR "/usr/lib/${VELMOX_TRIPLET}")
  set(TCL_INCLUDE_DIR "/usr/include/tcl8.6")
  set(TCL_STATIC_LIB "${VELMOX_LIBDIR}/libtcl8.6.a")
  set(TCL_STUB_LIB "${VELMOX_LIBDIR}/libtclstub8.6.a")
  set(ZLIB_STATIC_LIB "${VELMOX_LIBDIR}/libz.a")
  set(ZLIB_INCLUDE_DIR /usr/include)
endif()
# Debian's own Tcl library scripts and the tcl-vfs build for this architecture.
# The library scripts are copied into the build and installed with the
# builder; they must be those of the Tcl linked into the runtime.
set(TCL_SCRIPT_DIR "/usr/share/tcltk/tcl8.6" CACHE PATH "Tcl's library scripts for the runtime's Tcl")
# tclvfs's folder and library are named after its version, and so is the
# kit's folder of its scripts (builder/build.cc).
set(TCLVFS_VERSION 1.4.2)
set(TCLVFS_DIR "/usr/lib/tcltk/${VELMOX_TRIPLET}/vfs${TCLVFS_VERSION}")
find_program(TCLSH_STOCK tclsh8.6)

foreach(f ${TCL_INCLUDE_DIR}/tcl.h ${TCL_STATIC_LIB} ${TCL_STUB_LIB} ${ZLIB_STATIC_LIB})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: run scripts/setup-debian.sh")
  endif()
endforeach()

find_package(Threads REQUIRED)

# The static interpreter library; everything that links it gets zlib and the
# system libraries the library itself needs.
add_library(tcl_static STATIC IMPORTED GLOBAL)
set_target_properties(tcl_static PROPERTIES
  IMPORTED_LOCATION ${TCL_STATIC_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TCL_INCLUDE_DIR})
add_library(zlib_static STATIC IMPORTED GLOBAL)
set_target_properties(zlib_static PROPERTIES IMPORTED_LOCATION ${ZLIB_STATIC_LIB})
if(ZLIB_INCLUDE_DIR)
  set_target_properties(zlib_static PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZLIB_INCLUDE_DIR})
endif()
target_link_libraries(tcl_static INTERFACE zlib_static Threads::Threads ${CMAKE_DL_LIBS} m)
# Debian's library is a threaded build; without this tcl.h turns the mutex
# and condition macros into nothing.
set_property(TARGET tcl_static APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS TCL_THREADS=1)

# Tcl headers only, for code that is linked into the runtime or into a
# stubs-enabled loadable module.
add_library(tcl_headers INTERFACE)
target_include_directories(tcl_headers INTERFACE ${TCL_INCLUDE_DIR})
target_compile_definitions(tcl_headers INTERFACE TCL_THREADS=1)

add_library(tcl_stubs STATIC IMPORTED GLOBAL)
set_target_properties(tcl_stubs PROPERTIES
  IMPORTED_LOCATION ${TCL_STUB_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TCL_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS "USE_TCL_STUBS;TCL_THREADS=1")
