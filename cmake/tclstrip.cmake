# velmox_strip_tcl(<var>): <var> holds the bytes of a Tcl script as a list
# of two-digit hex values; drops from it the comment lines, blank lines and
# the indentation, which the interpreter would otherwise parse at every
# start (and again for each procedure body it compiles).
#
# Made for the project's own scripts, which keep to this: a line whose
# first non-blank character is # is a comment (never a line inside a
# multi-line string, or a pattern of a switch block). A line continued
# with a backslash keeps its indentation and any # on it.
function(velmox_strip_tcl var)
  set(out "")
  set(state start)      # start: only blanks so far on this line
  set(backslash FALSE)  # this byte is an unescaped backslash
  foreach(b ${${var}})
    set(escaped ${backslash})
    if(b STREQUAL "5c" AND NOT escaped)
      set(backslash TRUE)
    else()
      set(backslash FALSE)
    endif()
    if(state STREQUAL "start")
      if(b STREQUAL "20" OR b STREQUAL "09" OR b STREQUAL "0a")
        continue()
      elseif(b STREQUAL "23")
        set(state comment)
        continue()
      endif()
      set(state text)
    endif()
    # A line, comment or not, ends at a newline that no backslash escapes.
    set(ends FALSE)
    if(b STREQUAL "0a" AND NOT escaped)
      set(ends TRUE)
    endif()
    if(NOT state STREQUAL "comment")
      list(APPEND out ${b})
    endif()
    if(ends)
      set(state start)
    endif()
  endforeach()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
