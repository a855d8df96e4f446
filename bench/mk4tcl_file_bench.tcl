# Mk4tcl datafiles: commit, close and reopen of 1,000,000 rows x 3
# properties, and mk::file open -readonly of a 64 MiB installer-shaped
# datafile with mk::get of one row. Each figure stands beside a plain read
# of the same file in the same process, and beside another build of the
# shell (the velmox before a change) when one is given.
#
#   tclsh8.6 mk4tcl_file_bench.tcl SHELL ?OLDSHELL? ?ROUNDS?
#
# The driver runs the shells in turn, round by round, so that a busy
# machine weighs on both alike; each shell times itself (wall clock, and
# the CPU time of its thread from /proc) and prints its figures. The tables
# give medians over the rounds and the machine's load average. VELMOX_RUN
# (";"-separated) is the emulator prefix for the shells; MK4TCL_LIB makes
# them load that module instead of their static package.

# Wall and CPU time of this thread in microseconds. The CPU clock read
# through /proc advances in scheduler ticks: short operations are repeated
# (see sample) so that its average means something.
proc now {} {
  set f [open /proc/thread-self/schedstat]
  set cpu [lindex [read $f] 0]
  close $f
  list [clock microseconds] [expr {$cpu / 1000}]
}
proc since {t0} {
  lassign $t0 w c
  lassign [now] w1 c1
  list [expr {($w1 - $w) / 1000.0}] [expr {($c1 - $c) / 1000.0}]
}
proc median {list} {
  set s [lsort -real $list]
  return [lindex $s [expr {[llength $s] / 2}]]
}
# Runs setup, timed and teardown (scripts in the caller) once, and again
# until about 100 ms were timed (at most 200 times): the median wall time
# of `timed` and its mean CPU time, in ms.
proc sample {setup timed teardown} {
  set walls {}
  set cpu 0.0
  set total 0.0
  set n 0
  while {$n == 0 || ($total < 100 && $n < 200)} {
    uplevel 1 $setup
    set t [now]
    uplevel 1 $timed
    lassign [since $t] w c
    uplevel 1 $teardown
    lappend walls $w
    set cpu [expr {$cpu + $c}]
    set total [expr {$total + $w}]
    incr n
  }
  list [median $walls] [expr {$cpu / $n}]
}
proc plainRead {path} {
  set f [open $path rb]
  set data [read $f]
  close $f
  string length $data
}

# ---- inside a shell ----

proc loadMk {} {
  if {[info exists ::env(MK4TCL_LIB)]} {
    load $::env(MK4TCL_LIB) Mk4tcl
  } else {
    load {} Mk4tcl
  }
}

# 100 directories of 20 files whose contents add up to about 64 MiB, as an
# installer's archive holds them.
proc makeInstaller {path} {
  file delete $path
  mk::file open a $path
  mk::view layout a.dirs {name parent:I {files {name size:I date:I contents:B}}}
  set chunk [string repeat [binary format I* {0x12345678 0x9abcdef0 42 7}] 2048]
  for {set d 0} {$d < 100} {incr d} {
    mk::row append a.dirs name dir$d parent [expr {$d ? $d / 10 : -1}]
    for {set i 0} {$i < 20} {incr i} {
      set data [string range "$d.$i.$chunk$chunk" 0 [expr {33000 + ($d * 20 + $i) % 1000}]]
      mk::row append a.dirs!$d.files name file$i.tcl size [string length $data] \
        date 1700000000 contents $data
    }
  }
  mk::file close a
}

proc roundRows {path} {
  file delete $path
  mk::file open db $path
  mk::view layout db.v {name size:I date:I}
  for {set i 0} {$i < 1000000} {incr i} {
    mk::row append db.v name file$i size $i date [expr {$i * 7}]
  }
  set t [now]; mk::file commit db; set commit [since $t]
  set t [now]; mk::file close db; set close [since $t]
  set reopen [sample {} {mk::file open db $path -readonly} {mk::file close db}]
  set get [sample {mk::file open db $path -readonly} {set name [mk::get db.v!500000 name]} \
    {mk::file close db}]
  if {$name ne "file500000"} { error "row 500000 reads $name" }
  set closeRead [sample {mk::file open db $path -readonly; mk::get db.v!500000 name} \
    {mk::file close db} {}]
  set read [sample {} {plainRead $path} {}]
  list commit $commit close $close reopen $reopen get $get closeRead $closeRead read $read
}

proc roundInstaller {path} {
  set open [sample {} {
    mk::file open a $path -readonly
    set row [mk::get a.dirs!50.files!10]
  } {mk::file close a}]
  if {[string length [dict get $row contents]] < 33000} { error "the row is not there" }
  set close [sample {mk::file open a $path -readonly; mk::get a.dirs!50.files!10} \
    {mk::file close a} {}]
  set read [sample {} {plainRead $path} {}]
  list open $open close $close read $read
}

if {[lindex $argv 0] eq "-in"} {
  lassign $argv - what path
  loadMk
  switch $what {
    make { makeInstaller $path }
    rows { puts [roundRows $path] }
    installer { puts [roundInstaller $path] }
  }
  exit
}

# ---- the driver ----

lassign $argv shell old rounds
if {$rounds eq ""} { set rounds 5 }
if {$old ne "" && [string is integer $old]} { set rounds $old; set old "" }
set emu {}
if {[info exists env(VELMOX_RUN)]} {
  set emu [lsearch -all -inline -not [split $env(VELMOX_RUN) ";"] {}]
}
set work [file normalize mk4tcl-file-bench-work]
file delete -force $work
file mkdir $work
set me [file normalize [info script]]
proc run {sh args} { exec {*}$::emu $sh $::me -in {*}$args }
proc loadavg {} {
  set f [open /proc/loadavg]
  set l [lrange [read $f] 0 2]
  close $f
  return $l
}
set shells [list new $shell]
if {$old ne ""} { lappend shells old $old }
set installer $work/installer.mk
run $shell make $installer
set loadBefore [loadavg]
set results {}
for {set r 0} {$r < $rounds} {incr r} {
  foreach {name sh} $shells {
    foreach {key value} [run $sh rows $work/rows-$name.mk] { dict lappend results $name,rows,$key $value }
    foreach {key value} [run $sh installer $installer] { dict lappend results $name,inst,$key $value }
  }
}
set loadAfter [loadavg]

# "wall ms (cpu ms)" of the median wall time and the median CPU time.
proc cell {name key} {
  if {![dict exists $::results $name,$key]} { return "-" }
  set values [dict get $::results $name,$key]
  set w [median [lmap v $values {lindex $v 0}]]
  set c [median [lmap v $values {lindex $v 1}]]
  return [format "%8.2f (%7.2f)" $w $c]
}
proc wall {name key} { median [lmap v [dict get $::results $name,$key] {lindex $v 0}] }

puts "Mk4tcl datafiles, $rounds rounds per shell, medians over the rounds;"
puts "ms wall (ms CPU of the thread; operations under ~100 ms repeated within a round)"
puts "load average before [join $loadBefore /], after [join $loadAfter /]"
puts ""
puts "1,000,000 rows x {name size:I date:I} ([file size $work/rows-new.mk] bytes)"
puts [format "%-34s %20s %20s %18s" operation new old reference]
foreach {key label ref} {
  rows,commit "commit (1M rows appended)" 130
  rows,close "close after the commit" 4
  rows,reopen "reopen -readonly" 13
  rows,get "then mk::get of row 500000" -
  rows,closeRead "close after reading one row" -
  rows,read "plain read of the same file" -
} {
  puts [format "%-34s %20s %20s %18s" $label [cell new $key] [cell old $key] $ref]
}
set ratios {}
foreach key {commit close reopen} {
  lappend ratios "$key [format %.2f [expr {[wall new rows,$key] / [wall new rows,read]}]]x"
}
puts "new / plain read: [join $ratios {, }]"
puts ""
puts "64 MiB installer-shaped datafile, 100 dirs x 20 files ([file size $installer] bytes)"
puts [format "%-34s %20s %20s %18s" operation new old target]
foreach {key label target} {
  inst,open "open -readonly + mk::get one row" "<= 2"
  inst,close "close" -
  inst,read "plain read of the same file" -
} {
  puts [format "%-34s %20s %20s %18s" $label [cell new $key] [cell old $key] $target]
}
puts "(reference figures for orientation, from another run of this machine kind: not measured here)"
file delete -force $work
