# What the boot record's kit handler needs only in some kits or runs, read
# from the storage when needed and evaluated in the namespace
# ::velmox::kit: symbolic links (in kits that hold any), the permission bits
# for file executable and file attributes, and the shell of VELMOX_SHELL.

variable links [dict create]     ;# row -> dict of file row -> link target

# Row -> target of the links among the files of folder row d, from its
# file rows as Files read (and checked) them.
proc Links {d} {
    variable links
    if {![dict exists $links $d]} {
        set targets [dict create]
        foreach row [dict values [Files $d]] {
            if {[lindex $row 5] ne ""} {
                dict set targets [lindex $row 0] [lindex $row 5]
            }
        }
        dict set links $d $targets
    }
    dict get $links $d
}

# Lookup that follows links, in the path's folders and at its end, as the
# system follows them on disk. Links that lead out of the kit, or through
# more than 40 links, lead nowhere.
proc Resolve {rel {hops 0}} {
    set e [Lookup $rel]
    if {[lindex $e 0] eq "d" || ($e ne "" && ![dict exists [Links [lindex $e 1]] [lindex $e 2]])} {
        return $e
    }
    set parts [split $rel /]
    for {set k 1} {$k <= [llength $parts]} {incr k} {
        set head [join [lrange $parts 0 [expr {$k - 1}]] /]
        set e [Lookup $head]
        if {[lindex $e 0] ne "f"} {
            if {$e eq "" || $k == [llength $parts]} {
                return $e
            }
            continue
        }
        set l [Links [lindex $e 1]]
        if {![dict exists $l [lindex $e 2]]} {
            # A file: the end of the path, or nothing below it.
            return [expr {$k == [llength $parts] ? $e : {}}]
        }
        # The link's steps from its folder, then the rest of the path.
        set at [lrange $parts 0 [expr {$k - 2}]]
        set target [dict get $l [lindex $e 2]]
        if {[string index $target 0] eq "/" || $hops >= 40} {
            return {}
        }
        foreach step [concat [split $target /] [lrange $parts $k end]] {
            if {$step eq ".."} {
                if {![llength $at]} {
                    return {}
                }
                set at [lrange $at 0 end-1]
            } elseif {$step ni {"" .}} {
                lappend at $step
            }
        }
        return [Resolve [join $at /] [incr hops]]
    }
    return {}
}

# Whether the entry `name` (file row f of folder row d) matches glob's
# types: a link matches as a link (type bit 32) and as what it leads to.
proc LinkMatch {d f name types} {
    if {$types == 0} {
        return 1
    }
    if {![dict exists [Links $d] $f]} {
        return [expr {($types & 16) != 0}]
    }
    if {$types & 32} {
        return 1
    }
    set dirRel [Path $d]
    set kind [lindex [Resolve [expr {$dirRel eq "" ? $name : "$dirRel/$name"}]] 0]
    expr {(($types & 16) && $kind eq "f") || (($types & 4) && $kind eq "d")}
}

# The permission bits of the file whose Lookup gave e: those recorded,
# or read-only for all when the archive has none.
proc Mode {e} {
    set mode [lindex $e 6]
    expr {$mode > 0 ? $mode & 0o777 : 0o444}
}

# Fails with EACCES unless `rel` is a folder or a file with an execute bit.
proc Executable {rel} {
    set e [Find $rel]
    if {[lindex $e 0] eq "f" && !([Mode $e] & 0o111)} {
        Fail 13 ;# EACCES
    }
}

# `file attributes`: one attribute, -permissions, read-only.
proc Attributes {rel args} {
    if {[llength $args] == 0} {
        return {-permissions}
    }
    if {[llength $args] > 1} {
        Fail 30 ;# EROFS
    }
    set e [Find $rel]
    switch -- [lindex $e 0] {
        d { return [format %05o 0o555] }
        f { return [format %05o [Mode $e]] }
    }
    Fail 2
}

# `file readlink` for paths in the kit (see the top).
proc Readlink {path} {
    variable mount
    set full [file normalize $path]
    if {![info exists mount] || [string first $mount/ $full] != 0} {
        tailcall ::velmox::kit::HostReadlink $path
    }
    set rel [string range $full [string length $mount/] end]
    set i [string last / $rel]
    set parent [Find [string range $rel 0 [expr {$i - 1}]]]
    if {[lindex $parent 0] eq "d"} {
        set names [Files [lindex $parent 1]]
        set name [string range $rel [expr {$i + 1}] end]
        if {[dict exists $names $name]} {
            set target [lindex [dict get $names $name] 5]
            if {$target ne ""} {
                return $target
            }
            set code EINVAL
            set why "invalid argument"
        }
    }
    if {![info exists code]} {
        set code ENOENT
        set why "no such file or directory"
    }
    return -code error -errorcode [list POSIX $code $why] "could not read link \"$path\": $why"
}

# The interactive shell of VELMOX_SHELL: commands from standard input are
# run at global level (with a prompt and their results shown when it is a
# terminal) until it ends; then the installer exits.
proc Shell {} {
    set interactive [expr {![catch {chan configure stdin -mode}]}]
    set ::tcl_interactive $interactive
    if {$interactive} {
        puts stderr "velmox shell: the kit is mounted at [::tcl::kitpath];\
                main.tcl does not run. End with exit or Ctrl-D."
    }
    set cmd ""
    while 1 {
        if {$interactive} {
            puts -nonewline [expr {$cmd eq "" ? "% " : "> "}]
            flush stdout
        }
        if {[gets stdin line] < 0} {
            break
        }
        append cmd $line \n
        if {![info complete $cmd]} {
            continue
        }
        set code [catch {uplevel #0 $cmd} result]
        set cmd ""
        if {$code == 1} {
            puts stderr $result
        } elseif {$result ne "" && $interactive} {
            puts $result
        }
    }
    exit 0
}
