# Run by a shell installer: argv is the work folder, which holds a.mk, a
# small archive with the rows a.txt and boot.tcl. Prints "all passed" or
# the failing cases.
package require tcltest 2
namespace import ::tcltest::*
set dir [lindex $argv 0]
set failures {}
proc ::tcltest::cleanupTestsHook {} {
    set ::failures $::tcltest::numTests(Failed)
}
configure -verbose e

proc readFile {path} {
    set f [open $path rb]
    set d [read $f]
    close $f
    return $d
}
proc writeFile {name data} {
    set path [file join $::dir $name]
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
    return $path
}

set arch [readFile $dir/a.mk]
set alen [string length $arch]
set marker [join {kestova lzma 4.0} -]
set prefix [string repeat "runtime " 100]

# Calls velmoxMkFindBeginning; on success reads the archive through the
# returned channel and closes it. Returns "-", the error, or
# {offset length same-bytes-as-archive}.
proc find {path args} {
    set before [lsort [file channels]]
    if {[catch {velmoxMkFindBeginning $path {*}$args} r]} {
        set r [list error $r]
    } elseif {$r ne "-"} {
        lassign $r chan len
        set off [tell $chan]
        set data [read $chan $len]
        close $chan
        set r [list $off $len [expr {$data eq $::arch}]]
    }
    if {[lsort [file channels]] ne $before} {
        lappend r "channel left open"
    }
    return $r
}

# The archive with trailer byte i (0-15) replaced.
proc trailerPatch {i byte} {
    set t [expr {$::alen - 16 + $i}]
    return [string replace $::arch $t $t $byte]
}

set tail16 $marker
set tail1000 $marker[string repeat t 984]
set tailMax $marker[string repeat t [expr {32768 - 16}]]
set tailOut $marker[string repeat t [expr {32769 - 16}]]
foreach {name data args expected} [list \
    alone       $arch                        {} [list 0 $alen 1] \
    prefixed    $prefix$arch                 {} [list 800 $alen 1] \
    tail16      $prefix$arch$tail16          {} [list 800 $alen 1] \
    tail1000    $prefix$arch$tail1000        {} [list 800 $alen 1] \
    tail32768   $prefix$arch$tailMax         {} [list 800 $alen 1] \
    tail32769   $prefix$arch$tailOut         {} - \
    tail-arg    $prefix$arch$tailOut         {r 32769} [list 800 $alen 1] \
    no-marker   $prefix$arch[string repeat t 20] {} - \
    repeated    $prefix$arch$marker-$marker  {} [list 800 $alen 1] \
    earlier     $prefix$marker$arch$tail16   {} - \
    header-LJ   $prefix[string replace $arch 0 1 LJ] {} [list 800 $alen 0] \
    header-XY   $prefix[string replace $arch 0 1 XY] {} - \
    header-jl   $prefix[string replace $arch 0 1 jl] {} - \
    w0-low      $prefix[trailerPatch 3 \x01] {} - \
    w0-high     $prefix[trailerPatch 0 \x81] {} - \
    w0-zero     $prefix[trailerPatch 0 \x00] {} - \
    w2-msb      $prefix[trailerPatch 8 \x7f] {} - \
    w2-rest     $prefix[trailerPatch 9 \xee] {} [list 800 $alen 0] \
    w3          $prefix[trailerPatch 15 \xee] {} [list 800 $alen 0] \
    no-payload  $prefix                      {} - \
] {
    test locator-1.$name "velmoxMkFindBeginning: $name" {
        find [writeFile f-$name $data] {*}$args
    } $expected
}

test locator-1.big-w1 {a trailer announcing more bytes than the file has: seek error} {
    set w1 [binary format I 0x7fff0000]
    set data [string replace $arch end-11 end-8 $w1]
    string match {error {error during seek*}} [find [writeFile f-bigw1 $data]]
} 1

test locator-1.short {a file shorter than 16 bytes: seek error} {
    list [string match {error {error during seek*}} [find [writeFile f-short 0123456789]]] \
        [string match {error {error during seek*}} [find [writeFile f-empty ""]]] \
        [string match {error {error during seek*}} [find [writeFile f-16 [string range $arch end-15 end]]]]
} {1 1 1}

test locator-1.missing {a missing file: open's error} {
    string match {error {couldn't open*}} [find $dir/nonexistent]
} 1

test locator-2.channel {the bounded channel ends after the archive, before the tail} {
    set found [velmoxMkFindBeginning [writeFile bounded $prefix$arch$tail1000]]
    lassign $found ::velmoxMkHelperChanHandle ::velmoxMkHelperChanLeft
    set file $::velmoxMkHelperChanHandle
    set chan [chan create read velmoxMkHelperChan]
    fconfigure $chan -translation binary -buffersize 7
    set data [read $chan]
    set r [list [expr {$data eq $arch}] [eof $chan] $::velmoxMkHelperChanLeft]
    close $chan
    lappend r [expr {$file in [file channels]}]
    unset ::velmoxMkHelperChanHandle ::velmoxMkHelperChanLeft
    set r
} {1 1 0 0}

test locator-2.handler {the handler's methods} {
    list [velmoxMkHelperChan initialize rc0 read] [velmoxMkHelperChan watch rc0 {}] \
        [catch {velmoxMkHelperChan seek rc0 0 start} msg] $msg
} {{initialize finalize watch read} {} 1 Unsupported}

test locator-3.open {velmoxMkOpen makes up tags and loads the archive} {
    set t1 [velmoxMkOpen [writeFile o1 $prefix$arch$tail16]]
    set t2 [velmoxMkOpen [writeFile o2 $prefix]]
    set t3 [velmoxMkOpen $dir/o1 mine]
    set r [list $t1 $t2 $t3 $::velmoxMkCounter \
        [mk::get $t1.dirs!0.files!0 name contents] \
        [mk::file views $t2] [mk::select $t2.dirs!0.files name boot.tcl] \
        [mk::select $t3.dirs!0.files name boot.tcl] \
        [info exists ::velmoxMkHelperChanHandle] [info exists ::velmoxMkHelperChanLeft]]
    foreach t [list $t1 $t2 $t3] {
        mk::file close $t
    }
    set r
} {velmoxmk1 velmoxmk2 mine 2 {a.txt hello} {} {} 1 0 0}

test locator-3.in-use {a tag in use: file already open} {
    velmoxMkOpen $dir/o1 busy
    set r [list [catch {velmoxMkOpen $dir/o1 busy} msg] $msg]
    mk::file close busy
    set r
} {1 {file already open}}

test locator-3.load-error {a failing load reports the loader's message and closes the file} {
    set before [lsort [file channels]]
    # A valid frame around garbage: the locator accepts it, the loader not.
    set bad [string replace $arch 8 [expr {$alen - 17}] \
        [string repeat \xff [expr {$alen - 24}]]]
    set r [list [catch {velmoxMkOpen [writeFile bad $prefix$bad] badtag} msg] $msg \
        [expr {[lsort [file channels]] eq $before}] [mk::file views badtag]]
    mk::file close badtag
    set r
} {1 {load error} 1 {}}

test locator-3.header-too-long {a header announcing more bytes than the archive has} {
    set before [lsort [file channels]]
    set long [string replace $arch 4 7 [binary format I [expr {$alen + 1000}]]]
    set r [list [catch {velmoxMkOpen [writeFile long $prefix$long$tail1000] longtag} msg] \
        [expr {[lsort [file channels]] eq $before}]]
    catch {mk::file close longtag}
    set r
} {1 1}

test locator-3.errors-propagate {velmoxMkOpen passes on the locator's errors} {
    set r [list [catch {velmoxMkOpen $dir/nonexistent e1} msg] [string match "couldn't open*" $msg] \
        [catch {velmoxMkOpen [writeFile tiny 012] e2} msg] [string match "error during seek*" $msg]]
    mk::file close e1
    mk::file close e2
    set r
} {1 1 1 1}

test locator-4.after-boot {the state the boot leaves behind} {
    list [info procs velmoxPreInit] $::velmoxMkCounter [package present velmoxpath] \
        [mk::select exe.dirs!0.files name boot.tcl] \
        [lsort [lmap p [info loaded {}] {lindex $p 1}]]
} {{} 2 1.0 0 {Mk4tcl velmoxpath zlib}}

test locator-4.kitpath {the kit path's default and its one value across interpreters} {
    lassign $::origKitpath cmd var exe
    interp create c
    set r [list [expr {$cmd eq $exe && $var eq $exe}] [c eval {set ::dirBoot}] [c eval {info exists x}]]
    set kit [::tcl::kitpath]
    ::tcl::kitpath /elsewhere
    lappend r [c eval {set ::tcl::kitpath}] [catch {set ::tcl::kitpath /w} msg] $msg
    ::tcl::kitpath $kit
    interp delete c
    set r
} [list 1 [file join $dir kit] 0 /elsewhere 1 {can't set "::tcl::kitpath": linked variable is read-only}]

cleanupTests
if {$failures == 0} {
    puts "all passed"
}
exit [expr {$failures != 0}]
