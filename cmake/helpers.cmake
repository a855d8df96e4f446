# velmox_gtest(NAME SOURCES... LIBS ...): a GoogleTest program run by CTest.
function(velmox_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gtest_main)
  add_test(NAME ${name} COMMAND ${VELMOX_RUN} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VELMOX_SHARED=${VELMOX_SHARED}")
endfunction()

# Where the shared material (fixtures) sits beside the project.
get_filename_component(VELMOX_SHARED "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)
