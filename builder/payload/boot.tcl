# The boot record of installers made by velmox-build. The runtime evaluates
# it at global level once the archive is loaded as the storage "exe". It
# mounts the kit read-only at the kit path, points Tcl at the library
# scripts carried in the kit and lets package require find the kit's
# packages. The handler reads the storage directly: a folder index built
# once, file names looked up exactly (letter case matters, as on disk), and
# contents expanded only when a file is opened.
load {} vfs

namespace eval ::velmox::kit {
    variable dirs [dict create]      ;# folder path in the kit -> row of exe.dirs
    variable subdirs [dict create]   ;# row -> names of its subfolders
    variable files [dict create]     ;# row -> dict of file name -> row in its files
    variable content                 ;# open channel -> its bytes
    variable pos                     ;# open channel -> read position

    # Folder rows name their parents; a path is resolved at most as many
    # steps deep as there are rows, so a damaged archive cannot loop.
    proc Index {} {
        variable dirs
        variable subdirs
        set n [mk::view size exe.dirs]
        set rows {}
        for {set r 0} {$r < $n} {incr r} {
            lappend rows [mk::get exe.dirs!$r name parent]
        }
        dict set dirs "" 0
        for {set r 1} {$r < $n} {incr r} {
            set path ""
            set cur $r
            for {set steps 0} {$cur > 0 && $steps < $n} {incr steps} {
                lassign [lindex $rows $cur] name parent
                set path [expr {$path eq "" ? $name : "$name/$path"}]
                set cur $parent
            }
            if {$cur != 0} continue
            dict set dirs $path $r
            lassign [lindex $rows $r] name parent
            dict lappend subdirs $parent $name
        }
    }

    proc Files {d} {
        variable files
        if {![dict exists $files $d]} {
            set names [dict create]
            set n [mk::view size exe.dirs!$d.files]
            for {set i 0} {$i < $n} {incr i} {
                dict set names [mk::get exe.dirs!$d.files!$i name] $i
            }
            dict set files $d $names
        }
        dict get $files $d
    }

    # {d ROW} for a folder, {f ROW FILEROW} for a file, {} for nothing.
    proc Lookup {rel} {
        variable dirs
        if {[dict exists $dirs $rel]} {
            return [list d [dict get $dirs $rel]]
        }
        set i [string last / $rel]
        set parent [string range $rel 0 [expr {$i - 1}]]
        set tail [string range $rel [expr {$i + 1}] end]
        if {![dict exists $dirs $parent]} {
            return {}
        }
        set d [dict get $dirs $parent]
        set names [Files $d]
        if {[dict exists $names $tail]} {
            return [list f $d [dict get $names $tail]]
        }
        return {}
    }

    proc Fail {errno} {
        vfs::filesystem posixerror $errno
    }

    proc Stat {rel} {
        set e [Lookup $rel]
        switch -- [lindex $e 0] {
            d {
                set ino [expr {[lindex $e 1] + 1}]
                return [list type directory mode 0555 size 0 mtime 0 atime 0 ctime 0 \
                            ino $ino dev 0 nlink 2 uid 0 gid 0]
            }
            f {
                lassign $e - d f
                lassign [mk::get exe.dirs!$d.files!$f size date] size date
                set ino [expr {(($d + 1) << 20) + $f + 1}]
                return [list type file mode 0444 size $size mtime $date atime $date ctime $date \
                            ino $ino dev 0 nlink 1 uid 0 gid 0]
            }
        }
        Fail 2 ;# ENOENT
    }

    proc Match {rel actual pattern types} {
        variable subdirs
        # Types are Tcl's glob type bits: 4 folders, 16 files; 0 is any.
        set wantDirs [expr {$types == 0 || ($types & 4)}]
        set wantFiles [expr {$types == 0 || ($types & 16)}]
        set e [Lookup $rel]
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
            foreach name [dict get $subdirs $d] {
                if {[string match $pattern $name]} { lappend found [file join $actual $name] }
            }
        }
        if {$wantFiles} {
            foreach name [dict keys [Files $d]] {
                if {[string match $pattern $name]} { lappend found [file join $actual $name] }
            }
        }
        return $found
    }

    # The bytes of file row f in folder row d.
    proc Contents {d f} {
        lassign [mk::get exe.dirs!$d.files!$f size contents] size data
        if {[string length $data] != $size} {
            # The stored size is the buffer that fits: one inflation, not
            # a series of doubling retries.
            set data [zlib decompress $data [expr {$size > 0 ? $size : 1}]]
        }
        return $data
    }

    proc Open {rel mode} {
        variable content
        variable pos
        if {$mode ni {"" r rb RDONLY}} {
            Fail 30 ;# EROFS
        }
        set e [Lookup $rel]
        switch -- [lindex $e 0] {
            d { Fail 21 ;# EISDIR }
            f {}
            default { Fail 2 }
        }
        set data [Contents {*}[lrange $e 1 2]]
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
                if {[Lookup $rel] eq ""} { Fail 2 }
                return
            }
            matchindirectory { return [Match $rel $actual {*}$args] }
            open { return [Open $rel [lindex $args 0]] }
            fileattributes {
                if {[llength $args] == 0} { return {} }
                Fail 22 ;# EINVAL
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
    if {$real ni [vfs::filesystem info]} {
        Index
        vfs::filesystem mount $real [namespace which Handler]
        variable mounted 1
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
        set init [encoding convertfrom utf-8 [Contents {*}[lrange $init 1 2]]]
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
}
