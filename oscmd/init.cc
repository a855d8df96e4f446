/*
 * Registers the four ::velmox commands in an interpreter, arranges for its signal traps to be
 * dropped when it is deleted, then provides package velmoxos 1.0.
 */
#include "velmoxos.h"

#include "oscmd/commands.h"

extern "C" int VelmoxOsInit(Tcl_Interp *interp) {
  if (Tcl_CreateObjCommand(interp, "::velmox::signal", VelmoxSignalObjCmd, nullptr, nullptr) == nullptr ||
      Tcl_CreateObjCommand(interp, "::velmox::diskfree", VelmoxDiskfreeObjCmd, nullptr, nullptr) == nullptr ||
      Tcl_CreateObjCommand(interp, "::velmox::termsize", VelmoxTermsizeObjCmd, nullptr, nullptr) == nullptr ||
      Tcl_CreateObjCommand(interp, "::velmox::tail", VelmoxTailObjCmd, nullptr, nullptr) == nullptr) {
    // Any failed registration stops here, so the package is never provided half set up.
    return TCL_ERROR;
  }
  VelmoxSignalForget(interp);
  return Tcl_PkgProvide(interp, "velmoxos", "1.0");
}
