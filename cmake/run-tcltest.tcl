# Runs one tcltest file and exits non-zero when any test failed, so that
# CTest sees the outcome. Usage: SHELL run-tcltest.tcl TESTFILE ?ARGS?
package require tcltest 2
set file [lindex $argv 0]
set argv [lrange $argv 1 end]
set ::tcltest::testSingleFile false
proc ::tcltest::cleanupTestsHook {} {
  set ::velmoxFailed $::tcltest::numTests(Failed)
}
source $file
::tcltest::cleanupTests
exit [expr {[info exists ::velmoxFailed] && $::velmoxFailed > 0}]
