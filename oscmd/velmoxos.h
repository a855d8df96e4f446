#pragma once
#include <tcl.h>

// Initialisation of the static package "velmoxos" 1.0: the commands
// velmox::signal, velmox::diskfree, velmox::termsize and velmox::tail,
// which an installer needs and Tcl lacks. Returns a Tcl completion code.
extern "C" int VelmoxOsInit(Tcl_Interp *interp);
