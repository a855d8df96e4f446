// The command kestova_disable_pthread_join in every interpreter.
//
// Tcl_CreateInterp (tclBasic.o) sets up child-interpreter support by calling
// TclInterpInit (tclInterp.o), which creates the `interp` command. That call
// crosses object files, so --wrap=TclInterpInit redirects it here and the
// command is created right after `interp`, inside Tcl_CreateInterp, before
// any script can run. This covers every interpreter: the main one, children
// with or without -safe, and those that extensions create in any thread,
// whether they call Tcl_CreateInterp directly or through the stubs table.
// Tcl_MakeSafe hides only the library's own list of unsafe commands, so safe
// interpreters keep it.
#include <tcl.h>

#include "threadswitch.h"

namespace {

// Ignores its arguments, turns the switch on and returns the empty string.
int DisablePthreadJoinObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
  DisablePthreadJoin();
  Tcl_ResetResult(interp);
  return TCL_OK;
}

}  // namespace

extern "C" {

int __real_TclInterpInit(Tcl_Interp *interp);

int __wrap_TclInterpInit(Tcl_Interp *interp) {
  int code = __real_TclInterpInit(interp);
  Tcl_CreateObjCommand(interp, "kestova_disable_pthread_join", DisablePthreadJoinObjCmd,
                       nullptr, nullptr);
  return code;
}

}  // extern "C"
