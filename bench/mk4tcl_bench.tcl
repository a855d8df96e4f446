# Mk4tcl benchmark: mk::select with a case-insensitive string criterion
# beside lsearch -all -exact -nocase over the same strings, mk::get of one
# property of every row through mk::loop beside foreach over a list, and the
# same through a view object's loop and get beside mk::loop and mk::get.
# Usage: SHELL mk4tcl_bench.tcl   (MK4TCL_LIB=path loads the module instead
# of the shell's static package)
if {[info exists env(MK4TCL_LIB)]} {
  load $env(MK4TCL_LIB) Mk4tcl
} else {
  load {} Mk4tcl
}

set rows 100000
mk::file open bench
mk::view layout bench.files {name size:I}
set names {}
for {set i 0} {$i < $rows} {incr i} {
  set name [format "File%05d.TXT" [expr {$i % 1000}]]
  lappend names $name
  mk::row append bench.files name $name size $i
}

# Microseconds per run, the best of a few rounds.
proc best {script {rounds 5} {iterations 3}} {
  set min Inf
  for {set k 0} {$k < $rounds} {incr k} {
    set t [lindex [uplevel 1 [list time $script $iterations]] 0]
    if {$t < $min} { set min $t }
  }
  return $min
}

set key file00042.txt
set a [mk::select bench.files name $key]
set b [lsearch -all -exact -nocase $names $key]
if {$a ne $b} { error "results differ: [llength $a] vs [llength $b]" }
set tSelect [best {mk::select bench.files name $key}]
set tSearch [best {lsearch -all -exact -nocase $names $key}]
puts [format "select:  mk::select %.0f us, lsearch -all -exact -nocase %.0f us, ratio %.2f (target <= 0.5), %d matches of %d" \
  $tSelect $tSearch [expr {$tSelect / $tSearch}] [llength $a] $rows]

proc viaLoop {} { mk::loop c bench.files { set x [mk::get $c name] } }
proc viaList {names} { foreach s $names { set x $s } }
set tLoop [best viaLoop 3 1]
set tList [best {viaList $names} 3 1]
puts [format "get:     mk::loop + mk::get %.0f rows/s, foreach over a list %.0f rows/s, ratio %.1f" \
  [expr {$rows / ($tLoop / 1e6)}] [expr {$rows / ($tList / 1e6)}] [expr {$tLoop / $tList}]]

if {[catch {mk::view open bench.files} v]} {
  puts "objects: view objects not available ($v)"
} else {
  proc viaObject {v} { $v loop i { set x [$v get $i name] } }
  set tObject [best {viaObject $v} 3 1]
  puts [format "objects: \$v loop + \$v get %.0f rows/s, mk::loop + mk::get %.0f rows/s, ratio %.2f" \
    [expr {$rows / ($tObject / 1e6)}] [expr {$rows / ($tLoop / 1e6)}] [expr {double($tObject) / $tLoop}]]
}
