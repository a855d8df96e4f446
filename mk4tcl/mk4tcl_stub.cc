/*
 * Provides an Mk4tcl_Init that only reports the package as unavailable.
 */
#include "mk4tcl.h"

extern "C" int Mk4tcl_Init(Tcl_Interp *interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("package \"Mk4tcl\" is not built into this runtime yet", -1));
  return TCL_ERROR;
}
