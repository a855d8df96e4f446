# velmox_gtest(NAME SOURCES... LIBS ...): a GoogleTest program run by CTest.
function(velmox_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gtest_main)
  add_test(NAME ${name} COMMAND ${VELMOX_RUN} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VELMOX_FIXTURES=${VELMOX_FIXTURES}")
endfunction()

# The Metakit datafiles that Metakit itself wrote, with their dumps.
set(VELMOX_FIXTURES "${CMAKE_SOURCE_DIR}/mk/tests/fixtures")

# velmox_tcltest(NAME FILE [SHELL target-or-path] [ENV k=v...]): a tcltest
# file run by the given shell (default: velmox-testsh of this build, run
# through VELMOX_RUN); the test fails when any tcltest case fails.
function(velmox_tcltest name file)
  cmake_parse_arguments(T "" "SHELL" "ENV" ${ARGN})
  if(NOT T_SHELL)
    set(shell ${VELMOX_RUN} $<TARGET_FILE:velmox-testsh>)
  elseif(TARGET ${T_SHELL})
    set(shell ${VELMOX_RUN} $<TARGET_FILE:${T_SHELL}>)
  else()
    set(shell ${T_SHELL})
  endif()
  add_test(NAME ${name}
    COMMAND ${shell} ${CMAKE_SOURCE_DIR}/cmake/run-tcltest.tcl ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VELMOX_FIXTURES=${VELMOX_FIXTURES};VELMOX_BUILD=${CMAKE_BINARY_DIR};VELMOX_ARCH=${VELMOX_ARCH};VELMOX_RUN=${VELMOX_RUN};${T_ENV}")
endfunction()
