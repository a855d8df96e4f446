# Helpers of the whole-process tests of the runtime: they write archives
# through the project's engine (tests/tools/mkarchive), append them to copies
# of the runtime and run the result as a process. Run by Debian's tclsh8.6.
package require tcltest 2
namespace import ::tcltest::*

set ::runtime $env(VELMOX_RUNTIME)
set ::mkarchiveTool [expr {[info exists env(VELMOX_MKARCHIVE)] ? $env(VELMOX_MKARCHIVE) : ""}]
# Command prefix that runs a built program (qemu for i386 on this kernel).
set ::emu [lsearch -all -inline -not [split $env(VELMOX_RUN) ";"] {}]
source [file join [file dirname [info script]] .. failuremessage.tcl]
set ::tclLib /usr/share/tcltk/tcl8.6
set ::timeout 60

# A fresh folder for one test file's files.
proc workdir {name} {
    set dir [file join [pwd] work-$name]
    file delete -force $dir
    file mkdir $dir
    # The captured streams of `run` live there too: CTest runs several of
    # these files at once in the same folder.
    set ::runDir $dir
    return $dir
}

proc writeFile {path data {binary 1}} {
    set f [open $path w]
    if {$binary} {
        fconfigure $f -translation binary
    }
    puts -nonewline $f $data
    close $f
    return $path
}

proc readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

# Writes an archive: mkarchive's options and NAME SIZE CONTENT triples.
proc archive {path args} {
    exec {*}$::emu $::mkarchiveTool $path {*}$args
    return $path
}

# The runtime with `data` (archive bytes and any tail) appended.
proc installer {path data} {
    # Copied by the file system and appended to: building the whole image
    # as one Tcl value would cost far more than the run itself.
    file delete $path
    file copy $::runtime $path
    set f [open $path {WRONLY APPEND BINARY}]
    puts -nonewline $f $data
    close $f
    file attributes $path -permissions 0755
    return $path
}

# A directory kit: files given as name/text pairs.
proc kitdir {path args} {
    file delete -force $path
    file mkdir $path
    foreach {name text} $args {
        writeFile [file join $path $name] $text 0
    }
    return $path
}

# The usual boot record: library scripts from Debian, the kit's files under
# a directory kit (the archive is not mounted by this runtime's own code).
proc bootRecord {kit {extra ""}} {
    return "set ::tcl_library [list $::tclLib]\n$extra\n::tcl::kitpath [list $kit]\n"
}

# An installer whose single boot record points at the directory kit `kit`.
proc kitInstaller {path kit {extra ""}} {
    archive $path.mk boot.tcl = [bootRecord $kit $extra]
    installer $path [readFile $path.mk]
}

# Runs a program as a process and returns a dict of status, stdout and
# stderr. Options before the program:
#   -env {NAME VALUE ...}  set in the environment
#   -unset {NAME ...}      removed from the environment
#   -stdin TEXT            standard input (default: empty)
#   -close {0 2}           descriptors closed in the process
#   -raw                   the program is not run through the emulator
proc run {args} {
    set env {}
    set unset {}
    set stdin ""
    set close {}
    set emu $::emu
    while {[string match -* [lindex $args 0]]} {
        switch -- [lindex $args 0] {
            -env {set env [lindex $args 1]; set args [lrange $args 2 end]}
            -unset {set unset [lindex $args 1]; set args [lrange $args 2 end]}
            -stdin {set stdin [lindex $args 1]; set args [lrange $args 2 end]}
            -close {set close [lindex $args 1]; set args [lrange $args 2 end]}
            -raw {set emu {}; set args [lrange $args 1 end]}
            default {error "bad option [lindex $args 0]"}
        }
    }
    set redir ""
    foreach fd $close {
        append redir " $fd>&-"
    }
    set cmd [list timeout -k 5 $::timeout env]
    foreach name $unset {
        lappend cmd -u $name
    }
    foreach {name value} $env {
        lappend cmd $name=$value
    }
    lappend cmd sh -c "exec \"\$@\"$redir" sh {*}$emu {*}$args
    set out [file join $::runDir run.out]
    set err [file join $::runDir run.err]
    set in [writeFile [file join $::runDir run.in] $stdin]
    set status 0
    if {[catch {exec {*}$cmd <$in >$out 2>$err} msg opts]} {
        set code [dict get $opts -errorcode]
        if {[lindex $code 0] eq "CHILDSTATUS"} {
            set status [lindex $code 2]
        } elseif {[lindex $code 0] eq "CHILDKILLED"} {
            set status "signal [lindex $code 2]"
        } else {
            return -options $opts $msg
        }
    }
    return [dict create status $status stdout [readFile $out] stderr [readFile $err]]
}

# The outcome of a run as a short list: status, stdout, stderr.
proc outcome {r} {
    return [list [dict get $r status] [dict get $r stdout] [dict get $r stderr]]
}

# The outcome of a failed boot without INITDEBUG.
proc failed {{stdout ""}} {
    return [list 1 $stdout "$::failureMessage\n"]
}

# Everything after the failure message's line when INITDEBUG was set: the
# first line of the trace.
proc traceHead {r} {
    set lines [split [dict get $r stderr] \n]
    if {[lindex $lines 0] ne $::failureMessage} {
        return "no failure message: [dict get $r stderr]"
    }
    return [lindex $lines 1]
}

# Runs the runtime with each of `payloads` appended, several processes at a
# time (no environment or stream options); returns their outcomes in order.
proc runMany {dir payloads} {
    set jobs [expr {[info exists ::env(VELMOX_JOBS)] ? $::env(VELMOX_JOBS) : 8}]
    set ::many(results) [lrepeat [llength $payloads] {}]
    set ::many(running) 0
    set next 0
    set free {}
    for {set slot 0} {$slot < $jobs} {incr slot} {
        lappend free $slot
    }
    while {$next < [llength $payloads] || $::many(running) > 0} {
        while {$next < [llength $payloads] && [llength $free] > 0} {
            set free [lassign $free slot]
            set exe [installer $dir/many-$slot [lindex $payloads $next]]
            set cmd [list timeout -k 5 $::timeout {*}$::emu $exe]
            set chan [open |[list {*}$cmd 2> $dir/many-$slot.err < /dev/null] rb]
            fconfigure $chan -blocking 0
            set ::many(out,$chan) ""
            fileevent $chan readable [list manyRead $chan $next $slot $dir]
            incr ::many(running)
            incr next
        }
        vwait ::many(running)
        set free [concat $free $::many(freed)]
        set ::many(freed) {}
    }
    return $::many(results)
}
set ::many(freed) {}

proc manyRead {chan index slot dir} {
    append ::many(out,$chan) [read $chan]
    if {![eof $chan]} {
        return
    }
    fconfigure $chan -blocking 1
    set status 0
    if {[catch {close $chan} msg opts]} {
        set code [dict get $opts -errorcode]
        switch -- [lindex $code 0] {
            CHILDSTATUS {set status [lindex $code 2]}
            CHILDKILLED {set status "signal [lindex $code 2]"}
            default {set status "error $msg"}
        }
    }
    lset ::many(results) $index [list $status $::many(out,$chan) [readFile $dir/many-$slot.err]]
    unset ::many(out,$chan)
    lappend ::many(freed) $slot
    incr ::many(running) -1
}
