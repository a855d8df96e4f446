# tclvfs's script layer, carried in the kit. The package "vfs" is the
# runtime's static package: the boot loads it to mount the kit and then
# leaves it unprovided, so that `package require vfs` brings the whole
# package, its script layer included, as with tclvfs installed.
package ifneeded vfs 1.4.2 [list apply {{dir} {
    load {} vfs
    # Provided first: the script layer requires the package itself.
    package provide vfs 1.4.2
    uplevel #0 [list source [file join $dir vfsUtils.tcl]]
    uplevel #0 [list source [file join $dir vfslib.tcl]]
}} $dir]
foreach {velmoxPkg velmoxVersion velmoxFile} {
    vfs::mk4 1.10.1 mk4vfs.tcl
    vfs::zip 1.0.4 zipvfs.tcl
    vfs::tar 0.91 tarvfs.tcl
} {
    package ifneeded $velmoxPkg $velmoxVersion [list source [file join $dir $velmoxFile]]
}
unset velmoxPkg velmoxVersion velmoxFile
