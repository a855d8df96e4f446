#pragma once
#include <tcl.h>

// Application initialisation handed to Tcl_Main.
int RuntimeAppInit(Tcl_Interp *interp);
