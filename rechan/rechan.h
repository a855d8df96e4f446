// The static package "rechan" 1.0: the `rechan` command, which makes channels
// whose reads, writes, seeks and close are carried out by a script handler.
#pragma once
#include <tcl.h>

// Adds the `rechan` command to `interp` and provides the package.
extern "C" int RechanInit(Tcl_Interp *interp);
