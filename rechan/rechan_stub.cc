/*
 * Its init routine always fails, leaving an error message as the result.
 */
#include "rechan.h"

extern "C" int RechanInit(Tcl_Interp *interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("package \"rechan\" is not built into this runtime yet", -1));
  return TCL_ERROR;
}
