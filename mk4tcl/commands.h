// The nine ::mk:: commands. Each gets the interpreter's Workspace as client
// data.
#pragma once

#include <tcl.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "mk/model.h"
#include "mk/stored.h"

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

// The failure helper of every command. Each sets `msg` as the result and
// returns TCL_ERROR; interp may be null (nobody is told, as when a storage
// is committed at exit). A plain failure leaves errorCode NONE. One the
// engine reported sets errorCode {MK4TCL KIND} (KIND: CORRUPT, UNSUPPORTED,
// INVALID, IO or NOMEM), so that scripts can tell a damaged file from a
// full disk, and adds the engine's message (when it has one that differs)
// to errorInfo as "(message)".
int Fail(Tcl_Interp *interp, const char *msg);
int Fail(Tcl_Interp *interp, const char *msg, const mk::Status &why);
// The engine's own message as the result.
int Fail(Tcl_Interp *interp, const mk::Status &why);

// Runs work() and returns its result; an allocation that fails (a view
// grown to billions of rows) becomes a Tcl error instead of ending the
// process, and so do values of an open datafile that turn out to be damaged
// or gone when first read.
template <class Work>
int CatchEngine(Tcl_Interp *interp, Work work) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    return Fail(interp, "not enough memory", mk::Status::NoMemory());
  } catch (const std::length_error &) {
    return Fail(interp, "not enough memory", mk::Status::NoMemory());
  } catch (const mk::DataError &e) {
    return Fail(interp, e.status());
  }
}

// A command run through CatchEngine.
template <Tcl_ObjCmdProc *Proc>
int Guarded(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  return CatchEngine(interp, [&]() { return Proc(cd, interp, objc, objv); });
}

// Runs a loop body once. Returns TCL_OK to go on, TCL_BREAK to stop with
// success, or another code to stop and return; an error gets the line
// "(\"NAME\" body line N)" in errorInfo.
int LoopBody(Tcl_Interp *interp, Tcl_Obj *body, const char *name);

// Views hold at most 2^31 - 1 rows, as in the datafile format.
constexpr unsigned long kMaxRows = 0x7fffffffUL;

// "wrong # args: should be \"mk::CMD USAGE\"".
int WrongArgs(Tcl_Interp *interp, const char *cmdAndUsage);

}  // namespace mk4tcl
