#pragma once
#include <tcl.h>

// Initialisation of the static package "zlib" 1.1: creates the command
// `zlib` in interp (replacing the interpreter's own command of that name)
// and provides the package. Returns a Tcl completion code.
extern "C" int ZlibInit(Tcl_Interp *interp);
