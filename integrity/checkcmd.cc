/*
 * Registers the static package velmoxcheck. ::velmox::checksum hashes the bytes of its one
 * argument with integrity::Checksum and returns the 64-bit value as a signed wide integer, so
 * values of 2^63 and above come out negative, as in ChecksumText.
 */
#include "integrity/checkcmd.h"

#include "integrity/checksum.h"
#include "piece/piece_channel.h"

namespace {

int ChecksumObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "bytes");
    return TCL_ERROR;
  }
  int length = 0;
  const unsigned char *bytes = Tcl_GetByteArrayFromObj(objv[1], &length);
  uint64_t sum = integrity::Checksum(bytes, size_t(length));
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(Tcl_WideInt(sum)));
  return TCL_OK;
}

}  // namespace

extern "C" int VelmoxCheckInit(Tcl_Interp *interp) {
  Tcl_CreateObjCommand(interp, "::velmox::checksum", ChecksumObjCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::velmox::damaged", DamagedObjCmd, nullptr, nullptr);
  piece::PieceCommandInit(interp, RememberDamage);
  return Tcl_PkgProvide(interp, "velmoxcheck", "1.0");
}
