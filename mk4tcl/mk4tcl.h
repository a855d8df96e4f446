// The Tcl package "Mk4tcl": Metakit storages for scripts.
#pragma once
#include <tcl.h>

// The loadable module exports only its init procedures.
#define MK4TCL_EXPORT __attribute__((visibility("default")))

extern "C" MK4TCL_EXPORT int Mk4tcl_Init(Tcl_Interp *interp);
extern "C" MK4TCL_EXPORT int Mk4tcl_SafeInit(Tcl_Interp *interp);
extern "C" MK4TCL_EXPORT int Mk_Init(Tcl_Interp *interp);
extern "C" MK4TCL_EXPORT int Mk_SafeInit(Tcl_Interp *interp);
