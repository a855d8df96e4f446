#include "app/kitpath.h"

#include "app/archiveload.h"

#include <cstring>

namespace {

// Null until the first KitPathInit or `::tcl::kitpath path`; afterwards a
// private copy made by SetKitPath (Tcl_Alloc, length + 1 bytes). Shared by
// every interpreter of the process, without a lock: it is written during
// start-up on the main thread.
char *KitPath = nullptr;

// Replaces KitPath by a copy of path; a null path changes nothing.
// Returns KitPath after the change (null if it was never set).
char *SetKitPath(const char *path) {
  if (path == nullptr) return KitPath;
  size_t n = std::strlen(path);
  // The old copy goes first: the link variable reads KitPath afresh on every
  // read, so nothing else holds on to it.
  if (KitPath != nullptr) Tcl_Free(KitPath);
  KitPath = Tcl_Alloc(n + 1);
  std::memcpy(KitPath, path, n);
  KitPath[n] = '\0';
  return KitPath;
}

// ::tcl::kitpath ?path?: sets the kit path when given one argument and
// returns the kit path (the executable's name while it is unset).
int KitPathObjCmd(ClientData, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]) {
  if (objc > 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "?path?");
    return TCL_ERROR;
  }
  if (objc == 2) SetKitPath(Tcl_GetString(objv[1]));
  const char *path = KitPath != nullptr ? KitPath : Tcl_GetNameOfExecutable();
  // Tcl_GetNameOfExecutable may be null too: the command then answers "".
  Tcl_SetObjResult(interp, Tcl_NewStringObj(path != nullptr ? path : "", -1));
  return TCL_OK;
}

}  // namespace

extern "C" int KitPathInit(Tcl_Interp *interp) {
  Tcl_CreateObjCommand(interp, "::tcl::kitpath", KitPathObjCmd, nullptr, nullptr);
  if (Tcl_LinkVar(interp, "::tcl::kitpath", reinterpret_cast<char *>(&KitPath),
                  TCL_LINK_STRING | TCL_LINK_READ_ONLY) != TCL_OK) {
    // Say an array of that name exists: the command still works.
    Tcl_ResetResult(interp);
  }
  if (KitPath == nullptr) SetKitPath(Tcl_GetNameOfExecutable());
  ArchiveCommandInit(interp);
  return Tcl_PkgProvide(interp, "velmoxpath", "1.0");
}
