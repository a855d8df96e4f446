# Writes the folders that bench/builder_bench.sh packs, the same bytes
# every time (a fixed seed):
#   tclsh8.6 make-folders.tcl big DIR    100 MiB in 2,000 files in 40
#       folders, sizes 1 to 105 KiB, three in five text of several kinds
#       (compressible), two in five random bytes (not);
#   tclsh8.6 make-folders.tcl many DIR   100,000 small files (100 to 2,000
#       bytes of text) in 100 folders.
# Each gets a main.tcl. A folder that is complete (DIR/.complete) is kept.
lassign $argv kind dir
if {[file exists $dir/.complete]} { exit 0 }
file delete -force $dir
expr {srand(42)}
set words {install runtime archive folder package script library version
    manifest license config binary resource checksum component update}
# (Pieces in a list joined once: string length of a growing string would
# count it again each time.)
set pieces {}
for {set length 0} {$length < 4 << 20} {incr length [string length $piece]} {
    set piece [lindex $words [expr {int(rand() * [llength $words])}]][expr {rand() < 0.1 ? "\n" : " "}][expr {int(rand() * 1000)}]
    append piece " "
    lappend pieces $piece
}
set text [join $pieces ""]
proc write {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}
switch -- $kind {
    big {
        set f [open /dev/urandom rb]
        set random [read $f [expr {4 << 20}]]
        close $f
        for {set i 0} {$i < 2000} {incr i} {
            set sub [file join $dir d[expr {$i % 40}]]
            file mkdir $sub
            set size [expr {1024 + int(rand() * 104 * 1024)}]
            set from [expr {int(rand() * ((4 << 20) - $size))}]
            set source [expr {$i % 5 < 3 ? $text : $random}]
            write [file join $sub f$i.dat] [string range $source $from [expr {$from + $size - 1}]]
        }
    }
    many {
        for {set i 0} {$i < 100000} {incr i} {
            set sub [file join $dir d[expr {$i % 100}]]
            if {$i < 100} { file mkdir $sub }
            set size [expr {100 + int(rand() * 1900)}]
            set from [expr {int(rand() * ((4 << 20) - $size))}]
            write [file join $sub f$i.txt] [string range $text $from [expr {$from + $size - 1}]]
        }
    }
    default { error "kind must be big or many" }
}
write [file join $dir main.tcl] "puts {a benchmark installer}\n"
close [open $dir/.complete w]
