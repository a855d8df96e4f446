// ::velmox::piece FILE AT STORED LENGTH CHECK PATH MESSAGE: the kit
// handler's way to open a file kept outside the archive.
#include <tcl.h>

#include "piece/piece_channel.h"

namespace piece {
namespace {

// Negative values are refused with their own message; a value that is not a wide integer leaves
// the error from Tcl_GetWideIntFromObj in the result.
bool Unsigned(Tcl_Interp *interp, Tcl_Obj *obj, uint64_t *out) {
  Tcl_WideInt v;
  if (Tcl_GetWideIntFromObj(interp, obj, &v) != TCL_OK) return false;
  if (v < 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("expected a number of bytes but got \"%s\"", Tcl_GetString(obj)));
    return false;
  }
  *out = uint64_t(v);
  return true;
}

int PieceObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 8) {
    Tcl_WrongNumArgs(interp, 1, objv, "file at stored length check path message");
    return TCL_ERROR;
  }
  PieceRef ref;
  Tcl_DString native;
  // The path arrives as UTF-8 and is converted to the system encoding, because ref.file is handed
  // straight to open() as a native path.
  Tcl_UtfToExternalDString(nullptr, Tcl_GetString(objv[1]), -1, &native);
  ref.file.assign(Tcl_DStringValue(&native), size_t(Tcl_DStringLength(&native)));
  Tcl_DStringFree(&native);
  if (!Unsigned(interp, objv[2], &ref.at) || !Unsigned(interp, objv[3], &ref.stored) ||
      !Unsigned(interp, objv[4], &ref.length)) {
    return TCL_ERROR;
  }
  // The archive holds checks as signed 64-bit numbers.
  if (Tcl_GetCharLength(objv[5]) > 0) {
    Tcl_WideInt check;
    if (Tcl_GetWideIntFromObj(interp, objv[5], &check) != TCL_OK) return TCL_ERROR;
    ref.hasCheck = true;
    // The cast keeps the 64-bit pattern, so a check given as -1 is compared as 0xffffffffffffffff.
    ref.check = uint64_t(check);
  }
  ref.shownPath = Tcl_GetString(objv[6]);
  ref.message = Tcl_GetString(objv[7]);
  Tcl_Channel chan = OpenPiece(interp, ref, reinterpret_cast<DamageNote>(data));
  // OpenPiece has already left the message and error code in the interpreter.
  if (chan == nullptr) return TCL_ERROR;
  // OpenPiece leaves registration to its caller, so this command does it.
  Tcl_RegisterChannel(interp, chan);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(chan), -1));
  return TCL_OK;
}

}  // namespace

void PieceCommandInit(Tcl_Interp *interp, DamageNote note) {
  // The damage note rides as client data and is cast back in PieceObjCmd.
  Tcl_CreateObjCommand(interp, "::velmox::piece", PieceObjCmd, reinterpret_cast<ClientData>(note), nullptr);
}

}  // namespace piece
