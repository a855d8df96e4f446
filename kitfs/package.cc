// The static package "velmoxkit": the commands with which a boot record
// mounts its kit.
//
//   ::velmox::kit::mount PATH       mounts the kit of the kit file PATH
//                                   (normalized) at PATH; damage in its
//                                   folder rows is an error that says so
//   ::velmox::kit::mounted PATH     1 when a kit is mounted at PATH
#include "kitfs/package.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "kitfs/fs.h"
#include "kitfs/kit.h"

namespace kitfs {
namespace {

int MountCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  std::string at = Tcl_GetString(objv[1]);
  // The kit file itself, not what a mount may show at its path.
  Tcl_DString native;
  Tcl_UtfToExternalDString(nullptr, at.c_str(), -1, &native);
  int fd = open(Tcl_DStringValue(&native), O_RDONLY | O_CLOEXEC);
  Tcl_DStringFree(&native);
  if (fd < 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s", at.c_str(), Tcl_PosixError(interp)));
    return TCL_ERROR;
  }
  std::shared_ptr<Kit> kit;
  try {
    kit = std::make_shared<Kit>(fd);
  } catch (const Damage &d) {
    return ReportDamage(interp, at, d.rel);
  } catch (const std::bad_alloc &) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory to mount the kit", -1));
    return TCL_ERROR;
  }
  if (!Mount(at, std::move(kit))) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("a kit is mounted at \"%s\" already", at.c_str()));
    return TCL_ERROR;
  }
  return TCL_OK;
}

int MountedCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Mounted(Tcl_GetString(objv[1]))));
  return TCL_OK;
}

}  // namespace
}  // namespace kitfs

extern "C" int VelmoxKitInit(Tcl_Interp *interp) {
  Tcl_CreateObjCommand(interp, "::velmox::kit::mount", kitfs::MountCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::velmox::kit::mounted", kitfs::MountedCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "velmoxkit", "1.0");
}
