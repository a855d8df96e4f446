# Writes a C++ source that holds the bytes of a file as an array.
# Usage: cmake -DIN=file -DOUT=source.cc -DNAME=symbol [-DSTRIP_TCL=1] -P embed.cmake
# STRIP_TCL: the file is one of the project's Tcl scripts; its comments and
# indentation are left out (cmake/tclstrip.cmake).
file(READ "${IN}" hex HEX)
if(STRIP_TCL)
  include(${CMAKE_CURRENT_LIST_DIR}/../cmake/tclstrip.cmake)
  string(REGEX MATCHALL ".." bytes "${hex}")
  velmox_strip_tcl(bytes)
  string(REPLACE ";" "" hex "${bytes}")
endif()
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Break the one long line every 32 bytes so compilers and editors cope.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include <cstddef>\n\n"
"extern const unsigned char ${NAME}[] = {\n${body}\n};\n"
"extern const size_t ${NAME}Size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
