// The static package "velmoxkit": the commands with which a boot record
// mounts its kit.
//
//   ::velmox::kit::mount TAG PATH   mounts the archive loaded as storage TAG
//                                   at PATH (normalized); damage in its
//                                   folder rows is an error that says so
//   ::velmox::kit::mounted PATH     1 when a kit is mounted at PATH
#include "kitfs/package.h"

#include <new>

#include "kitfs/fs.h"
#include "kitfs/kit.h"
#include "workspace.h"

namespace kitfs {
namespace {

int MountCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "tag path");
    return TCL_ERROR;
  }
  std::string at = Tcl_GetString(objv[2]);
  mk4tcl::Entry *storage = mk4tcl::Workspace::Get(interp)->Find(Tcl_GetString(objv[1]));
  if (storage == nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("no storage named \"%s\"", Tcl_GetString(objv[1])));
    return TCL_ERROR;
  }
  std::shared_ptr<Kit> kit;
  try {
    kit = std::make_shared<Kit>(storage->storage);
  } catch (const Damage &d) {
    return ReportDamage(interp, at, d.rel);
  } catch (const std::bad_alloc &) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory to mount the kit", -1));
    return TCL_ERROR;
  } catch (const std::exception &e) {
    // Values of the archive that cannot be read.
    return ReportDamage(interp, at, "");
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
