// velmox::diskfree and velmox::termsize.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "oscmd/commands.h"

// Free bytes are f_bavail, the blocks an unprivileged user may use, times the fragment size; with
// f_bavail 1000 and f_frsize 4096 the result is 4096000. Failures set a POSIX error code.
int VelmoxDiskfreeObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  // The native form of the path, as the system sees it (not the kit's).
  const char *native = static_cast<const char *>(Tcl_FSGetNativePath(objv[1]));
  struct statvfs st;
  if (native == nullptr || statvfs(native, &st) != 0) {
    // A path with no native form leaves errno meaningless, so it is reported as ENOENT.
    int err = native == nullptr ? ENOENT : errno;
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot read the free space of \"%s\": %s", Tcl_GetString(objv[1]),
                                           Tcl_ErrnoMsg(err)));
    Tcl_SetErrorCode(interp, "POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(err), nullptr);
    return TCL_ERROR;
  }
  // Falls back to f_bsize when a file system reports no fragment size.
  Tcl_WideInt unit = st.f_frsize ? Tcl_WideInt(st.f_frsize) : Tcl_WideInt(st.f_bsize);
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(Tcl_WideInt(st.f_bavail) * unit));
  return TCL_OK;
}

// Returns {columns rows}, for example {80 24}. A writable channel is measured through its write
// handle, any other through its read handle.
int VelmoxTermsizeObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "channel");
    return TCL_ERROR;
  }
  int mode;
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[1]), &mode);
  if (chan == nullptr) return TCL_ERROR;
  ClientData handle;
  if (Tcl_GetChannelHandle(chan, (mode & TCL_WRITABLE) ? TCL_WRITABLE : TCL_READABLE, &handle) != TCL_OK) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a terminal", Tcl_GetString(objv[1])));
    return TCL_ERROR;
  }
  // Tcl's Unix file channels carry their descriptor in the handle as a pointer-sized integer.
  int fd = int(reinterpret_cast<intptr_t>(handle));
  struct winsize ws;
  // isatty rejects pipes and files before the window-size ioctl is tried.
  if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a terminal", Tcl_GetString(objv[1])));
    return TCL_ERROR;
  }
  Tcl_Obj *size[2] = {Tcl_NewIntObj(ws.ws_col), Tcl_NewIntObj(ws.ws_row)};
  Tcl_SetObjResult(interp, Tcl_NewListObj(2, size));
  return TCL_OK;
}
