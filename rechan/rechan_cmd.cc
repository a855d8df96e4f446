// The `rechan` command and the package initialisation.
#include <cstdio>

#include "rechan.h"
#include "rechan_driver.h"

namespace {

// Numbers the channels of the whole process: rechan1, rechan2, ...
int rechanCounter = 0;
Tcl_Mutex rechanCounterMutex;

// rechan command mode: creates a channel whose I/O goes to the handler
// `command` and returns its name. The channel is registered in `interp`,
// unbuffered and non-blocking.
int RechanObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "command mode");
    return TCL_ERROR;
  }
  int length;
  if (Tcl_ListObjLength(interp, objv[1], &length) != TCL_OK) return TCL_ERROR;
  int mode;
  if (Tcl_GetIntFromObj(interp, objv[2], &mode) != TCL_OK) return TCL_ERROR;
  // The mode becomes the channel's flag word, whose other bits are the
  // channel layer's own state (closed, dead, ...): only access bits pass.
  if (mode & ~(TCL_READABLE | TCL_WRITABLE)) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad mode \"%s\": must be 2 (readable), 4 (writable) or 6 (both)",
                                           Tcl_GetString(objv[2])));
    Tcl_SetErrorCode(interp, "RECHAN", "MODE", nullptr);
    return TCL_ERROR;
  }

  char name[32];
  Tcl_MutexLock(&rechanCounterMutex);
  ++rechanCounter;
  std::snprintf(name, sizeof name, "rechan%d", rechanCounter);
  Tcl_MutexUnlock(&rechanCounterMutex);

  RechanInstance *instance = RechanNewInstance(interp, objv[1], mode, name);
  instance->channel = Tcl_CreateChannel(&RechanChannelType, name, instance, mode);
  Tcl_RegisterChannel(interp, instance->channel);
  Tcl_SetChannelOption(interp, instance->channel, "-buffering", "none");
  Tcl_SetChannelOption(interp, instance->channel, "-blocking", "0");
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

}  // namespace

extern "C" int RechanInit(Tcl_Interp *interp) {
  if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "rechan", RechanObjCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "rechan", "1.0");
}
