# Start-up and archive load of the runtime. Run by Debian's tclsh8.6:
#   tclsh8.6 boot_bench.tcl RUNTIME MKARCHIVE TCLSH SPAWN ?RUNS? ?MIB?
# VELMOX_RUN in the environment is the emulator prefix (";"-separated) for
# the built programs.
#  1. start-up: an installer whose boot record points tcl_library at Debian's
#     library and whose main.tcl prints one line, beside tclsh8.6 running the
#     same main.tcl from disk (whole processes timed by SPAWN, the
#     spawn_alternate harness: posix_spawn, alternating, medians).
#  2. archive load: velmoxMkOpen of an installer with a MIB MiB archive,
#     beside reading the same bytes through a binary file channel, in the
#     same runtime process.
lassign $argv runtime mkarchive tclsh spawn runs mib
if {$runs eq ""} {set runs 200}
if {$mib eq ""} {set mib 64}
set emu {}
if {[info exists env(VELMOX_RUN)]} {
    set emu [lsearch -all -inline -not [split $env(VELMOX_RUN) ";"] {}]
}
set work [file normalize boot-bench-work]
file delete -force $work
file mkdir $work

proc writeFile {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
    return $path
}
proc installer {path archive} {
    file copy -force $::runtime $path
    set f [open $path {WRONLY APPEND BINARY}]
    set a [open $archive rb]
    fcopy $a $f
    close $a
    close $f
    file attributes $path -permissions 0755
    return $path
}
proc median {list} {
    set s [lsort -real $list]
    return [lindex $s [expr {[llength $s] / 2}]]
}

# 1. Start-up.
set kit [file join $work kit]
file mkdir $kit
writeFile $kit/main.tcl "puts hello\n"
set record "set ::tcl_library /usr/share/tcltk/tcl8.6\n::tcl::kitpath [list $kit]\n"
exec {*}$emu $mkarchive $work/hello.mk boot.tcl = $record
set hello [installer $work/hello $work/hello.mk]
if {[exec {*}$emu $hello] ne "hello"} {
    error "the hello installer does not print hello"
}
if {[llength $emu] == 0} {
    puts "start-up, whole processes (target: installer / tclsh8.6 <= 1.0 wall):"
    puts [exec $spawn $runs tclsh8.6=$tclsh\ $kit/main.tcl installer=$hello]
} else {
    puts "start-up: not timed under the emulator"
}

# 2. Archive load.
set shellKit [file join $work shellkit]
file mkdir $shellKit
writeFile $shellKit/allow_interactive ""
exec {*}$emu $mkarchive $work/shell.mk boot.tcl = \
    "set ::tcl_library /usr/share/tcltk/tcl8.6\n::tcl::kitpath [list $shellKit]\n"
set shell [installer $work/shell $work/shell.mk]
exec head -c [expr {$mib << 20}] /dev/urandom > $work/big.bin
exec {*}$emu $mkarchive $work/big.mk boot.tcl = {puts big} big.bin = @$work/big.bin
set big [installer $work/big $work/big.mk]
writeFile $work/load.tcl {
    lassign $argv path runs
    set found [velmoxMkFindBeginning $path]
    lassign $found chan len
    set start [tell $chan]
    close $chan
    set tm {}
    set tf {}
    for {set i 0} {$i < $runs} {incr i} {
        set t [clock microseconds]
        velmoxMkOpen $path b$i
        lappend tm [expr {[clock microseconds] - $t}]
        mk::file close b$i
        set t [clock microseconds]
        set f [open $path rb]
        seek $f $start
        set data [read $f $len]
        close $f
        lappend tf [expr {[clock microseconds] - $t}]
        unset data
    }
    puts "[lindex [lsort -integer $tm] [expr {$runs / 2}]] [lindex [lsort -integer $tf] [expr {$runs / 2}]] $len"
}
lassign [exec {*}$emu $shell $work/load.tcl $big 5] tm tf len
puts [format "archive load (%.1f MiB): velmoxMkOpen %.1f ms, binary channel read %.1f ms, ratio %.2f (target <= 2)" \
    [expr {$len / 1048576.0}] [expr {$tm / 1000.0}] [expr {$tf / 1000.0}] [expr {double($tm) / $tf}]]
file delete -force $work
