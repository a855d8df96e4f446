# The interpreter library built from Debian's own source package of the
# installed tcl8.6-dev (fetched by scripts/setup-debian.sh), with the same
# configuration as Debian's build, by the compiler of this build tree: the
# static library then needs no newer glibc than the rest of the runtime.
# Built once per build tree, at configure time, into tcl/.
set(VELMOX_TCL_SOURCE "/opt/velmox/src/tcl8.6" CACHE PATH "Debian's tcl8.6 source package, unpacked")
if(NOT EXISTS "${VELMOX_TCL_SOURCE}/unix/configure")
  message(FATAL_ERROR "${VELMOX_TCL_SOURCE} holds no Tcl source: run scripts/setup-debian.sh")
endif()
set(tcl_build "${CMAKE_BINARY_DIR}/tcl")
# The public headers only, as installed: the source folder also holds
# private headers whose names (regex.h) would hide the system's.
set(TCL_INCLUDE_DIR "${tcl_build}/include")
set(TCL_STATIC_LIB "${tcl_build}/libtcl8.6.a")
set(TCL_STUB_LIB "${tcl_build}/libtclstub8.6.a")

if(NOT EXISTS "${TCL_STATIC_LIB}" OR NOT EXISTS "${TCL_STUB_LIB}" OR NOT EXISTS "${TCL_INCLUDE_DIR}/tcl.h")
  message(STATUS "Building the interpreter library from ${VELMOX_TCL_SOURCE}")
  file(REMOVE_RECURSE "${tcl_build}")
  file(MAKE_DIRECTORY "${tcl_build}")
  set(cc "${CMAKE_C_COMPILER} --sysroot=${CMAKE_SYSROOT} -include ${VELMOX_FLOOR_HEADER}")
  if(VELMOX_ARCH STREQUAL "i386")
    string(APPEND cc " -m32")
  endif()
  # Debian's flags (dpkg-buildflags and debian/rules) and paths.
  set(cflags "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security -fno-unit-at-a-time")
  set(pkgpath "/usr/local/lib/tcltk /usr/local/share/tcltk /usr/lib/tcltk/${VELMOX_TRIPLET} /usr/lib/tcltk /usr/share/tcltk /usr/lib/tcltk/tcl8.6 /usr/lib")
  # A kernel that cannot run i386 programs (VELMOX_RUN names the emulator)
  # cannot run configure's test programs either: configure then builds as
  # for another machine, told the answers those programs give with glibc
  # on x86.
  set(cross)
  if(NOT VELMOX_RUN STREQUAL "")
    set(cross --build=x86_64-linux-gnu --host=i686-linux-gnu ac_cv_header_stdc=yes ac_cv_c_bigendian=no
      ac_cv_func_memcmp_working=yes tcl_cv_strstr_unbroken=ok tcl_cv_strtoul_unbroken=ok tcl_cv_putenv_copy=no)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "CC=${cc}" "CFLAGS=${cflags}" "CPPFLAGS=-D_FORTIFY_SOURCE=2"
            "TCL_LIBRARY=/usr/share/tcltk/tcl8.6" "TCL_PACKAGE_PATH=${pkgpath}"
            "${VELMOX_TCL_SOURCE}/unix/configure" ${cross} --prefix=/usr --includedir=/usr/include/tcl8.6
            --enable-shared --enable-threads --enable-dll-unloading --disable-rpath --without-tzdata
    WORKING_DIRECTORY "${tcl_build}"
    OUTPUT_FILE "${tcl_build}/configure.log" ERROR_FILE "${tcl_build}/configure.log"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring Tcl failed: see ${tcl_build}/configure.log")
  endif()
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  execute_process(
    COMMAND make -j${jobs} objs libtclstub8.6.a
    WORKING_DIRECTORY "${tcl_build}"
    OUTPUT_FILE "${tcl_build}/make.log" ERROR_FILE "${tcl_build}/make.log"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building Tcl failed: see ${tcl_build}/make.log")
  endif()
  # As Debian makes its static library: every object of the shared one.
  file(GLOB objects RELATIVE "${tcl_build}" "${tcl_build}/*.o")
  list(REMOVE_ITEM objects tclAppInit.o)
  list(SORT objects)
  file(REMOVE "${tcl_build}/libtcl8.6.a.tmp")
  execute_process(COMMAND ${CMAKE_AR} cr libtcl8.6.a.tmp ${objects}
                  WORKING_DIRECTORY "${tcl_build}" RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_RANLIB} libtcl8.6.a.tmp
                    WORKING_DIRECTORY "${tcl_build}" RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "archiving the Tcl objects failed")
  endif()
  file(RENAME "${tcl_build}/libtcl8.6.a.tmp" "${TCL_STATIC_LIB}")
  foreach(h tcl.h tclDecls.h tclOO.h tclOODecls.h tclPlatDecls.h tclTomMath.h tclTomMathDecls.h)
    file(COPY "${VELMOX_TCL_SOURCE}/generic/${h}" DESTINATION "${TCL_INCLUDE_DIR}")
  endforeach()
endif()
