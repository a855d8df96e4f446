# Shared by the tests of the interpreter library changes.
package require tcltest 2
namespace import ::tcltest::*

namespace eval kstest {}

# Loads the test extension into the calling interpreter.
proc kstest::load {} {
  ::load $::env(KSTEST_LIB) Kstest
}

# Runs SCRIPT in a fresh test shell of this build and returns its exit
# status and its standard output and error. With COUNT, the C library's
# pthread_join and pthread_exit calls are counted and "joins N exits M" is
# appended to the result.
proc kstest::run {script {count 0}} {
  set file [makeFile $script ks-child-[pid].tcl]
  set cmd $::env(KSTEST_RUN)
  set shell [file join $::env(VELMOX_BUILD) velmox-testsh]
  if {$count} {
    set countFile [file join [temporaryDirectory] ks-count-[pid].txt]
    file delete $countFile
    set ::env(KSTEST_COUNT_FILE) $countFile
    # A sanitizer runtime would otherwise refuse a library loaded before it.
    set asanOptions [array get ::env ASAN_OPTIONS]
    append ::env(ASAN_OPTIONS) :verify_asan_link_order=0
    if {[llength $cmd]} {
      # The emulator passes -E settings to the program it runs, not to itself.
      lappend cmd -E LD_PRELOAD=$::env(KSTEST_JOINCOUNT)
    } else {
      set ::env(LD_PRELOAD) $::env(KSTEST_JOINCOUNT)
    }
  }
  set status 0
  try {
    set out [exec {*}$cmd $shell $file 2>@1]
  } trap CHILDSTATUS {out opts} {
    set status [lindex [dict get $opts -errorcode] 2]
    regsub {\n?child process exited abnormally$} $out {} out
  } finally {
    unset -nocomplain ::env(LD_PRELOAD) ::env(KSTEST_COUNT_FILE)
    if {$count} {
      unset ::env(ASAN_OPTIONS)
      array set ::env $asanOptions
    }
  }
  set result [list $status $out]
  if {$count} {
    set f [open $countFile]
    lappend result [string trim [read $f]]
    close $f
    file delete $countFile
  }
  return $result
}
