# Installer benchmarks, each beside what a user would compare it with:
#  1. start-up of a "hello" installer beside stock tclsh8.6 running the same
#     main.tcl from disk, whole processes timed by SPAWN (spawn_alternate:
#     posix_spawn, alternating, medians of wall and CPU time; target: at
#     most 1.0 times the wall time);
#  2. building an installer from a 100 MiB folder of 2,000 files beside
#     `tar czf` of the same folder (target: at most 1.0 times the wall time);
#  3. the installer's size beside the tar.gz (target: at most 1.05 times
#     plus the runtime's size).
# Usage: tclsh8.6 installers_bench.tcl BUILDER RUNTIME TCLSH MK4VFS-BOOT SPAWN ?RUNS?
# (VELMOX_RUN in the environment: the emulator prefix, if any.)
lassign $argv builder runtime tclsh mk4vfsBoot spawn runs
if {$runs eq ""} { set runs 200 }
set emulator [expr {[info exists env(VELMOX_RUN)] ? [split $env(VELMOX_RUN) ";"] : {}}]
set work [file normalize velmox-installers-bench]
file mkdir $work

proc timeit {script} {
    set t [clock microseconds]
    uplevel 1 $script
    expr {[clock microseconds] - $t}
}
proc median {values} {
    set s [lsort -real $values]
    lindex $s [expr {[llength $s] / 2}]
}
proc report {what a b target} {
    set ratio [expr {double($a) / $b}]
    puts [format "%-58s %10.3f %10.3f  ratio %.3f (target <= %s) %s" $what $a $b $ratio $target \
        [expr {$ratio <= $target ? "ok" : "MISSED"}]]
}

# 1. Start-up.
set hello [file join $work hello]
file mkdir $hello
set f [open [file join $hello main.tcl] w]
puts $f {puts hello}
close $f
exec {*}$emulator $builder build $hello -o $work/hello.run --runtime $runtime
exec {*}$emulator $builder build $hello -o $work/hello-mk4vfs.run --runtime $runtime --boot $mk4vfsBoot
exec {*}$emulator $builder build $hello -o $work/hello-all.run --runtime $runtime --encodings all
# Timed in C, one process after another, without a shell or exec in the
# way (exec adds more than a hello installer's whole start to each run).
# Under an emulator the installers are not timed: spawn_alternate starts
# programs directly.
if {[llength $emulator] == 0} {
    puts "start-up, whole processes, $runs runs each (target: installer / tclsh8.6 <= 1.0 wall):"
    puts [exec $spawn $runs stock=$tclsh\ [file join $hello main.tcl] installer=$work/hello.run \
              mk4vfs=$work/hello-mk4vfs.run allenc=$work/hello-all.run]
    # allenc: carrying every encoding table (--encodings all) makes the
    # archive three times larger, and it is loaded at every start.
} else {
    puts "start-up: not timed under an emulator"
}

# 2 and 3. A 100 MiB folder of 2,000 files in 40 folders: text of several
# kinds (compressible) and random bytes (not), sizes from 1 to 103 KiB.
set data [file join $work data]
exec tclsh8.6 [file join [file dirname [info script]] make-folders.tcl] big $data
set total 0
foreach d [glob -directory $data d*] {
    foreach p [glob -directory $d *] { incr total [file size $p] }
}
# Warm the page cache, then time each three times and keep the best.
exec tar czf $work/data.tgz -C $data .
foreach name {tar build} { set best($name) Inf }
for {set i 0} {$i < 3} {incr i} {
    set t [timeit { exec tar czf $work/data.tgz -C $data . }]
    set best(tar) [expr {min($best(tar), $t)}]
    set t [timeit { exec {*}$emulator $builder build $data -o $work/data.run --runtime $runtime }]
    set best(build) [expr {min($best(build), $t)}]
}
puts [format "folder: %d files, %.1f MiB" 2000 [expr {$total / 1048576.0}]]
report "build 100 MiB / tar czf, best of 3, seconds" \
    [expr {$best(build) / 1e6}] [expr {$best(tar) / 1e6}] 1.0
set tgz [file size $work/data.tgz]
set inst [file size $work/data.run]
set rt [file size $runtime]
puts [format "sizes: installer %d, runtime %d, tar.gz %d bytes" $inst $rt $tgz]
report "(installer - runtime) / tar.gz, MiB" \
    [expr {($inst - $rt) / 1048576.0}] [expr {$tgz / 1048576.0}] 1.05
