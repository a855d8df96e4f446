# Seeds for the fuzz targets from one installer: the last 32 KiB + 16 bytes
# of the file for the locator target (after its 5 control bytes, with a hole
# that stands for the rest of the file) and the archive itself for the
# datafile target. Usage: tclsh8.6 fuzz-seeds.tcl INSTALLER CORPUSDIR
lassign $argv installer corpus
set f [open $installer rb]
set data [read $f]
close $f
set size [string length $data]
set name [file tail $installer]

set keep [expr {min($size, 32768 + 16)}]
set hole [expr {($size - $keep) & 0x3FFFFF}]
file mkdir $corpus/locator $corpus/datafile
set out [open $corpus/locator/installer-$name wb]
puts -nonewline $out [binary format iu $hole]\0[string range $data end-[expr {$keep - 1}] end]
close $out

# The archive ends at the trailer before any tail section.
set marker [join {kestova lzma 4.0} -]
set tail 0
set i [string first $marker [string range $data end-32767 end]]
if {$i >= 0} { set tail [expr {min($size, 32768) - $i}] }
binary scan [string range $data end-[expr {$tail + 15}] end-$tail] IuIu w0 w1
set length [expr {$w1 + 16}]
if {$w0 == 0x80000000 && $length <= $size - $tail && $length <= (1 << 20)} {
    set out [open $corpus/datafile/installer-$name wb]
    puts -nonewline $out \0[string range $data [expr {$size - $tail - $length}] end-$tail]
    close $out
}
