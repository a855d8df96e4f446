// Package initialisation: the nine commands and the package version.
#include "mk4tcl.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "workspace.h"

namespace mk4tcl {

// The result is set only when there is an interpreter to hold it, yet TCL_ERROR always comes back,
// so callers can write return Fail(...).
int Fail(Tcl_Interp *interp, const char *msg) {
  if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
  return TCL_ERROR;
}

int Fail(Tcl_Interp *interp, const char *msg, const mk::Status &why) {
  // With no interpreter there is nowhere to put a result, errorCode or errorInfo, so nothing else
  // is done.
  if (!interp) return TCL_ERROR;
  Fail(interp, msg);
  // kOk and kIoError leave this default, so even an OK status reports IO.
  const char *kind = "IO";
  switch (why.kind()) {
    case mk::Status::Kind::kCorrupt: kind = "CORRUPT"; break;
    case mk::Status::Kind::kNotSupported: kind = "UNSUPPORTED"; break;
    case mk::Status::Kind::kInvalidArgument: kind = "INVALID"; break;
    case mk::Status::Kind::kNoMemory: kind = "NOMEM"; break;
    case mk::Status::Kind::kOk:
    case mk::Status::Kind::kIoError: break;
  }
  Tcl_SetErrorCode(interp, "MK4TCL", kind, nullptr);
  std::string detail = why.message();
  // A detail equal to msg is skipped: Fail(interp, why) passes why.message() as msg, so its
  // errorInfo gains nothing.
  if (!detail.empty() && detail != msg) {
    std::string info = "\n    (" + detail + ")";
    Tcl_AddErrorInfo(interp, info.c_str());
  }
  return TCL_ERROR;
}

int Fail(Tcl_Interp *interp, const mk::Status &why) { return Fail(interp, why.message().c_str(), why); }

int WrongArgs(Tcl_Interp *interp, const char *cmdAndUsage) {
  Tcl_Obj *m = Tcl_ObjPrintf("wrong # args: should be \"%s\"", cmdAndUsage);
  Tcl_SetObjResult(interp, m);
  // TCL WRONGARGS is the errorCode Tcl's own commands set for a wrong argument count.
  Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
  return TCL_ERROR;
}

namespace {

int Init(Tcl_Interp *interp) {
#ifdef USE_TCL_STUBS
  // Under stubs this must come before any other Tcl call; it fails on interpreters older than 8.6.
  if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
#endif
  Workspace *ws = Workspace::Get(interp);
  struct {
    const char *name;
    // Each proc goes through Guarded, so failed allocations and damaged data inside a command end
    // as Tcl errors.
    Tcl_ObjCmdProc *proc;
  } const cmds[] = {
      {"::mk::channel", Guarded<ChannelCmd>}, {"::mk::cursor", Guarded<CursorCmd>},
      {"::mk::file", Guarded<FileCmd>},       {"::mk::get", Guarded<GetCmd>},
      {"::mk::loop", Guarded<LoopCmd>},       {"::mk::row", Guarded<RowCmd>},
      {"::mk::select", Guarded<SelectCmd>},   {"::mk::set", Guarded<SetCmd>},
      {"::mk::view", Guarded<ViewCmd>},
  };
  // Every command gets the same Workspace pointer; with no delete proc, removing a command does
  // not release it.
  for (auto &c : cmds) Tcl_CreateObjCommand(interp, c.name, c.proc, ws, nullptr);
  return Tcl_PkgProvide(interp, "Mk4tcl", MK4TCL_VERSION);
}

}  // namespace
}  // namespace mk4tcl

// Tcl's load looks for Prefix_Init, the prefix taken from the package or file name.
extern "C" int Mk4tcl_Init(Tcl_Interp *interp) { return mk4tcl::Init(interp); }
// Safe interpreters get the same commands.
extern "C" int Mk4tcl_SafeInit(Tcl_Interp *interp) { return mk4tcl::Init(interp); }
// Names older Tcl versions derived from the file name.
extern "C" int Mk_Init(Tcl_Interp *interp) { return mk4tcl::Init(interp); }
extern "C" int Mk_SafeInit(Tcl_Interp *interp) { return mk4tcl::Init(interp); }
