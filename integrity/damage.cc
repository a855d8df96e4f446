// ::velmox::damaged, and how an installer whose main.tcl stops on damage
// ends: with the damage message alone, not with a trace.
//
// The kit handler raises its damage errors through ::velmox::damaged,
// which remembers the message in the interpreter. When the startup script
// (main.tcl) ends in an error after damage was found, the trace that
// Tcl_Main writes is replaced by that message: the damage is where the
// error began, whether main.tcl opened the file itself, through source,
// load or package require, or through library code that took a damaged
// file for a missing one (a stat finds damage as EIO, and the library
// often catches errors and fails later in another way). Tcl_Main
// (tclMain.o) evaluates the startup script through Tcl_FSEvalFileEx, a
// call across object files, so --wrap=Tcl_FSEvalFileEx brings it here.
#include <errno.h>
#include <tcl.h>

#include "integrity/checkcmd.h"

namespace {

constexpr const char *kKey = "velmox::damage";

void ForgetMessage(ClientData data, Tcl_Interp *) { Tcl_DecrRefCount(static_cast<Tcl_Obj *>(data)); }

}  // namespace

void RememberDamage(Tcl_Interp *interp, Tcl_Obj *message) {
  Tcl_IncrRefCount(message);
  // Replacing an association does not call its delete procedure.
  Tcl_Obj *before = static_cast<Tcl_Obj *>(Tcl_GetAssocData(interp, kKey, nullptr));
  Tcl_SetAssocData(interp, kKey, ForgetMessage, message);
  if (before != nullptr) Tcl_DecrRefCount(before);
}

// ::velmox::damaged MESSAGE PATH: raises MESSAGE as an error with the
// error code {VELMOX CORRUPT PATH}, and EIO for callers that report a
// failed open as a system error.
int DamagedObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "message path");
    return TCL_ERROR;
  }
  Tcl_Obj *message = objv[1];
  RememberDamage(interp, message);
  Tcl_SetObjResult(interp, message);
  Tcl_Obj *code[] = {Tcl_NewStringObj("VELMOX", -1), Tcl_NewStringObj("CORRUPT", -1), objv[2]};
  Tcl_SetObjErrorCode(interp, Tcl_NewListObj(3, code));
  Tcl_SetErrno(EIO);
  return TCL_ERROR;
}

extern "C" {

int __real_Tcl_FSEvalFileEx(Tcl_Interp *interp, Tcl_Obj *path, const char *encoding);

int __wrap_Tcl_FSEvalFileEx(Tcl_Interp *interp, Tcl_Obj *path, const char *encoding) {
  int code = __real_Tcl_FSEvalFileEx(interp, path, encoding);
  Tcl_Obj *message = static_cast<Tcl_Obj *>(Tcl_GetAssocData(interp, kKey, nullptr));
  if (code != TCL_ERROR || message == nullptr || path != Tcl_GetStartupScript(nullptr)) return code;
  Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
  Tcl_IncrRefCount(options);
  Tcl_Obj *key = Tcl_NewStringObj("-errorinfo", -1);
  Tcl_IncrRefCount(key);
  Tcl_DictObjPut(nullptr, options, key, message);
  Tcl_SetReturnOptions(interp, options);
  Tcl_SetObjResult(interp, message);
  Tcl_DecrRefCount(key);
  Tcl_DecrRefCount(options);
  return code;
}

}  // extern "C"
