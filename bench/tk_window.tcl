# A first window like an installer's welcome page, for bench/tk_start.sh:
# shown by an installer that carries Tk (--tk) and by Debian's wish8.6.
package require Tk
ttk::style theme use clam
ttk::frame .f -padding 12p
ttk::label .f.title -text Welcome -font TkHeadingFont
ttk::label .f.text -wraplength 360p \
    -text "This installs a product on this computer. Click Next to choose where it goes."
ttk::separator .f.rule
ttk::button .f.next -text "Next >" -default active
ttk::button .f.cancel -text Cancel -command exit
grid .f.title - -sticky w
grid .f.text - -sticky w -pady 9p
grid .f.rule - -sticky ew
grid .f.next .f.cancel -sticky e -pady {9p 0}
pack .f -fill both -expand 1
