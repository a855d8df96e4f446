# The sample installer: copies the files bundled under payload/ in the kit
# into a folder, with their permission bits and symbolic links, and can take
# them away again. Built from this folder by scripts/demo.sh:
#   velmox-build build examples -o sample-installer
#   ./sample-installer --prefix=/tmp/somewhere --unattended
#
# Start your own installer from this file. The work is done by the
# procedures in the namespace `install`, which ask nothing and print
# nothing; the dialogue on the terminal is the part after them. Another
# front end (a Tk wizard, say) can drive the same procedures.

load {} velmoxos ;# signals, free space, terminal size

namespace eval install {
    variable product "velmox sample"
    variable payload [file join [::tcl::kitpath] payload]
    # What was installed, written beside the files: --uninstall reads it.
    variable record share/velmox-sample/uninstall.list
    # Files are copied in pieces of this size; a Ctrl-C is seen between them.
    variable piece [expr {1 << 20}]
}

# `rel` (a relative path with "/" between its parts) below `dir`. Each part
# goes through ./ so that a name like ~x stays a name: Tcl would take it
# for a user's home folder.
proc install::Path {dir rel} {
    set path $dir
    foreach part [split $rel /] {
        if {[string index $part 0] eq "~"} {
            set part ./$part
        }
        set path [file join $path $part]
    }
    return $path
}

# The bundled entries, sorted, as {kind rel} with kind dir, file or link.
proc install::Bundled {{rel ""}} {
    variable payload
    set dir [Path $payload $rel]
    set entries {}
    set names [glob -nocomplain -tails -directory $dir * .*]
    foreach name [lsort [lsearch -all -inline -not -regexp $names {^\.\.?$}]] {
        # Tails of names that start with ~ may come back as ./~name.
        set name [regsub {^\./} $name ""]
        if {$name eq ""} continue
        set sub [expr {$rel eq "" ? $name : "$rel/$name"}]
        set path [Path $payload $sub]
        if {![catch {file readlink $path}]} {
            lappend entries [list link $sub]
        } elseif {[file isdirectory $path]} {
            lappend entries [list dir $sub] {*}[Bundled $sub]
        } else {
            lappend entries [list file $sub]
        }
    }
    return $entries
}

# Checks that the bundle can go into `prefix`; returns the bytes it needs.
proc install::Plan {prefix entries} {
    if {[file exists $prefix] && ![file isdirectory $prefix]} {
        error "cannot install into $prefix: it is not a folder"
    }
    set bytes 0
    foreach entry $entries {
        lassign $entry kind rel
        set dst [Path $prefix $rel]
        set there [expr {[file exists $dst] || ![catch {file readlink $dst}]}]
        if {$kind eq "dir" && $there && ![file isdirectory $dst]} {
            error "cannot install $rel into $prefix: a file is in the way of that folder"
        }
        if {$kind ne "dir" && $there && [file isdirectory $dst] && [catch {file readlink $dst}]} {
            error "cannot install $rel into $prefix: a folder is in the way of that file"
        }
        if {$kind eq "file"} {
            # Whole blocks of 4 KiB, as most file systems count them.
            incr bytes [expr {([file size [Path $::install::payload $rel]] + 4095) / 4096 * 4096}]
        }
    }
    return $bytes
}

# Fails when the file system that will hold `prefix` has less than `bytes`
# free (plus a little, for folders).
proc install::CheckSpace {prefix bytes} {
    set at $prefix
    while {![file exists $at]} {
        set at [file dirname $at]
    }
    set free [velmox::diskfree $at]
    set need [expr {$bytes + (1 << 20)}]
    if {$free < $need} {
        error [format "not enough free space in %s: %.1f MB needed, %.1f MB free" \
            $at [expr {$need / 1e6}] [expr {$free / 1e6}]]
    }
}

# Installs the bundle into `prefix`: every file is written aside first
# (NAME.velmox-part), and only when all are there are they renamed into
# place, so that a failure or an interruption (Ctrl-C, SIGTERM) leaves
# what was there before. `progress` is called with the number of files
# done, their total and the current name. Raises an error, or the error
# {VELMOX INTERRUPTED SIGNAL} after a signal, having removed what it wrote.
proc install::Install {prefix entries progress} {
    variable piece
    variable record
    set made {}   ;# what to remove when it does not finish: {dir PATH} or {part PATH}
    set total [llength [lsearch -all -index 0 $entries file]]
    set done 0
    velmox::signal trap {INT TERM HUP}
    try {
        if {![file isdirectory $prefix]} {
            MakeDirs $prefix made
        }
        foreach entry $entries {
            lassign $entry kind rel
            set dst [Path $prefix $rel]
            switch -- $kind {
                dir {
                    if {![file isdirectory $dst]} { MakeDirs $dst made }
                }
                file {
                    {*}$progress $done $total $rel
                    set src [Path $::install::payload $rel]
                    lappend made [list part $dst.velmox-part]
                    set in [open $src rb]
                    set out [open $dst.velmox-part wb]
                    try {
                        while {![eof $in]} {
                            chan copy $in $out -size $piece
                            Interrupted
                        }
                    } finally {
                        close $in
                        close $out
                    }
                    file attributes $dst.velmox-part -permissions [file attributes $src -permissions]
                    incr done
                }
            }
            Interrupted
        }
        # The record: files and links, and the folders this install made
        # (relative to the prefix; "." is the prefix itself).
        set recordPath [Path $prefix $record]
        if {![file isdirectory [file dirname $recordPath]]} {
            MakeDirs [file dirname $recordPath] made
        }
        lappend made [list part $recordPath.velmox-part]
        set f [open $recordPath.velmox-part w]
        foreach entry $entries {
            if {[lindex $entry 0] ne "dir"} { puts $f $entry }
        }
        foreach entry $made {
            lassign $entry kind dir
            if {$kind ne "dir"} {
                continue
            } elseif {$dir eq $prefix} {
                puts $f [list dir .]
            } elseif {[string first $prefix/ $dir] == 0} {
                puts $f [list dir [string range $dir [string length $prefix/] end]]
            }
        }
        puts $f [list file $record]
        close $f
        # Everything is written: into place, then the links.
        # (A signal now is let be: the install is as good as complete.)
        foreach entry [concat $entries [list [list file $record]]] {
            lassign $entry kind rel
            set dst [Path $prefix $rel]
            if {$kind eq "file"} {
                # A link there goes: renaming onto a link to a folder would
                # move the file into that folder.
                if {![catch {file readlink $dst}]} { file delete $dst }
                file rename -force $dst.velmox-part $dst
            }
        }
        MakeLinks $prefix $entries
        {*}$progress $done $total ""
    } on error {message options} {
        Remove $made
        return -options $options $message
    } finally {
        velmox::signal default {INT TERM HUP}
    }
}

# Raises the interruption error when a signal came.
proc install::Interrupted {} {
    set caught [velmox::signal pending]
    if {[llength $caught]} {
        return -code error -errorcode [list VELMOX INTERRUPTED [lindex $caught 0]] \
            "interrupted by SIG[lindex $caught 0]"
    }
}

# Creates `dir` and its missing parents, noting each in the list `madeVar`.
proc install::MakeDirs {dir madeVar} {
    upvar 1 $madeVar made
    set parent [file dirname $dir]
    if {$parent ne $dir && ![file isdirectory $parent]} {
        MakeDirs $parent made
    }
    file mkdir $dir
    lappend made [list dir $dir]
}

# Creates the bundle's links. Tcl makes a link only to a target that
# exists, so a link to a link waits for that one.
proc install::MakeLinks {prefix entries} {
    set links [lsearch -all -inline -index 0 $entries link]
    while {[llength $links]} {
        set left {}
        foreach entry $links {
            set rel [lindex $entry 1]
            set dst [Path $prefix $rel]
            set target [file readlink [Path $::install::payload $rel]]
            if {[file exists $dst] || ![catch {file readlink $dst}]} {
                file delete $dst
            }
            if {[catch {file link -symbolic $dst $target}]} {
                lappend left $entry
            }
        }
        if {[llength $left] == [llength $links]} {
            error "cannot create the link [lindex $left 0 1]: its target does not exist"
        }
        set links $left
    }
}

# Removes what an unfinished install wrote: parts, then the folders it
# made, newest first, if they are empty.
proc install::Remove {made} {
    foreach entry [lreverse $made] {
        lassign $entry kind path
        switch -- $kind {
            part { file delete $path }
            dir { catch {file delete $path} }
        }
    }
}

# Removes what the record in `prefix` lists: files and links, then the
# folders that the install made, if they are empty.
proc install::Uninstall {prefix} {
    variable record
    set path [Path $prefix $record]
    if {![file isfile $path]} {
        error "nothing to uninstall in $prefix: $record is missing"
    }
    set f [open $path]
    set entries [split [string trimright [read $f] \n] \n]
    close $f
    set removed 0
    foreach entry $entries {
        lassign $entry kind rel
        # Only paths below the prefix: the record is a file anyone may edit.
        if {[file pathtype $rel] ne "relative" || ".." in [split $rel /]} {
            continue
        }
        set dst [Path $prefix $rel]
        if {$kind in {file link} && (![catch {file readlink $dst}] || [file isfile $dst])} {
            file delete $dst
            incr removed
        }
    }
    foreach entry [lreverse $entries] {
        lassign $entry kind rel
        if {$kind eq "dir" && [file pathtype $rel] eq "relative" && ".." ni [split $rel /]} {
            catch {file delete [expr {$rel eq "." ? $prefix : [Path $prefix $rel]}]} ;# only when empty
        }
    }
    return $removed
}

# ---- The dialogue on the terminal ----

proc me {} { file tail [info nameofexecutable] }

proc usage {} {
    return "Usage: [me] ?--prefix=DIR? ?--unattended? ?--verbose?
       [me] --uninstall ?--prefix=DIR? ?--unattended?
       [me] --list | --help

Installs $::install::product into DIR (default: \$HOME/.local).
  --prefix=DIR   the folder to install into; created when missing
  --unattended   ask nothing (the default when not run from a terminal)
  --verbose      name each file as it is installed
  --uninstall    remove what an earlier install put into DIR
  --list         list the bundled files and exit
  -h, --help     show this text and exit"
}

proc fail {message {status 1}} {
    puts stderr "[me]: $message"
    exit $status
}

proc isTerminal {chan} {
    # Only terminal channels have a -mode option.
    expr {![catch {chan configure $chan -mode}]}
}

# Asks on the terminal, also when standard output goes elsewhere; returns
# the answer, or raises an error at end of input (Ctrl-D).
proc ask {question} {
    if {[catch {open /dev/tty w} tty]} {
        set tty stderr
    }
    puts -nonewline $tty "$question "
    flush $tty
    if {$tty ne "stderr"} { close $tty }
    if {[gets stdin answer] < 0} {
        error "no answer"
    }
    string trim $answer
}

# One line of progress, as wide as the terminal allows.
proc showProgress {done total name} {
    if {[catch {lindex [velmox::termsize stdout] 0} width] || $width < 20} {
        set width 80
    }
    set pct [expr {$total ? 100 * $done / $total : 100}]
    set barWidth [expr {min(30, $width / 3)}]
    set filled [expr {$barWidth * $pct / 100}]
    set line [format "\[%s%s\] %3d%% %s" [string repeat # $filled] \
        [string repeat . [expr {$barWidth - $filled}]] $pct $name]
    # Clear the line and rewrite it, one column short of the edge, so that
    # the terminal never wraps it.
    puts -nonewline "\r[string range $line 0 [expr {$width - 2}]]\033\[K"
    flush stdout
}

proc listFiles {} {
    # When a reader such as head stops reading, end quietly, as Unix
    # programs do, rather than report a broken pipe.
    velmox::signal default PIPE
    foreach entry [install::Bundled] {
        lassign $entry kind rel
        switch -- $kind {
            file { puts [format "%10d  %s" [file size [install::Path $::install::payload $rel]] $rel] }
            link { puts [format "%10s  %s -> %s" link $rel [file readlink [install::Path $::install::payload $rel]]] }
        }
    }
}

proc main {argv} {
    set prefix [file join [expr {[info exists ::env(HOME)] ? $::env(HOME) : "."}] .local]
    set unattended [expr {![isTerminal stdin]}]
    set verbose 0
    set action install
    for {set i 0} {$i < [llength $argv]} {incr i} {
        set arg [lindex $argv $i]
        switch -glob -- $arg {
            -h - --help { puts [usage]; exit 0 }
            --list { set action list }
            --uninstall { set action uninstall }
            --unattended { set unattended 1 }
            --verbose { set verbose 1 }
            --prefix=* { set prefix [string range $arg 9 end] }
            --prefix {
                if {[incr i] >= [llength $argv]} { fail "--prefix needs a folder\n[usage]" 2 }
                set prefix [lindex $argv $i]
            }
            default { fail "unknown argument \"$arg\"\n[usage]" 2 }
        }
    }
    if {$action eq "list"} {
        listFiles
        exit 0
    }
    if {$action eq "uninstall"} {
        set prefix [file normalize $prefix]
        if {!$unattended && [catch {ask "Remove $::install::product from $prefix? \[y/N\]"} answer]} {
            fail "cancelled"
        }
        if {!$unattended && ![string match -nocase y* $answer]} {
            fail "cancelled"
        }
        if {[catch {install::Uninstall $prefix} message]} {
            fail $message
        }
        puts "Removed $::install::product: $message files from $prefix"
        exit 0
    }
    set entries [install::Bundled]
    set files [llength [lsearch -all -index 0 $entries file]]
    if {!$unattended} {
        if {[catch {ask "Install $::install::product ($files files) into $prefix? \[Y/n/other folder\]"} answer]} {
            fail "installation cancelled"
        }
        switch -nocase -glob -- $answer {
            "" - y - yes {}
            n - no { fail "installation cancelled" }
            default { set prefix $answer }
        }
    }
    set prefix [file normalize $prefix]
    if {[catch {install::CheckSpace $prefix [install::Plan $prefix $entries]} message]} {
        fail $message
    }
    if {[isTerminal stdout]} {
        set progress showProgress
    } elseif {$verbose} {
        set progress {apply {{done total name} { if {$name ne ""} { puts "installing $name" } }}}
    } else {
        set progress {apply {args {}}}
    }
    try {
        install::Install $prefix $entries $progress
    } trap {VELMOX INTERRUPTED} {- options} {
        if {[isTerminal stdout]} { puts "" }
        puts stderr "[me]: interrupted; removed what this install had written"
        # End as the signal would have ended us: the shell then knows.
        velmox::signal raise [lindex [dict get $options -errorcode] 2]
        exit 1
    } on error {message} {
        if {[isTerminal stdout]} { puts "" }
        fail "installation failed: $message"
    }
    if {[isTerminal stdout]} { puts "" }
    puts "Installed $::install::product: $files files into $prefix"
}

main $argv
exit 0
