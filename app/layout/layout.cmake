# The runtime's file layout for downloads cut short, and its early size
# check. Used by app/CMakeLists.txt: velmox_front_layout(TARGET).
#
# A cut file kills a process with a signal as soon as it touches a page
# past the cut. The dynamic loader touches the ELF headers, the dynamic
# section, the relocations and their targets (the writable segment) before
# any code runs, and the usual layout puts that segment at the very end of
# the file. The linker script made here is the toolchain's own with the
# writable segment moved to the front, after the relocations, followed by
# the early check's page; code and read-only data come after. The check
# (earlycheck.cc) runs from .preinit_array before anything else of the
# program and compares the file's length with the runtime's, which
# velmox-build writes into each installer's copy of the runtime (so that a
# runtime stripped or otherwise changed after the link still gets its own
# length right). So a cut anywhere past that front part ends with the
# fixed failure message.
#
# The linker script is left out in sanitizer and fuzzing builds: their
# runtimes set up the process themselves before anything of ours runs.

# The default script of the linker that links the runtime, as it is used
# for position-independent executables, with the writable segment moved.
function(velmox_front_layout_script out)
  set(flags -pie)
  if(VELMOX_ARCH STREQUAL "i386")
    list(APPEND flags -m32)
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND flags --sysroot=${CMAKE_SYSROOT})
  endif()
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} ${flags} -Wl,--verbose ${CMAKE_SOURCE_DIR}/cmake/probe.c
            -o ${CMAKE_CURRENT_BINARY_DIR}/layout-probe
    OUTPUT_VARIABLE verbose ERROR_QUIET RESULT_VARIABLE rc)
  string(REGEX MATCH "=+\n(.*)\n=+" _ "${verbose}")
  set(script "${CMAKE_MATCH_1}")
  set(init_marker "  . = ALIGN(CONSTANT (MAXPAGESIZE));\n  .init")
  string(FIND "${script}" "  . = DATA_SEGMENT_ALIGN" data_start)
  string(FIND "${script}" ". = DATA_SEGMENT_END (.);" data_end)
  string(FIND "${script}" "${init_marker}" init)
  if(NOT rc EQUAL 0 OR data_start LESS 0 OR data_end LESS data_start OR init LESS 0 OR init GREATER data_start)
    message(FATAL_ERROR "the linker's default script is not laid out as app/layout/layout.cmake expects")
  endif()
  math(EXPR data_end "${data_end} + 25")  # past ". = DATA_SEGMENT_END (.);"
  math(EXPR data_len "${data_end} - ${data_start}")
  math(EXPR init_after "${init} + 38")    # past the ALIGN line of init_marker
  string(SUBSTRING "${script}" 0 ${init} head)
  string(SUBSTRING "${script}" ${data_start} ${data_len} data)
  math(EXPR text_len "${data_start} - ${init_after}")
  string(SUBSTRING "${script}" ${init_after} ${text_len} text)
  string(SUBSTRING "${script}" ${data_end} -1 tail)
  set(early "  . = ALIGN(CONSTANT (MAXPAGESIZE));
  /* The early size check, first in the code segment. */
  .velmox.early   :
  {
    KEEP (*(.velmox.early.text))
    *(.text.__x86.get_pc_thunk.*)
    KEEP (*(.velmox.early.rodata))
  }
")
  file(WRITE ${out}.tmp "/* Made by app/layout/layout.cmake from the linker's default script. */\n${head}${data}\n${early}${text}${tail}\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
endfunction()

# The early check is part of velmoxapp (earlycheck.cc, compiled here with
# the flags it needs); the layout is this function's part.
function(velmox_front_layout target)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/app/layout/earlycheck.cc PROPERTIES COMPILE_OPTIONS
    "-O2;-fno-stack-protector;-fno-tree-loop-distribute-patterns;-fno-builtin;-fno-sanitize=all")
  if(VELMOX_SANITIZE OR VELMOX_FUZZ)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/front-layout.ld)
  velmox_front_layout_script(${script})
  target_link_options(${target} PRIVATE "LINKER:-T,${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
