# The zlib package beside the interpreter's own zlib command (stock tclsh8.6,
# same zlib release) on 16 MiB of mixed text and binary, and decompression
# without a size beside the core command within one process.
#   SHELL zlib_bench.tcl ?STOCK_TCLSH?     run both sides, print the table
#   SHELL zlib_bench.tcl -measure FILE     time this shell's zlib (internal)
#   SHELL zlib_bench.tcl -side FILE        the package beside the core, one process (internal)

set levels {1 6 9}
set reps [expr {[info exists env(BENCH_REPS)] ? $env(BENCH_REPS) : 3}]
set rounds [expr {[info exists env(BENCH_ROUNDS)] ? $env(BENCH_ROUNDS) : 3}]

# Best (smallest) time of $reps runs of script, in seconds.
proc best {script} {
  set best Inf
  for {set i 0} {$i < $::reps} {incr i} {
    set t [lindex [uplevel 1 [list time $script]] 0]
    if {$t < $best} {set best $t}
  }
  return [expr {$best / 1e6}]
}

proc measure {file} {
  set f [open $file rb]
  set data [read $f]
  close $f
  set ours [expr {![catch {load {} zlib}]}]
  set size [string length $data]
  set out [dict create]
  foreach level $::levels {
    dict set out compress$level [best {set packed [zlib compress $data $level]}]
    dict set out size$level [string length $packed]
    # The stock command grows its output in chunks of at most 65536 bytes
    # instead of taking a total size: its largest chunk stands in for it.
    set bufSize [expr {$ours ? $size : 65536}]
    dict set out sufficient$level [best {set back [zlib decompress $packed $bufSize]}]
    dict set out default$level [best {set back [zlib decompress $packed]}]
    if {$back ne $data} {error "level $level: round trip differs"}
    if {$ours} {
      dict set out stream$level [best {
        zlib sdecompress s
        s fill $packed
        set n 0
        while {[set k [string length [s drain 65536]]] == 65536} {incr n $k}
        incr n $k
        rename s {}
      }]
      if {$n != $size} {error "level $level: streaming gave $n bytes"}
    }
  }
  return $out
}

# 16 MiB alternating 32 KiB runs of word text and of binary records (small
# integers, repeated words and noise), from a fixed pseudo-random sequence.
proc mixedData {} {
  set words {the of and to in is that for it as was with be by on not he this are or
    his from at which but have an they you were her she there been one all we their
    zlib stream buffer window level inflate deflate checksum 0 1 2 3 42 1024 65536}
  set nwords [llength $words]
  set seed 12345
  set out {}
  set total [expr {16 << 20}]
  while {[string length $out] < $total} {
    set text {}
    while {[string length $text] < 32768} {
      set seed [expr {($seed * 1103515245 + 12345) & 0x7fffffff}]
      append text [lindex $words [expr {($seed >> 8) % $nwords}]]
      append text [expr {($seed & 15) == 0 ? ".\n" : " "}]
    }
    append out [string range $text 0 32767]
    set ints {}
    for {set i 0} {$i < 8192} {incr i} {
      set seed [expr {($seed * 1103515245 + 12345) & 0x7fffffff}]
      switch [expr {$seed & 3}] {
        0 - 1 {lappend ints [expr {($seed >> 8) & 0xff}]}
        2 {lappend ints 0x00401000}
        3 {lappend ints $seed}
      }
    }
    append out [binary format i* $ints]
  }
  return [string range $out 0 $total-1]
}

# This thread's CPU time in microseconds (it advances in scheduler ticks:
# averaged over many runs only).
proc cpuNow {} {
  set f [open /proc/thread-self/schedstat]
  set ns [lindex [read $f] 0]
  close $f
  expr {$ns / 1000}
}

# `zlib decompress` without a size beside the interpreter's own command in
# this very process: the core command is renamed before the package takes
# over its name, and the two run in turn. Per level: median wall ms of
# each, mean CPU ms of each.
proc side {file} {
  set f [open $file rb]
  set data [read $f]
  close $f
  rename zlib coreZlib
  load {} zlib
  set out [dict create]
  foreach level $::levels {
    set packed [zlib compress $data $level]
    if {[coreZlib decompress $packed] ne $data || [zlib decompress $packed] ne $data} {
      error "level $level: round trip differs"
    }
    set core {}
    set ours {}
    set cpuCore 0
    set cpuOurs 0
    set runs [expr {5 * $::reps}]
    for {set i 0} {$i < $runs} {incr i} {
      set c [cpuNow]
      lappend core [lindex [time {coreZlib decompress $packed}] 0]
      set c1 [cpuNow]
      lappend ours [lindex [time {zlib decompress $packed}] 0]
      set c2 [cpuNow]
      incr cpuCore [expr {$c1 - $c}]
      incr cpuOurs [expr {$c2 - $c1}]
    }
    dict set out $level [list [median $ours] [median $core] \
      [expr {$cpuOurs / 1e3 / $runs}] [expr {$cpuCore / 1e3 / $runs}]]
  }
  return $out
}
proc median {list} {
  set s [lsort -real $list]
  return [expr {[lindex $s [expr {[llength $s] / 2}]] / 1e3}]
}

if {[lindex $argv 0] eq "-measure"} {
  puts [measure [lindex $argv 1]]
  exit
}
if {[lindex $argv 0] eq "-side"} {
  puts [side [lindex $argv 1]]
  exit
}

set stock [expr {[llength $argv] ? [lindex $argv 0] : "tclsh8.6"}]
set file [file join [pwd] zlib_bench_data.bin]
set f [open $file wb]
puts -nonewline $f [mixedData]
close $f
# Rounds alternate between the two shells so that a busy machine weighs on
# both alike; each figure is the best over all rounds.
proc merge {old new} {
  dict for {k v} $new {
    if {![dict exists $old $k] || $v < [dict get $old $k]} {dict set old $k $v}
  }
  return $old
}
set core {}
set ours {}
for {set round 0} {$round < $rounds} {incr round} {
  set core [merge $core [exec $stock [info script] -measure $file]]
  set ours [merge $ours [exec [info nameofexecutable] [info script] -measure $file]]
}
set sideBySide [exec [info nameofexecutable] [info script] -side $file]
set loadavg [exec cat /proc/loadavg]
file delete $file

set mib [expr {16.0}]
puts "zlib on 16 MiB mixed text+binary, best of $rounds x $reps; times in ms, ratio = package / stock tclsh8.6"
puts "(sized buf: the package given the full 16 MiB; stock: the faster of its default and its largest chunk, 65536)"
puts [format "%-28s %10s %10s %7s" case package stock ratio]
foreach level $levels {
  # The stock command's best decompression, whichever way it was called.
  dict set core best$level [expr {min([dict get $core sufficient$level], [dict get $core default$level])}]
  dict set ours best$level [dict get $ours sufficient$level]
  if {[dict get $ours size$level] != [dict get $core size$level]} {
    puts "level $level: compressed sizes differ"
  }
  foreach {key label} [list compress$level "compress -$level" \
      best$level "decompress -$level, sized buf" \
      default$level "decompress -$level, default"] {
    set a [dict get $ours $key]
    set b [dict get $core $key]
    puts [format "%-28s %10.1f %10.1f %6.2fx" $label [expr {$a * 1e3}] [expr {$b * 1e3}] [expr {$a / $b}]]
  }
  puts [format "%-28s %10.0f MiB/s streaming (64 KiB drains) vs %.0f MiB/s one-shot" \
    "  level $level output rate" [expr {$mib / [dict get $ours stream$level]}] \
    [expr {$mib / [dict get $ours sufficient$level]}]]
}
puts ""
puts "decompress without a size, the package beside the interpreter's own zlib in one process,"
puts "[expr {5 * $reps}] runs each in turn; median wall ms (mean CPU ms); load average [lrange $loadavg 0 2]"
puts [format "%-28s %18s %18s %7s" case package core ratio]
dict for {level v} $sideBySide {
  lassign $v ours core cpuOurs cpuCore
  puts [format "%-28s %8.1f (%7.1f) %8.1f (%7.1f) %6.2fx" "decompress -$level, no size" \
    $ours $cpuOurs $core $cpuCore [expr {$ours / $core}]]
}
