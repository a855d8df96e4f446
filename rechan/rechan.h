#pragma once
#include <tcl.h>

extern "C" int RechanInit(Tcl_Interp *interp);
