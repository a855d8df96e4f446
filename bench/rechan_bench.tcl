# Throughput of rechan channels beside the interpreter's own reflected
# channels (`chan create`), same handler, same process: 64 MiB read and
# written in 64 KiB pieces. Usage: velmox-testsh rechan_bench.tcl
load {} rechan

set pieceSize 65536
set total [expr {64 * 1024 * 1024}]
set piece [string repeat [binary format H2 5a] $pieceSize]
set piece [binary format a* $piece]

# One handler serves both kinds: the two protocols share read and write.
proc handler {op chan args} {
    switch -- $op {
        read {
            set n [lindex $args 0]
            if {$n == $::pieceSize} {return $::piece}
            return [string range $::piece 0 [expr {$n - 1}]]
        }
        write {return [string length [lindex $args 0]]}
        initialize {return {initialize finalize watch read write blocking}}
    }
}

proc open_rechan {} {rechan handler 6}
proc open_chan {} {chan create {read write} handler}

# Seconds to move $::total bytes one way through a fresh channel.
proc measure {open direction buffersize} {
    set c [$open]
    fconfigure $c -translation binary -buffering none -blocking 0 -buffersize $buffersize
    set n [expr {$::total / $::pieceSize}]
    set t0 [clock microseconds]
    if {$direction eq "read"} {
        for {set i 0} {$i < $n} {incr i} {
            if {[string length [read $c $::pieceSize]] != $::pieceSize} {error "short read"}
        }
    } else {
        for {set i 0} {$i < $n} {incr i} {puts -nonewline $c $::piece}
    }
    set t [expr {([clock microseconds] - $t0) / 1e6}]
    close $c
    return $t
}

# Best of five runs each, the two kinds taking turns so that both see the
# same machine load.
puts [format "%-6s %-10s %12s %12s %8s" op buffersize "rechan MiB/s" "chan MiB/s" ratio]
foreach buffersize {4096 65536} {
    foreach direction {read write} {
        set tr Inf
        set tc Inf
        for {set run 0} {$run < 5} {incr run} {
            set tr [expr {min($tr, [measure open_rechan $direction $buffersize])}]
            set tc [expr {min($tc, [measure open_chan $direction $buffersize])}]
        }
        puts [format "%-6s %-10d %12.1f %12.1f %7.2fx" $direction $buffersize \
            [expr {64 / $tr}] [expr {64 / $tc}] [expr {$tc / $tr}]]
    }
}
