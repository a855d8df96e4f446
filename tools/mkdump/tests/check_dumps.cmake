# Runs mkdump on every fixture and compares its output with the fixture's
# dump. Variables: MKDUMP (the program), RUN (emulator prefix, ';'-separated
# as '|'), DIR (fixture folder).
string(REPLACE "|" ";" run "${RUN}")
file(GLOB fixtures "${DIR}/*.mk")
set(failed "")
foreach(mk ${fixtures})
  get_filename_component(name ${mk} NAME_WE)
  execute_process(COMMAND ${run} ${MKDUMP} ${mk}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(READ "${DIR}/${name}.txt" expected)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    list(APPEND failed ${name})
    message("${name}: exit ${rc} ${err}")
  endif()
endforeach()
list(LENGTH fixtures count)
if(count EQUAL 0)
  message(FATAL_ERROR "no fixtures in ${DIR}")
endif()
if(failed)
  message(FATAL_ERROR "mkdump output differs for: ${failed}")
endif()
message("mkdump matches all ${count} fixture dumps")
