# tclvfs's script layer, carried in the kit for scripts that mount further
# archives. The package "vfs" itself is the runtime's static package, which
# the boot has loaded already.
foreach {velmoxPkg velmoxVersion velmoxFile} {
    vfs::mk4 1.10.1 mk4vfs.tcl
    vfs::zip 1.0.4 zipvfs.tcl
    vfs::tar 0.91 tarvfs.tcl
} {
    package ifneeded $velmoxPkg $velmoxVersion [list apply {{dir file} {
        if {[info commands ::vfs::RegisterMount] eq ""} {
            uplevel #0 [list source [file join $dir vfsUtils.tcl]]
            uplevel #0 [list source [file join $dir vfslib.tcl]]
        }
        uplevel #0 [list source [file join $dir $file]]
    }} $dir $velmoxFile]
}
unset velmoxPkg velmoxVersion velmoxFile
