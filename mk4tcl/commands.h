// The nine ::mk:: commands. Each gets the interpreter's Workspace as client
// data.
#pragma once

#include <tcl.h>

#include <vector>

#include "mk/model.h"

namespace mk4tcl {

int FileCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ViewCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int RowCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int GetCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SetCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int CursorCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int LoopCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SelectCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ChannelCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// The rows of `v` that the mk::select words (criteria and options, after
// the path) select, in their order.
int SelectRows(Tcl_Interp *interp, const mk::View &v, int objc, Tcl_Obj *const objv[], std::vector<size_t> *out);

// Sets a plain message as the result and returns TCL_ERROR.
int Fail(Tcl_Interp *interp, const char *msg);
// Views hold at most 2^31 - 1 rows, as in the datafile format.
constexpr unsigned long kMaxRows = 0x7fffffffUL;

// "wrong # args: should be \"mk::CMD USAGE\"".
int WrongArgs(Tcl_Interp *interp, const char *cmdAndUsage);

}  // namespace mk4tcl
