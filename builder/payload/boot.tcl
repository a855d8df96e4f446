# The boot record of installers made by velmox-build. The runtime evaluates
# it at global level once the archive is loaded as the storage "exe". It
# mounts the kit read-only at the kit path, points Tcl at the library
# scripts carried in the kit and lets package require find the kit's
# packages. The handler reads the storage directly: a folder index built
# once, file names looked up exactly (letter case matters, as on disk), and
# contents expanded only when a file is opened. Files report the permission
# bits the archive recorded for them. What only some kits or runs need
# (symbolic links, the shell of VELMOX_SHELL) is in lib/velmox/kit.tcl,
# read from the storage when needed: every byte of this text costs time at
# each start.
#
# What the handler trusts is checked where it is first used: the folder
# rows when the kit is mounted, a folder's file rows when the folder is
# first looked into, a file's stored bytes when it is opened. Damage found
# while booting fails the boot; damage found later is an error that names
# the file (see Damaged). Archives without checks are read as they are.
load {} vfs
load {} velmoxcheck

namespace eval ::velmox::kit {
    variable parents {}              ;# folder row -> its parent row
    variable names {}                ;# folder row -> its name
    variable subdirs [dict create]   ;# folder row -> dict of subfolder name -> row
    variable dirs [dict create]      ;# folder path in the kit -> row, once looked up
    variable files [dict create]     ;# folder row -> dict of file name -> {row size date check mode link}
    variable checks {}               ;# folder row -> the check of its file rows
    variable checked 0               ;# whether the archive carries checks
    variable hasMode 0               ;# whether the archive records modes
    variable hasLink 0               ;# and holds symbolic links
    variable rowProps {}             ;# the properties of a file row it has
    variable content                 ;# open channel -> its bytes
    variable pos                     ;# open channel -> read position

    # The byte string whose checksum guards a list of rows: each field
    # followed by a zero byte (the builder makes the same).
    proc Sum {fields} {
        set text ""
        foreach field $fields {
            append text $field \0
        }
        ::velmox::checksum [encoding convertto utf-8 $text]
    }

    # Ends the work on a damaged file or folder with an error that says so
    # in plain words, error code {VELMOX CORRUPT PATH}. When it ends
    # main.tcl, the installer ends with this message alone.
    proc Damaged {rel} {
        ::velmox::damaged "The installer [file tail [::tcl::kitpath]] is damaged:\
            its file \"$rel\" does not hold what was put into it.\
            Please download the installer again." [file join [::tcl::kitpath] $rel]
    }

    # Reads the folder rows. Folder rows name their parents; each row is
    # walked once, so this takes time in proportion to the number of rows
    # however deep the folders go. Without checks, rows whose parents do
    # not lead to the root are left out; with checks, damage fails here.
    proc Index {} {
        variable parents
        variable names
        variable subdirs
        variable checks
        variable checked
        variable hasMode
        variable hasLink
        variable rowProps
        set n [mk::view size exe.dirs]
        set layout [mk::view layout exe.dirs]
        set checked [expr {"check:L" in $layout || "integrity" in [mk::file views exe]}]
        # Archives made before modes were recorded lack them; only those
        # that hold links have a link property.
        set hasMode [string match {*mode:I*} $layout]
        set hasLink [string match {*[ \{]link[ :\}]*} $layout]
        set rowProps {name size date}
        foreach p {check mode link} on [list $checked $hasMode $hasLink] {
            if {$on} {
                lappend rowProps $p
            }
        }
        set fields {}
        for {set r 0} {$r < $n} {incr r} {
            if {$checked} {
                lassign [mk::get exe.dirs!$r name parent check] name parent check
                lappend checks $check
            } else {
                lassign [mk::get exe.dirs!$r name parent] name parent
            }
            lappend names $name
            lappend parents $parent
            lappend fields $name $parent
        }
        if {$checked} {
            if {[catch {mk::get exe.integrity!0 tree} tree] || [Sum $fields] != $tree} {
                Damaged ""
            }
            # The builder writes every folder after its parent.
            for {set r 1} {$r < $n} {incr r} {
                set p [lindex $parents $r]
                if {$p >= 0 && $p < $r} {
                    dict set subdirs $p [lindex $names $r] $r
                }
            }
            dict set ::velmox::kit::dirs "" 0
            return
        }
        # 0: not reached yet, 1: on the chain being walked, 2: under the root.
        set state [lrepeat $n 0]
        lset state 0 2
        for {set r 1} {$r < $n} {incr r} {
            set chain {}
            set cur $r
            while {[lindex $state $cur] == 0} {
                set p [lindex $parents $cur]
                if {![string is entier -strict $p] || $p < 0 || $p >= $n || $p == $cur} break
                lset state $cur 1
                lappend chain $cur
                set cur $p
            }
            set ok [expr {[lindex $state $cur] == 2}]
            foreach c $chain {
                lset state $c [expr {$ok ? 2 : 3}]
                if {$ok} {
                    dict set subdirs [lindex $parents $c] [lindex $names $c] $c
                }
            }
        }
        dict set ::velmox::kit::dirs "" 0
    }

    # The path of folder row d in the kit.
    proc Path {d} {
        variable parents
        variable names
        set path {}
        for {set steps 0} {$d > 0 && $steps < [llength $parents]} {incr steps} {
            lappend path [lindex $names $d]
            set d [lindex $parents $d]
        }
        join [lreverse $path] /
    }

    # The row of the folder at rel, or -1. A folder whose parent was found
    # before costs one lookup; otherwise the path is walked one name at a
    # time (a path of any depth, without recursion). Folders found are
    # remembered.
    proc Folder {rel} {
        variable dirs
        variable subdirs
        if {[dict exists $dirs $rel]} {
            return [dict get $dirs $rel]
        }
        set i [string last / $rel]
        set parent [string range $rel 0 [expr {$i - 1}]]
        if {[dict exists $dirs $parent]} {
            set d [dict get $dirs $parent]
            set name [string range $rel [expr {$i + 1}] end]
            if {![dict exists $subdirs $d $name]} {
                return -1
            }
            set d [dict get $subdirs $d $name]
            dict set dirs $rel $d
            return $d
        }
        set d 0
        foreach name [split $rel /] {
            if {![dict exists $subdirs $d $name]} {
                return -1
            }
            set d [dict get $subdirs $d $name]
        }
        dict set dirs $rel $d
        return $d
    }

    # The file rows of folder row d: name -> {row size date check mode link}
    # (check "", mode 0 and link "" where the archive has none). The check
    # of the rows covers what the archive has of these, in this order.
    proc Files {d} {
        variable files
        variable checked
        variable checks
        variable rowProps
        if {![dict exists $files $d]} {
            set rows [dict create]
            set fields {}
            set check {}
            set mode 0
            set link {}
            set n [mk::view size exe.dirs!$d.files]
            for {set i 0} {$i < $n} {incr i} {
                if {$checked} {
                    if {[catch {mk::get exe.dirs!$d.files!$i {*}$rowProps} row]} {
                        Damaged [Path $d]
                    }
                    lappend fields {*}$row
                } else {
                    set row [mk::get exe.dirs!$d.files!$i {*}$rowProps]
                }
                lassign $row {*}$rowProps
                dict set rows $name [list $i $size $date $check $mode $link]
            }
            if {$checked && [Sum $fields] != [lindex $checks $d]} {
                Damaged [Path $d]
            }
            dict set files $d $rows
        }
        dict get $files $d
    }

    # Lookup, following symbolic links where the kit has any.
    proc Find {rel} {
        variable hasLink
        if {$hasLink} {
            return [Resolve $rel]
        }
        Lookup $rel
    }

    # Defines what only some kits or runs need, from lib/velmox/kit.tcl.
    proc Extras {} {
        if {[info commands Resolve] eq ""} {
            set e [Lookup lib/velmox/kit.tcl]
            namespace eval ::velmox::kit [encoding convertfrom utf-8 \
                [Contents lib/velmox/kit.tcl {*}[lrange $e 1 3] [lindex $e 5]]]
        }
    }

    # {d ROW} for a folder, {f ROW FILEROW SIZE DATE CHECK MODE LINK} for a
    # file, {} for nothing.
    proc Lookup {rel} {
        set d [Folder $rel]
        if {$d >= 0} {
            return [list d $d]
        }
        set i [string last / $rel]
        set d [Folder [string range $rel 0 [expr {$i - 1}]]]
        if {$d < 0} {
            return {}
        }
        set tail [string range $rel [expr {$i + 1}] end]
        set names [Files $d]
        if {[dict exists $names $tail]} {
            return [list f $d {*}[dict get $names $tail]]
        }
        return {}
    }

    proc Fail {errno} {
        vfs::filesystem posixerror $errno
    }

    proc Stat {rel} {
        # Damage found here reads as an I/O error: a failed stat is never
        # reported with the handler's message.
        if {[catch {Find $rel} e]} {
            Fail 5 ;# EIO
        }
        switch -- [lindex $e 0] {
            d {
                set ino [expr {[lindex $e 1] + 1}]
                return [list type directory mode 0555 size 0 mtime 0 atime 0 ctime 0 \
                            ino $ino dev 0 nlink 2 uid 0 gid 0]
            }
            f {
                lassign $e - d f size date - mode
                set mode [expr {$mode > 0 ? $mode & 0o777 : 0o444}]
                set ino [expr {(($d + 1) << 20) + $f + 1}]
                return [list type file mode $mode size $size mtime $date atime $date \
                            ctime $date ino $ino dev 0 nlink 1 uid 0 gid 0]
            }
        }
        Fail 2 ;# ENOENT
    }

    # The path of `name` in the folder `actual`. A name that starts with ~
    # goes through ./, or Tcl would take it for a user's home folder.
    proc Child {actual name} {
        if {[string index $name 0] eq "~"} {
            set name ./$name
        }
        file join $actual $name
    }

    proc Match {rel actual pattern types} {
        variable subdirs
        variable hasLink
        # Types are Tcl's glob type bits: 4 folders, 16 files; 0 is any.
        set wantDirs [expr {$types == 0 || ($types & 4)}]
        set wantFiles [expr {$types == 0 || ($types & 16)}]
        set e [Find $rel]
        if {$pattern eq ""} {
            switch -- [lindex $e 0] {
                d { if {$wantDirs} { return [list $actual] } }
                f { if {$wantFiles} { return [list $actual] } }
            }
            return {}
        }
        if {[lindex $e 0] ne "d"} {
            return {}
        }
        set d [lindex $e 1]
        set found {}
        if {$wantDirs && [dict exists $subdirs $d]} {
            foreach name [dict keys [dict get $subdirs $d]] {
                if {[string match $pattern $name]} { lappend found [Child $actual $name] }
            }
        }
        foreach {name row} [Files $d] {
            if {[string match $pattern $name]
                    && ($hasLink ? [LinkMatch $d [lindex $row 0] $name $types] : $wantFiles)} {
                lappend found [Child $actual $name]
            }
        }
        return $found
    }

    # The bytes of the file at rel, whose Lookup gave folder row d, file row
    # f, its size and its check.
    proc Contents {rel d f size check} {
        variable checked
        set data [mk::get exe.dirs!$d.files!$f contents]
        if {$checked && [::velmox::checksum $data] != $check} {
            Damaged $rel
        }
        set stored [string length $data]
        if {$stored != $size} {
            # Deflate expands a byte to at most 1032: a larger size is
            # damage, and the stored size is the buffer that fits, one
            # inflation rather than a series of doubling retries.
            if {$size < 0 || $size > $stored * 1032 + 64
                    || [catch {zlib decompress $data [expr {$size > 0 ? $size : 1}]} data]
                    || [string length $data] != $size} {
                Damaged $rel
            }
        }
        return $data
    }

    proc Open {rel mode} {
        variable content
        variable pos
        if {$mode ni {"" r rb RDONLY}} {
            Fail 30 ;# EROFS
        }
        set e [Find $rel]
        switch -- [lindex $e 0] {
            d { Fail 21 ;# EISDIR }
            f {}
            default { Fail 2 }
        }
        set data [Contents $rel {*}[lrange $e 1 3] [lindex $e 5]]
        set size [string length $data]
        set chan [chan create read [namespace which Chan]]
        set content($chan) $data
        set pos($chan) 0
        # Text in the kit is UTF-8, whatever the locale: scripts, main.tcl
        # and files opened for reading as text. A binary open, `source
        # -encoding` or fconfigure still set their own.
        chan configure $chan -encoding utf-8
        # Whole files in few reads: every read is a call into this script.
        # (No min() or max() here: init.tcl, which defines them, is read
        # through this very procedure.)
        set buffer [expr {$size < 4096 ? 4096 : $size + 1}]
        chan configure $chan -buffersize [expr {$buffer > 1048576 ? 1048576 : $buffer}]
        return $chan
    }

    # The read-only, seekable channel over a file's bytes.
    proc Chan {cmd chan args} {
        variable content
        variable pos
        switch -- $cmd {
            initialize { return {initialize finalize watch read seek} }
            finalize { unset -nocomplain content($chan) pos($chan) }
            watch {}
            read {
                # binary scan keeps the bytes as bytes; string range would
                # turn the whole file into characters and back.
                set p $pos($chan)
                set n [expr {[string length $content($chan)] - $p}]
                if {$n > [lindex $args 0]} {
                    set n [lindex $args 0]
                }
                if {$n <= 0} {
                    return
                }
                binary scan $content($chan) @${p}a$n r
                set pos($chan) [expr {$p + $n}]
                return $r
            }
            seek {
                lassign $args offset base
                switch -- $base {
                    current { incr offset $pos($chan) }
                    end { incr offset [string length $content($chan)] }
                }
                if {$offset < 0} {
                    return -code error "invalid argument"
                }
                return [set pos($chan) $offset]
            }
        }
    }

    proc Handler {cmd root rel actual args} {
        switch -- $cmd {
            stat { return [Stat $rel] }
            access {
                if {[lindex $args 0] & 2} { Fail 30 }
                if {[catch {Find $rel} e]} { Fail 5 }
                if {$e eq ""} { Fail 2 }
                # Executable only when the recorded bits say so.
                if {[lindex $args 0] & 1} {
                    Extras
                    Executable $rel
                }
                return
            }
            matchindirectory { return [Match $rel $actual {*}$args] }
            open { return [Open $rel [lindex $args 0]] }
            fileattributes {
                Extras
                return [Attributes $rel {*}$args]
            }
            default { Fail 30 }
        }
    }

    # The mount point is the kit file's real path: Tcl resolves symbolic
    # links in the folders of a path, so paths below a link to the kit lead
    # there anyway, while a mount on the link itself is resolved away. The
    # kit path follows, so that scripts name the kit as the mount does.
    set real [string range [file normalize [::tcl::kitpath]/_] 0 end-2]
    if {$real ne [::tcl::kitpath]} {
        ::tcl::kitpath $real
    }
    # A child interpreter (interp create) runs the boot again, and finds the
    # kit path already a folder: the main interpreter's mount serves it.
    variable mount $real
    if {$real ni [vfs::filesystem info]} {
        Index
        if {$hasLink} {
            # `file readlink` asks the file system of the path, which tclvfs
            # does not pass on to handlers: the handler's Readlink answers
            # for kit paths. (Renaming a command drops every compiled script
            # of the interpreter, which costs time: only kits with links.)
            Extras
            rename ::tcl::file::readlink HostReadlink
            proc ::tcl::file::readlink {path} { tailcall ::velmox::kit::Readlink $path }
        }
        vfs::filesystem mount $real [namespace which Handler]
        variable mounted 1
        variable shell 1
    }
    # Paths in the kit are joined as text: `file join` on a path in a mount
    # costs more than the rest of these lines together.
    set ::tcl_library $real/lib/tcl8.6
    # Code, packages and encodings come from the kit only: not from a Tcl
    # installed on the host, not from folders next to the installer, not
    # from TCLLIBPATH, TCL_LIBRARY or TCLx_y_TM_PATH. An installer
    # behaves alike on every machine, and a user who can write next to it
    # cannot run code in it.
    set ::auto_path [list $real/lib]
    set ::tcl_pkgPath {}
    encoding dirs [list $::tcl_library/encoding]
    # The boot runs the library's init.tcl itself and leaves Tcl_Init an
    # empty tclInit (Tcl_Init calls the one that is defined), in every
    # interpreter: tclInit would look outside the kit when the library is
    # missing. Where this boot mounted the kit, init.tcl comes straight from
    # the storage: a damaged library then fails the boot, which ends the
    # installer with the one message for a damaged download, as a damaged
    # archive does. Other interpreters read it through the mount.
    if {[info exists mounted]} {
        unset mounted
        variable init [Lookup lib/tcl8.6/init.tcl]
        if {[lindex $init 0] ne "f"} {
            error "the kit holds no lib/tcl8.6/init.tcl"
        }
        set init [encoding convertfrom utf-8 [Contents lib/tcl8.6/init.tcl {*}[lrange $init 1 3] [lindex $init 5]]]
        proc ::tclInit {} { rename ::tclInit {} }
        uplevel #0 $init
        unset init
    } else {
        proc ::tclInit {} { rename ::tclInit {} }
        uplevel #0 [list source $::tcl_library/init.tcl]
    }
    # init.tcl adds the library, and a lib folder beside the executable's
    # folder: only the kit's two stay.
    set ::auto_path [list $real/lib $::tcl_library]
    # Tcl's module support (tm.tcl) is loaded on first use (the first
    # package looked for, or one of its commands), by the auto-loader, and
    # then takes its module path from the host's Tcl folders, the
    # executable's folder and TCLx_y_TM_PATH. When the auto-loader looks up
    # how to load it, it gets a loader that also leaves on the module path
    # only what lies in the kit (the tcl8 roots under its lib) with the
    # library's own tcl8 folder. Loading it at every start would cost more
    # than the rest of the boot; each byte of text here costs start-up time
    # too.
    trace add variable ::auto_index read [list apply {{kit lib - cmd -} {
        if {[string match ::tcl::tm::* $cmd] && ![namespace exists ::tcl::tm]} {
            set ::auto_index($cmd) [list apply {{kit lib} {
                uplevel #0 [list source $lib/tm.tcl]
                foreach p [::tcl::tm::path list] {
                    if {[string first $kit/ $p] != 0} { ::tcl::tm::path remove $p }
                }
                ::tcl::tm::path add $lib/tcl8
            }} $kit $lib]
        }
    }} $real $::tcl_library]
    # The kit's mount needed only tclvfs's commands: `package require vfs`
    # brings its script layer too (the kit's lib/vfs1.4.2).
    package forget vfs
    unset real
    # The tail section's bytes: velmox::tail reads the installer itself.
    set ::auto_index(::velmox::tail) {load {} velmoxos}
    # VELMOX_SHELL: a shell in the kit instead of main.tcl, for authors, in
    # the interpreter that mounted the kit.
    if {[info exists shell] && [info exists ::argv] && [info exists ::env(VELMOX_SHELL)]
            && $::env(VELMOX_SHELL) ni {"" 0}} {
        Extras
        Shell
    }
}
