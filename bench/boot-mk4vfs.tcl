# A boot record that mounts the kit through tclvfs's own mk4vfs.tcl, for
# comparing start-up with the standard boot record (builder/payload/boot.tcl).
# Build with: velmox-build build FOLDER -o OUT --boot bench/boot-mk4vfs.tcl
load {} vfs

# tclvfs's script layer comes out of the storage: nothing is mounted yet.
set velmoxVfsRow [lindex [mk::select exe.dirs name vfs1.4.2] 0]
foreach velmoxName {vfsUtils.tcl vfslib.tcl mk4vfs.tcl} {
    set velmoxRow [lindex [mk::select exe.dirs!$velmoxVfsRow.files name $velmoxName] 0]
    lassign [mk::get exe.dirs!$velmoxVfsRow.files!$velmoxRow size contents] velmoxSize velmoxData
    if {[string length $velmoxData] != $velmoxSize} {
        set velmoxData [zlib decompress $velmoxData]
    }
    uplevel #0 $velmoxData
}

set velmoxReal [file dirname [file normalize [file join [::tcl::kitpath] _]]]
if {$velmoxReal ne [::tcl::kitpath]} {
    ::tcl::kitpath $velmoxReal
}
set ::mk4vfs::v::mode(exe) readonly
vfs::filesystem mount $velmoxReal [list ::vfs::mk4::handler exe]
set ::tcl_library [file join $velmoxReal lib tcl8.6]
set ::auto_path [list [file join $velmoxReal lib]]
set ::tcl_pkgPath {}
unset velmoxVfsRow velmoxName velmoxRow velmoxSize velmoxData velmoxReal
