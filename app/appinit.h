#pragma once
#include <tcl.h>

// Application initialisation handed to Tcl_Main: standard channels, the
// static packages, the rc file name, the system encoding, the boot (through
// Tcl_Init) and the startup selection. Returns TCL_ERROR only when Tcl_Init
// failed, with its message in the interpreter result.
int RuntimeAppInit(Tcl_Interp *interp);

// Registers the runtime's static packages for the whole process, in the
// order "Mk4tcl", "velmoxpath", "rechan", "vfs", "zlib".
void RegisterStaticPackages();
