// The kit path: the process-wide name of the file (normally the runtime's own
// file, with the payload appended) or directory that holds the payload.
// Scripts see it as the command and the read-only variable ::tcl::kitpath,
// both made by the static package "velmoxpath".
#pragma once
#include <tcl.h>

// Initialisation of the package "velmoxpath": creates the command, links
// the read-only variable and defaults the kit path to the executable's
// name.
extern "C" int KitPathInit(Tcl_Interp *interp);
