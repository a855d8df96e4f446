# The sample installer: copies the files bundled under payload/ in the kit
# into a folder, with their permission bits and symbolic links, and can take
# them away again. Built from this folder by scripts/demo.sh:
#   velmox-build build examples -o sample-installer
#   ./sample-installer --prefix=/tmp/somewhere --unattended
#
# Start your own installer from this file. The work is done by the
# procedures in the namespace `install`, which ask nothing and print
# nothing. Two front ends drive them: a wizard in a window, when there is a
# display and the installer carries Tk (velmox-build build --tk), and the
# dialogue on the terminal otherwise.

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

# The bytes the bundle takes on disk, in whole blocks of 4 KiB, as most
# file systems count them.
proc install::Need {entries} {
    set bytes 0
    foreach entry [lsearch -all -inline -index 0 $entries file] {
        incr bytes [expr {([file size [Path $::install::payload [lindex $entry 1]]] + 4095) / 4096 * 4096}]
    }
    return $bytes
}

# Checks that the bundle can go into `prefix`; returns the bytes it needs.
proc install::Plan {prefix entries} {
    if {[file exists $prefix] && ![file isdirectory $prefix]} {
        error "cannot install into $prefix: it is not a folder"
    }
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
    }
    return [Need $entries]
}

# Fails when the file system that will hold `prefix` has less than `bytes`
# free (plus a little, for folders).
proc install::CheckSpace {prefix bytes} {
    set at [Existing $prefix]
    set free [velmox::diskfree $at]
    set need [expr {$bytes + (1 << 20)}]
    if {$free < $need} {
        error [format "not enough free space in %s: %.1f MB needed, %.1f MB free" \
            $at [expr {$need / 1e6}] [expr {$free / 1e6}]]
    }
}

# The nearest folder of `path` or above it that exists: the one whose file
# system will hold it.
proc install::Existing {path} {
    while {![file exists $path] && [file dirname $path] ne $path} {
        set path [file dirname $path]
    }
    return $path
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
    return "Usage: [me] ?--prefix=DIR? ?--gui|--no-gui? ?--unattended? ?--verbose?
       [me] --uninstall ?--prefix=DIR? ?--unattended?
       [me] --list | --help

Installs $::install::product into DIR (default: \$HOME/.local), in a
window when there is a display, else on the terminal.
  --prefix=DIR   the folder to install into; created when missing
  --gui          in a window, or fail when none can open
  --no-gui       on the terminal, also when there is a display
  --unattended   ask nothing, on the terminal (the default when not run
                 from a terminal and without a display)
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

# ---- The wizard in a window ----

# Why the wizard cannot be shown, or "" once Tk is loaded and the window
# can open.
proc guiProblem {} {
    if {![info exists ::env(DISPLAY)] || $::env(DISPLAY) eq ""} {
        return "no display (DISPLAY is not set)"
    }
    if {[catch {package require Tk} message]} {
        if {[string match "can't find package Tk*" $message]} {
            return "this installer carries no Tk (velmox-build build --tk)"
        }
        return [lindex [split $message \n] 0]
    }
    return ""
}

namespace eval wizard {
    variable action ""    ;# the button last pressed: back, next or cancel
    variable prefix ""    ;# the destination, as typed
    variable space ""     ;# what the bundle needs and what is free there
    variable problem ""   ;# why the destination cannot be used
    variable done 0       ;# files copied, and the one being copied
    variable current ""
}

# Sizes for people, in kB, MB or GB.
proc wizard::Size {bytes} {
    if {$bytes < 1e6} {
        return [format "%.0f kB" [expr {ceil($bytes / 1e3)}]]
    } elseif {$bytes < 1e9} {
        return [format "%.1f MB" [expr {$bytes / 1e6}]]
    }
    format "%.1f GB" [expr {$bytes / 1e9}]
}

# The window: a heading, the page, and the buttons under a rule. Tk's own
# fonts are sized in pixels, which a screen of twice the density shows at
# half the size; sized in points they follow `tk scaling`, as the distances
# here do ("p": points).
proc wizard::Window {} {
    foreach font [font names] {
        set size [font configure $font -size]
        if {$size < 0} {
            font configure $font -size [expr {max(1, round(-$size * 0.75))}]
        }
    }
    font create WizardHeading {*}[font configure TkDefaultFont]
    font configure WizardHeading -weight bold -size [expr {[font configure TkDefaultFont -size] + 3}]
    ttk::style theme use clam
    ttk::style configure Heading.TLabel -font WizardHeading
    ttk::style configure Problem.TLabel -foreground #b00000

    wm title . "Install $::install::product"
    wm protocol . WM_DELETE_WINDOW [list [namespace which Press] cancel]
    ttk::frame .f -padding 12p
    ttk::label .f.title -style Heading.TLabel
    ttk::frame .f.page -padding {0 9p}
    ttk::separator .f.rule
    ttk::frame .f.nav -padding {0 9p 0 0}
    ttk::button .f.nav.back -text "< Back" -command [list [namespace which Press] back]
    ttk::button .f.nav.next -text "Next >" -default active -command [list [namespace which Press] next]
    ttk::button .f.nav.cancel -text Cancel -command [list [namespace which Press] cancel]
    grid .f.nav.back .f.nav.next .f.nav.cancel -padx {6p 0}
    grid .f.title -sticky w
    grid .f.page -sticky nsew
    grid .f.rule -sticky ew
    grid .f.nav -sticky e
    grid columnconfigure .f 0 -weight 1
    grid rowconfigure .f 1 -weight 1
    pack .f -fill both -expand 1
    bind . <Return> {.f.nav.next invoke}
    bind . <Escape> {.f.nav.cancel invoke}
    # As wide as the paragraphs (360p) with the padding: every page alike.
    wm minsize . [winfo pixels . 384p] [winfo pixels . 230p]
}

proc wizard::Press {button} {
    variable action $button
}

# Starts a page: its heading, an empty body, and the buttons it offers
# (each "" for hidden, or "disabled").
proc wizard::Page {title back next cancel} {
    .f.title configure -text $title
    destroy {*}[winfo children .f.page]
    grid columnconfigure .f.page 0 -weight 1
    foreach {button state} [list back $back cancel $cancel] {
        if {$state eq ""} {
            grid remove .f.nav.$button
        } else {
            grid .f.nav.$button
            .f.nav.$button state [list [expr {$state eq "disabled" ? "" : "!"}]disabled]
        }
    }
    if {$next eq ""} {
        .f.nav.next state disabled
    } else {
        .f.nav.next state !disabled
        .f.nav.next configure -text $next
    }
}

# A paragraph of the page, wrapped to the window's width.
proc wizard::Text {name text args} {
    ttk::label .f.page.$name -text $text -wraplength 360p -justify left {*}$args
    grid .f.page.$name -sticky w -columnspan 2 -pady {0 6p}
}

proc wizard::Welcome {entries} {
    set files [llength [lsearch -all -index 0 $entries file]]
    Page "Welcome" disabled "Next >" normal
    Text intro "This installs $::install::product on this computer:\
        $files files, [Size [install::Need $entries]]."
    Text next "Click Next to choose where it goes, or Cancel to leave without changing anything."
}

proc wizard::Destination {entries} {
    Page "Destination folder" normal "Install" normal
    Text intro "Install $::install::product into this folder (it is created when missing):"
    ttk::entry .f.page.prefix -textvariable [namespace which -variable prefix] -width 40
    ttk::button .f.page.browse -text "Browse..." -command [list [namespace which Browse]]
    grid .f.page.prefix .f.page.browse -sticky ew -pady {0 6p}
    grid configure .f.page.browse -padx {6p 0}
    ttk::label .f.page.space -wraplength 360p -textvariable [namespace which -variable space]
    grid .f.page.space -sticky w -columnspan 2
    ttk::label .f.page.problem -style Problem.TLabel -wraplength 360p \
        -textvariable [namespace which -variable problem]
    grid .f.page.problem -sticky w -columnspan 2 -pady {6p 0}
    # The figures follow what is typed.
    variable prefix
    trace remove variable prefix write [list [namespace which Space] $entries]
    trace add variable prefix write [list [namespace which Space] $entries]
    Space $entries
    focus .f.page.prefix
    .f.page.prefix icursor end
}

# Updates the line of free space for the folder typed so far.
proc wizard::Space {entries args} {
    variable prefix
    variable space
    variable problem ""
    set at [install::Existing [file normalize [string trim $prefix]]]
    if {[catch {velmox::diskfree $at} free]} {
        set space "Needs [Size [install::Need $entries]]"
    } else {
        set space "Needs [Size [install::Need $entries]]; [Size $free] free in $at"
    }
}

proc wizard::Browse {} {
    variable prefix
    set dir [tk_chooseDirectory -parent . -title "Install into" -mustexist 0 \
        -initialdir [install::Existing [file normalize [string trim $prefix]]]]
    if {$dir ne ""} {
        set prefix $dir
    }
}

# Whether the bundle can go into the folder typed; says why not.
proc wizard::Usable {entries} {
    variable prefix
    variable problem
    if {[string trim $prefix] eq ""} {
        set problem "Type or choose a folder."
        return 0
    }
    set dir [file normalize [string trim $prefix]]
    if {[catch {install::CheckSpace $dir [install::Plan $dir $entries]} message]} {
        set problem "[string toupper $message 0 0]."
        return 0
    }
    set prefix $dir
    return 1
}

# Installs with a progress bar; returns {status heading text} for the last
# page. Cancel (or closing the window) stops the copy, and the install
# removes what it wrote.
proc wizard::Install {entries} {
    variable prefix
    variable done 0
    variable current ""
    trace remove variable prefix write [list [namespace which Space] $entries]
    set total [llength [lsearch -all -index 0 $entries file]]
    Page "Installing" disabled "" normal
    Text intro "Installing $::install::product into $prefix."
    ttk::progressbar .f.page.bar -maximum [expr {max(1, $total)}] \
        -variable [namespace which -variable done] -length 360p
    grid .f.page.bar -sticky ew -pady {0 6p}
    ttk::label .f.page.current -textvariable [namespace which -variable current]
    grid .f.page.current -sticky w
    try {
        install::Install $prefix $entries [namespace which Progress]
    } trap {VELMOX CANCELLED} {} {
        return [list 1 "Installation cancelled" "Nothing was installed: what had been written into $prefix was removed."]
    } trap {VELMOX INTERRUPTED} {- options} {
        # End as the signal would have ended us, as on the terminal.
        velmox::signal raise [lindex [dict get $options -errorcode] 2]
        exit 1
    } on error {message} {
        return [list 1 "Installation failed" "[string toupper $message 0 0]. Nothing was installed."]
    }
    list 0 "Finished" "$::install::product is installed in $prefix ($total files).\n\nTo\
        remove it, run this installer with --uninstall --prefix=$prefix"
}

# The progress of install::Install: moves the bar, lets the window redraw
# and take a press of Cancel, which ends the install there.
proc wizard::Progress {n total name} {
    variable current [expr {$name eq "" ? "" : "Copying $name"}]
    variable done $n
    variable action
    update
    if {$action eq "cancel"} {
        return -code error -errorcode {VELMOX CANCELLED} "cancelled"
    }
}

# Runs the wizard on the bundle `entries`, starting with the folder
# `prefix`; returns the exit status.
proc wizard::Run {prefix entries} {
    variable action
    set ::wizard::prefix $prefix
    Window
    set page welcome
    set shown ""
    while 1 {
        if {$page ne $shown} {
            switch -- $page {
                welcome { Welcome $entries }
                destination { Destination $entries }
                install {
                    lassign [Install $entries] status title text
                    Page $title "" Close ""
                    Text result $text
                    set page finish
                }
            }
            set shown $page
        }
        set action ""
        vwait [namespace which -variable action]
        switch -- $page,$action {
            welcome,next { set page destination }
            destination,back { set page welcome }
            destination,next {
                if {[Usable $entries]} { set page install }
            }
            finish,next - finish,cancel { return $status }
            default {
                if {$action eq "cancel"} { return 1 }
            }
        }
    }
}

proc main {argv} {
    set prefix [file join [expr {[info exists ::env(HOME)] ? $::env(HOME) : "."}] .local]
    set unattended [expr {![isTerminal stdin]}]
    set gui auto
    set verbose 0
    set action install
    for {set i 0} {$i < [llength $argv]} {incr i} {
        set arg [lindex $argv $i]
        switch -glob -- $arg {
            -h - --help { puts [usage]; exit 0 }
            --list { set action list }
            --uninstall { set action uninstall }
            --unattended {
                set unattended 1
                if {$gui eq "auto"} { set gui 0 }
            }
            --gui { set gui 1 }
            --no-gui { set gui 0 }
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
    # The window when it can open; else the terminal, saying why when
    # someone may have expected the window.
    if {$gui ne 0} {
        set problem [guiProblem]
        if {$problem eq ""} {
            exit [wizard::Run [file normalize $prefix] $entries]
        }
        if {$gui eq 1} {
            fail "cannot open the installer's window: $problem"
        }
        if {([info exists ::env(DISPLAY)] && $::env(DISPLAY) ne "") || !$unattended} {
            puts stderr "[me]: $problem; using the terminal"
        }
    }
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
