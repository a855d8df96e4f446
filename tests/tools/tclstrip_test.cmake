# Checks cmake/tclstrip.cmake on a script that has each kind of line it
# must treat differently. Run with: cmake -P tclstrip_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/tclstrip.cmake)

function(hex_of text var)
  string(HEX "${text}" hex)
  string(REGEX MATCHALL ".." bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()

set(in [=[
# a comment
   # an indented comment, continued \
     onto this line
proc p {} {

    set x "a\
        b"   ;# a trailing comment stays
    set y [list 1 \
        # 2]
    set z {\\}
    # after an escaped backslash
}
]=])
set(expected [=[
proc p {} {
set x "a\
        b"   ;# a trailing comment stays
set y [list 1 \
        # 2]
set z {\\}
}
]=])

hex_of("${in}" bytes)
velmox_strip_tcl(bytes)
string(REPLACE ";" "" hex "${bytes}")
hex_of("${expected}" want)
string(REPLACE ";" "" want "${want}")
if(NOT hex STREQUAL want)
  message(FATAL_ERROR "stripped script differs:\n${hex}\nexpected:\n${want}")
endif()
