# Shared by the Mk4tcl test files: loads the package (the loadable module
# when MK4TCL_LIB is set, else the static package of the test shell) and
# gives table-driven cases.
package require tcltest 2
namespace import ::tcltest::*

if {[info exists env(MK4TCL_LIB)]} {
  load $env(MK4TCL_LIB) Mk4tcl
} else {
  load {} Mk4tcl
}

set fixtures $env(VELMOX_FIXTURES)
if {![llength [glob -nocomplain -directory $fixtures *.mk]]} {
  puts stderr "no Metakit fixtures (*.mk) in $fixtures"
  exit 1
}
# A folder of our own: the static and loadable runs may go on in parallel.
set scratch [file join [pwd] scratch-[pid]]
file mkdir $scratch
proc scratchfile {name} { file join $::scratch $name }
# Deleted entry by entry: a recursive delete fails under the i386 emulator.
proc deleteTree {path} {
  foreach p [glob -nocomplain -directory $path * .?*] {
    if {[file tail $p] eq ".."} continue
    if {[file isdirectory $p]} { deleteTree $p } else { file delete $p }
  }
  file delete $path
}
proc cleanupScratch {} { deleteTree $::scratch }

# {code result} of a script run at the global level.
proc run {script} { list [catch {uplevel #0 $script} r] $r }

# Cases from a flat list {script expected ...}; expected is {code result}.
# The cases share state and run in order.
proc table {group rows} {
  set n 0
  foreach {script expect} $rows {
    test $group.[incr n] $script -body [list run $script] -result $expect
  }
}

# Closes every open storage.
proc closeAll {} {
  foreach {tag file} [mk::file open] { catch {mk::file close $tag} }
}
