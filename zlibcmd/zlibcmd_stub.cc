/*
 * Failing ZlibInit that creates no command and sets an error message as the interpreter result.
 */
#include "zlibcmd.h"

extern "C" int ZlibInit(Tcl_Interp *interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("package \"zlib\" is not built into this runtime yet", -1));
  return TCL_ERROR;
}
