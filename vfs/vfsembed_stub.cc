/*
 * A VfsEmbeddedInit that always fails, saying vfs is not built in.
 */
#include "vfsembed.h"

extern "C" int VfsEmbeddedInit(Tcl_Interp *interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("package \"vfs\" is not built into this runtime yet", -1));
  return TCL_ERROR;
}
