# What the boot record needs only in some runs, read from the kit when
# needed and evaluated in the namespace ::velmox::kit: the shell of
# VELMOX_SHELL.

# The interactive shell of VELMOX_SHELL: commands from standard input are
# run at global level (with a prompt and their results shown when it is a
# terminal) until it ends; then the installer exits.
proc Shell {} {
    set interactive [expr {![catch {chan configure stdin -mode}]}]
    set ::tcl_interactive $interactive
    if {$interactive} {
        puts stderr "velmox shell: the kit is mounted at [::tcl::kitpath];\
                main.tcl does not run. End with exit or Ctrl-D."
    }
    set cmd ""
    while 1 {
        if {$interactive} {
            puts -nonewline [expr {$cmd eq "" ? "% " : "> "}]
            flush stdout
        }
        if {[gets stdin line] < 0} {
            break
        }
        append cmd $line \n
        if {![info complete $cmd]} {
            continue
        }
        set code [catch {uplevel #0 $cmd} result]
        set cmd ""
        if {$code == 1} {
            puts stderr $result
        } elseif {$result ne "" && $interactive} {
            puts $result
        }
    }
    exit 0
}
