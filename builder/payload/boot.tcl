# The boot record of installers made by velmox-build. The runtime evaluates
# it at global level once the archive is loaded as the storage "exe". It
# mounts the kit read-only at the kit path, points Tcl at the library
# scripts carried in the kit and lets package require find the kit's
# packages. The kit file system (the runtime's package velmoxkit) serves the
# kit from the storage: file names are looked up exactly (letter case
# matters, as on disk), contents are expanded only when a file is opened,
# files report the permission bits the archive recorded for them, and
# symbolic links are followed within the kit. Every byte of this text costs
# time at each start; what only some runs need (the shell of VELMOX_SHELL)
# is in lib/velmox/kit.tcl.
#
# What the kit file system trusts is checked where it is first used: the
# folder rows when the kit is mounted, a folder's file rows when the folder
# is first looked into, a file's stored bytes when it is opened. Damage
# found while booting fails the boot; damage found later is an error that
# names the file, error code {VELMOX CORRUPT path}. Archives without checks
# are read as they are.
load {} velmoxkit
load {} velmoxcheck

namespace eval ::velmox::kit {
    # The mount point is the kit file's real path: Tcl resolves symbolic
    # links in the folders of a path, so paths below a link to the kit lead
    # there anyway, while a mount on the link itself is resolved away. The
    # kit path follows, so that scripts name the kit as the mount does.
    set real [string range [file normalize [::tcl::kitpath]/_] 0 end-2]
    if {$real ne [::tcl::kitpath]} {
        ::tcl::kitpath $real
    }
    # A child interpreter (interp create) runs the boot again, and finds the
    # kit path already a folder: the mount serves every interpreter.
    if {![mounted $real]} {
        mount $real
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
    # missing. A damaged or missing library fails the boot, which ends the
    # installer with the one message for a damaged download.
    proc ::tclInit {} { rename ::tclInit {} }
    uplevel #0 [list source $::tcl_library/init.tcl]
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
    # The tail section's bytes: velmox::tail reads the installer itself.
    set ::auto_index(::velmox::tail) {load {} velmoxos}
    # VELMOX_SHELL: a shell in the kit instead of main.tcl, for authors, in
    # the interpreter that mounted the kit.
    if {[info exists shell] && [info exists ::argv] && [info exists ::env(VELMOX_SHELL)]
            && $::env(VELMOX_SHELL) ni {"" 0}} {
        source $real/lib/velmox/kit.tcl
        Shell
    }
    unset real
}
