#pragma once
#include <tcl.h>

extern "C" int ZlibInit(Tcl_Interp *interp);
