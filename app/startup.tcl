# Startup selection, evaluated once in the main interpreter after the boot
# and the library initialisation. main.tcl in the kit becomes the startup
# script (the result is its path); allow_interactive leaves Tcl_Main's own
# choice (the top-level `continue` comes back as an error); neither is fatal.
if {[file isfile [file join $::tcl::kitpath main.tcl]]} {
    if {[info commands console] ne ""} {
        console hide
    }
    set tcl_interactive 0
    incr argc
    set argv [linsert $argv 0 $argv0]
    set argv0 [file join $::tcl::kitpath main.tcl]
} elseif {[file isfile [file join $::tcl::kitpath allow_interactive]]} {
    continue
} else {
    catch {puts stderr "Installer payload initialization failed.\
            This is likely due to an incomplete or corrupt downloaded file."}
    exit 1
}
