// The application initialisation of the runtime.
#include "app/appinit.h"

#include <cstring>

#include "app/kitpath.h"
#include "app/scripttext.h"
#include "app/selflocate.h"
#include "mk4tcl.h"
#include "rechan.h"
#include "vfsembed.h"
#include "zlibcmd.h"

// Tcl 8.6 keeps the pre-init hook in its internal interface; libtcl8.6.a
// exports it.
extern "C" const char *TclSetPreInitScript(const char *string);

// Tcl 8.6 itself already puts "/dev/null" on closed descriptors 0 to 2 when
// it initialises (before this runs), so on 8.6 every channel is found here
// and keeps the system encoding; the replacement below covers the rest.
void EnsureStdChannels() {
  static const struct {
    int type;
    const char *mode;
  } kStd[] = {{TCL_STDIN, "r"}, {TCL_STDOUT, "w"}, {TCL_STDERR, "w"}};
  for (const auto &s : kStd) {
    if (Tcl_GetStdChannel(s.type) != nullptr) continue;
    Tcl_Channel chan = Tcl_OpenFileChannel(nullptr, "/dev/null", s.mode, 0);
    if (chan != nullptr) Tcl_SetChannelOption(nullptr, chan, "-encoding", "utf-8");
    Tcl_SetStdChannel(chan, s.type);
  }
}

void RegisterStaticPackages() {
  // No safe-interpreter initialisation: only trusted interpreters load them.
  Tcl_StaticPackage(nullptr, "Mk4tcl", Mk4tcl_Init, nullptr);
  Tcl_StaticPackage(nullptr, "velmoxpath", KitPathInit, nullptr);
  Tcl_StaticPackage(nullptr, "rechan", RechanInit, nullptr);
  Tcl_StaticPackage(nullptr, "vfs", VfsEmbeddedInit, nullptr);
  Tcl_StaticPackage(nullptr, "zlib", ZlibInit, nullptr);
}

// Switches the system encoding to the one the locale environment names and
// records that name in ::velmox_system_encoding, switched or not.
static void ChooseSystemEncoding(Tcl_Interp *interp) {
  Tcl_DString name;
  Tcl_GetEncodingNameFromEnvironment(&name);
  if (std::strcmp(Tcl_DStringValue(&name), Tcl_GetEncodingName(nullptr)) != 0) {
    // An encoding that cannot be loaded this early keeps the current one.
    Tcl_SetSystemEncoding(nullptr, Tcl_DStringValue(&name));
  }
  Tcl_SetVar(interp, "velmox_system_encoding", Tcl_DStringValue(&name), TCL_GLOBAL_ONLY);
  Tcl_DStringFree(&name);
}

// Makes main.tcl the startup script when the selection chose it. Any other
// outcome (allow_interactive, or an error) keeps Tcl_Main's own choice.
static void SelectStartupScript(Tcl_Interp *interp) {
  if (Tcl_EvalEx(interp, StartupSelectScript(), -1, TCL_EVAL_GLOBAL) != TCL_OK) return;
  bool hadScript = Tcl_GetStartupScript(nullptr) != nullptr;
  // Dropping the encoding of a command-line "-encoding" is intended:
  // main.tcl is read in the system encoding.
  Tcl_SetStartupScript(Tcl_GetObjResult(interp), nullptr);
  if (!hadScript) {
    // Tcl_Main took no script, so argv0 went into argv in front: drop it.
    Tcl_Eval(interp, "incr argc -1; set argv [lrange $argv 1 end]");
  }
}

int RuntimeAppInit(Tcl_Interp *interp) {
  CheckSelfLocation();
  EnsureStdChannels();
  RegisterStaticPackages();
  Tcl_SetVar(interp, "tcl_rcFileName", "~/.velmoxrc", TCL_GLOBAL_ONLY);
  ChooseSystemEncoding(interp);
  TclSetPreInitScript(BootScript());
  if (Tcl_Init(interp) == TCL_ERROR) return TCL_ERROR;
  SelectStartupScript(interp);
  // Tcl 8.6's Tcl_ResetResult copies the error information that it still
  // holds (here that of the allow_interactive `continue`) into ::errorInfo,
  // so the result is reset first and errorInfo emptied after it.
  Tcl_ResetResult(interp);
  Tcl_SetVar(interp, "errorInfo", "", TCL_GLOBAL_ONLY);
  return TCL_OK;
}
