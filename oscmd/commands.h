// The commands of the package "velmoxos".
#pragma once

#include <tcl.h>

// velmox::signal trap|default|ignore|pending|raise ...: see signal.cc.
int VelmoxSignalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
// Arranges for the traps of `interp` to go when it is deleted.
void VelmoxSignalForget(Tcl_Interp *interp);

// velmox::diskfree PATH: the bytes that an unprivileged user may still
// write on the file system that holds PATH.
int VelmoxDiskfreeObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// velmox::tail ?PATH?: the bytes after an installer's tail marker.
int VelmoxTailObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// velmox::termsize CHANNEL: {columns rows} of the terminal behind CHANNEL.
int VelmoxTermsizeObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
