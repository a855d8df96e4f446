# Runs damaged installers many at a time, for the corrupt-installer tests.
# The test sets before sourcing: work (a scratch folder), run (emulator
# prefix), jobs (processes at a time), timeout (seconds per process), and
# stub (a runtime file that every case's installer starts with).

proc readBytes {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}
proc writeBytes {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}

set stubLength [file size $stub]
# Writes an installer: the runtime is copied once per file; a file used
# before only has the part after the runtime replaced (no process runs it
# at that time).
proc writeInstaller {path bytes} {
    if {![file exists $path]} {
        file copy -force $::stub $path
        file attributes $path -permissions 0755
    }
    set f [open $path r+]
    fconfigure $f -translation binary
    chan truncate $f $::stubLength
    seek $f 0 end
    puts -nonewline $f $bytes
    close $f
}

# Runs every case {name bytes ...} (bytes follow the runtime) with up to
# $jobs installers at a time. `judge` is a command prefix called with the
# case, the exit status (a number, "signal N" or "error MESSAGE"), stdout
# and stderr; it returns whether the outcome is allowed. With `bytesOf`, a
# command prefix called with the case, each case's bytes are made only
# when it runs (thousands of cases need not be held at once). Returns the
# list of cases whose outcome is not allowed, each with what happened;
# their installers are kept as failed-NAME in the work folder.
set durations {}
proc runCases {cases judge {bytesOf {}}} {
    global jobs pending bad
    set bad {}
    set pending 0
    set i 0
    set ::freeSlots {}
    for {set k 0} {$k < $jobs} {incr k} { lappend ::freeSlots $k }
    foreach case $cases {
        while {$pending >= $jobs} { vwait pending }
        startCase $i $case $judge $bytesOf
        incr i
    }
    while {$pending > 0} { vwait pending }
    # The slowest cases show a reader that works too hard on bad input.
    set slow [lrange [lsort -integer -decreasing -index 0 $::durations] 0 2]
    puts "[llength $cases] cases; slowest (ms): [join $slow {, }]"
    set ::durations {}
    return $bad
}
proc startCase {i case judge bytesOf} {
    global work run timeout pending
    lassign $case name bytes
    if {$bytesOf ne ""} {
        set bytes [{*}$bytesOf $case]
    }
    set slot [lindex $::freeSlots 0]
    set ::freeSlots [lrange $::freeSlots 1 end]
    set exe $work/slot$slot
    writeInstaller $exe $bytes
    set cmd [list timeout -k 5 $timeout {*}$run $exe 2> $exe.err]
    set chan [open |$cmd r]
    fconfigure $chan -translation binary
    incr pending
    fileevent $chan readable [list caseOutput $chan $slot $case $judge]
    set ::out($chan) ""
    set ::started($chan) [clock milliseconds]
}
proc caseOutput {chan slot case judge} {
    global work pending bad
    append ::out($chan) [read $chan]
    if {![eof $chan]} return
    fconfigure $chan -blocking 1
    set status 0
    if {[catch {close $chan} msg opts]} {
        set code [dict get $opts -errorcode]
        switch -- [lindex $code 0] {
            CHILDSTATUS { set status [lindex $code 2] }
            CHILDKILLED { set status "signal [lindex $code 2]" }
            default { set status "error $msg" }
        }
    }
    set ms [expr {[clock milliseconds] - $::started($chan)}]
    unset ::started($chan)
    set name [lindex $case 0]
    lappend ::durations [list $ms $name]
    set exe $work/slot$slot
    set err [readBytes $exe.err]
    set out $::out($chan)
    unset ::out($chan)
    if {![{*}$judge $case $status $out $err]} {
        if {$status eq "124"} { set status timeout }
        lappend bad [list $name status $status stdout $out stderr [string range $err 0 400]]
        file copy -force $exe $work/failed-[string map {" " _ / _} $name]
    }
    lappend ::freeSlots $slot
    incr pending -1
}

# A fixed-seed generator of its own, so the cases are the same everywhere.
proc rnd {n} {
    global seed
    set seed [expr {($seed * 1103515245 + 12345) & 0x7FFFFFFF}]
    return [expr {($seed >> 8) % $n}]
}
proc poke {data at bytes} {
    return [string replace $data $at [expr {$at + [string length $bytes] - 1}] $bytes]
}
proc randomBytes {n} {
    set s ""
    for {set k 0} {$k < $n} {incr k} { append s [binary format c [rnd 256]] }
    return $s
}
# A byte value that differs from the one at `at`.
proc otherByte {data at} {
    binary scan [string index $data $at] cu old
    return [binary format c [expr {($old + 1 + [rnd 255]) & 0xFF}]]
}
