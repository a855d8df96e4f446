#pragma once
// Failure reporting shared by the zlib command and the streaming inflaters.
#include <tcl.h>
#include <zlib.h>

// Sets the library's text for code as the interpreter result and returns
// TCL_ERROR. zError's strings live as long as the process.
inline int ZlibFail(Tcl_Interp *interp, int code) {
  Tcl_SetResult(interp, const_cast<char *>(zError(code)), TCL_STATIC);
  return TCL_ERROR;
}

// Sets a fixed message as the interpreter result and returns TCL_ERROR.
inline int ZlibFailMsg(Tcl_Interp *interp, const char *msg) {
  Tcl_SetResult(interp, const_cast<char *>(msg), TCL_STATIC);
  return TCL_ERROR;
}
