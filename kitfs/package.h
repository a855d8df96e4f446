// The static package "velmoxkit" (see package.cc).
#pragma once
#include <tcl.h>

extern "C" int VelmoxKitInit(Tcl_Interp *interp);
