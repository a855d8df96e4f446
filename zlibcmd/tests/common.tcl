# Helpers shared by the zlib command's test files.
package require tcltest 2
namespace import ::tcltest::*

load {} zlib

proc hex {bytes} {binary scan $bytes H* h; return $h}
proc unhex {h} {binary format H* $h}

# 8843 bytes of text and binary; the same bytes are built by the Python
# snippet that produced the expected compressed outputs below.
proc mixedData {} {
  set text ""
  for {set i 0} {$i < 400} {incr i} {
    append text "line $i: [expr {$i * $i % 97}] [string repeat ab [expr {$i % 7}]]\n"
  }
  set codes {}
  for {set i 0} {$i < 1024} {incr i} {lappend codes [expr {($i * $i * 31 + 7) & 0xff}]}
  return [encoding convertto ascii $text][binary format c* $codes]
}

testConstraint wide [expr {$tcl_platform(wordSize) == 8}]
