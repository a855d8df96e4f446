# Helpers of the whole-process tests of velmox-build, run by a stock tclsh:
# the programs under test run through VELMOX_RUN (the emulator for i386 on
# a 64-bit-only kernel). The sourcing file sets ::work, its folder.
package require tcltest 2
namespace import ::tcltest::*

set builder $env(VELMOX_BUILDER)
set runtime $env(VELMOX_RUNTIME)
set arch $env(VELMOX_ARCH)
set emulator [split $env(VELMOX_RUN) ";"]
set source $env(VELMOX_SOURCE)
# Under the emulator the builder cannot start the installers it makes
# (verify's start, run): the emulator runs one program, and this kernel
# cannot run the i386 programs that program starts.
testConstraint childrenRun [expr {[llength $emulator] == 0}]
source [file join [file dirname [info script]] .. .. tests failuremessage.tcl]

# Runs a program; returns {status stdout stderr}. Options: -stdin TEXT,
# -env DICT (variables set for this run only), -host 1 (a host program
# that is given the emulator itself, such as strace).
proc run {args} {
    set stdin ""
    set envs {}
    set host 0
    while {[string match -* [lindex $args 0]]} {
        set args [lassign $args opt value]
        switch -- $opt { -stdin { set stdin $value } -env { set envs $value } -host { set host $value } }
    }
    set prefix [expr {$host ? {} : $::emulator}]
    set saved {}
    dict for {k v} $envs {
        if {[info exists ::env($k)]} { dict set saved $k $::env($k) }
        set ::env($k) $v
    }
    set out [file join $::work stdout.txt]
    set err [file join $::work stderr.txt]
    set status 0
    try {
        exec {*}$prefix {*}$args << $stdin > $out 2> $err
    } trap CHILDSTATUS {- opts} {
        set status [lindex [dict get $opts -errorcode] 2]
    } finally {
        dict for {k v} $envs {
            if {[dict exists $saved $k]} { set ::env($k) [dict get $saved $k] } else { unset ::env($k) }
        }
    }
    list $status [string trimright [slurp $out] \n] [string trim [slurp $err]]
}

proc build {folder out args} {
    run $::builder build $folder -o $out --runtime $::runtime {*}$args
}

# A folder made of {relative-path content ...}.
proc folder {name files} {
    set dir [file join $::work $name]
    file delete -force $dir
    file mkdir $dir
    foreach {rel content} $files {
        file mkdir [file dirname [file join $dir $rel]]
        set f [open [file join $dir $rel] wb]
        puts -nonewline $f $content
        close $f
    }
    return $dir
}

proc slurp {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

