// The Tcl package "Mk4tcl": Metakit storages for scripts.
#pragma once
#include <tcl.h>

extern "C" int Mk4tcl_Init(Tcl_Interp *interp);
extern "C" int Mk4tcl_SafeInit(Tcl_Interp *interp);
