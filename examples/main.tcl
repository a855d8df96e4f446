# The sample installer: copies the files bundled under payload/ in the kit
# into a target folder. Built from this folder by scripts/demo.sh:
#   velmox-build build examples -o sample-installer
#   ./sample-installer --prefix /tmp/somewhere --unattended

set product "velmox sample"
set payload [file join [::tcl::kitpath] payload]
# Files below these folders get the executable bits when installed.
set executableDirs {bin}

proc usage {} {
    set me [file tail [info nameofexecutable]]
    return "Usage: $me ?--prefix DIR? ?--unattended? ?--list? ?--help?

Installs $::product into DIR (default: \$HOME/.local).
  --prefix DIR   the folder to install into; created when missing
  --unattended   ask nothing (the default when not run from a terminal)
  --list         list the bundled files and exit
  --help         show this text and exit"
}

proc fail {message {status 1}} {
    puts stderr "[file tail [info nameofexecutable]]: $message"
    exit $status
}

proc isTerminal {chan} {
    # Only terminal channels have a -mode option.
    expr {![catch {chan configure $chan -mode}]}
}

# The bundled files, relative to payload/, sorted.
proc bundled {dir {prefix ""}} {
    set out {}
    foreach path [lsort [glob -nocomplain -directory $dir *]] {
        set rel [expr {$prefix eq "" ? [file tail $path] : "$prefix/[file tail $path]"}]
        if {[file isdirectory $path]} {
            lappend out {*}[bundled $path $rel]
        } else {
            lappend out $rel
        }
    }
    return $out
}

proc showProgress {done total name} {
    set width 30
    set filled [expr {$total ? $width * $done / $total : $width}]
    set bar [string repeat # $filled][string repeat . [expr {$width - $filled}]]
    set pct [expr {$total ? 100 * $done / $total : 100}]
    puts -nonewline stdout [format "\r\[%s\] %3d%% %-40.40s" $bar $pct $name]
    flush stdout
}

# Copies one file through a temporary name, so that a failure never leaves
# a half-written file under the real name.
proc installFile {src dst executable} {
    file mkdir [file dirname $dst]
    set part $dst.part
    try {
        set in [open $src rb]
        set out [open $part wb]
        chan copy $in $out
        close $out
        close $in
        if {$executable} {
            file attributes $part -permissions 0755
        }
        file rename -force $part $dst
    } on error {message} {
        catch {close $out}
        catch {close $in}
        catch {file delete $part}
        return -code error $message
    }
}

set prefix [file join [expr {[info exists env(HOME)] ? $env(HOME) : "."}] .local]
set unattended [expr {![isTerminal stdin]}]
set listOnly 0
for {set i 0} {$i < $argc} {incr i} {
    set arg [lindex $argv $i]
    switch -- $arg {
        --help { puts [usage]; exit 0 }
        --list { set listOnly 1 }
        --unattended { set unattended 1 }
        --prefix {
            if {[incr i] >= $argc} { fail "--prefix needs a folder\n[usage]" 2 }
            set prefix [lindex $argv $i]
        }
        default { fail "unknown argument \"$arg\"\n[usage]" 2 }
    }
}

set files [bundled $payload]
if {$listOnly} {
    foreach rel $files {
        puts [format "%10d  %s" [file size [file join $payload $rel]] $rel]
    }
    exit 0
}

if {!$unattended} {
    puts -nonewline "Install $product ([llength $files] files) into $prefix? \[Y/n/other folder\] "
    flush stdout
    set answer [string trim [gets stdin]]
    switch -nocase -glob -- $answer {
        "" - y - yes {}
        n - no { fail "installation cancelled" }
        default { set prefix $answer }
    }
}

set prefix [file normalize $prefix]
if {[file exists $prefix] && ![file isdirectory $prefix]} {
    fail "cannot install into $prefix: it is not a folder"
}
set progress [isTerminal stdout]
set done 0
foreach rel $files {
    if {$progress} { showProgress $done [llength $files] $rel }
    set executable [expr {[lindex [file split $rel] 0] in $executableDirs}]
    if {[catch {installFile [file join $payload $rel] [file join $prefix $rel] $executable} message]} {
        if {$progress} { puts "" }
        fail "installation failed at $rel: $message"
    }
    incr done
}
if {$progress} {
    showProgress $done [llength $files] ""
    puts ""
}
puts "Installed $product: [llength $files] files into $prefix"
exit 0
