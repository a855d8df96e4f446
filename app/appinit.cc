// The application initialisation of the runtime.
#include "app/appinit.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "app/kitpath.h"
#include "app/scripttext.h"
#include "app/failuremessage.h"
#include "app/layout/earlycheck.h"
#include "app/selflocate.h"
#include "integrity/checkcmd.h"
#include "integrity/selfcheck.h"
#include "kitfs/package.h"
#include "mk4tcl.h"
#include "rechan.h"
#include "tclpatch/dstring.h"
#include "velmoxos.h"
#include "vfsembed.h"
#include "zlibcmd.h"

// Tcl 8.6 keeps the pre-init hook in its internal interface; libtcl8.6.a
// exports it.
extern "C" const char *TclSetPreInitScript(const char *string);

namespace {

// Puts "/dev/null" (utf-8) in place of each missing standard channel, so that
// the files the boot opens never take descriptors 0 to 2. Tcl 8.6 itself
// already puts "/dev/null" on closed descriptors 0 to 2 when it initialises
// (before this runs), so on 8.6 every channel is found here and keeps the
// system encoding; the replacement below covers the rest.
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

}  // namespace

void RegisterStaticPackages() {
  // No safe-interpreter initialisation: only trusted interpreters load them.
  Tcl_StaticPackage(nullptr, "Mk4tcl", Mk4tcl_Init, nullptr);
  Tcl_StaticPackage(nullptr, "velmoxpath", KitPathInit, nullptr);
  Tcl_StaticPackage(nullptr, "rechan", RechanInit, nullptr);
  Tcl_StaticPackage(nullptr, "vfs", VfsEmbeddedInit, nullptr);
  Tcl_StaticPackage(nullptr, "zlib", ZlibInit, nullptr);
  // The checks of the kit handler in installers made by velmox-build.
  Tcl_StaticPackage(nullptr, "velmoxcheck", VelmoxCheckInit, nullptr);
  // Signals, free space and the terminal's size for installer scripts.
  Tcl_StaticPackage(nullptr, "velmoxos", VelmoxOsInit, nullptr);
  // The kit file system with which installers made by velmox-build mount
  // their kits.
  Tcl_StaticPackage(nullptr, "velmoxkit", VelmoxKitInit, nullptr);
}

namespace {

// An encoding reference released on every path out.
struct Encoding {
  Tcl_Encoding enc;
  explicit Encoding(const char *name) : enc(Tcl_GetEncoding(nullptr, name)) {}
  ~Encoding() {
    if (enc != nullptr) Tcl_FreeEncoding(enc);
  }
  Encoding(const Encoding &) = delete;
  Encoding &operator=(const Encoding &) = delete;
};

// Text that Tcl decoded from the system's bytes with `from`, decoded again
// with `to`.
Tcl_Obj *Redecode(Tcl_Obj *text, Tcl_Encoding from, Tcl_Encoding to) {
  DString bytes, utf;
  Tcl_UtfToExternalDString(from, Tcl_GetString(text), -1, &bytes.ds);
  Tcl_ExternalToUtfDString(to, Tcl_DStringValue(&bytes.ds), Tcl_DStringLength(&bytes.ds), &utf.ds);
  return Tcl_NewStringObj(Tcl_DStringValue(&utf.ds), Tcl_DStringLength(&utf.ds));
}

// The command line and the environment came in before the kit's encoding
// tables were reachable, decoded with the encoding in use then: decode them
// again with the system encoding chosen now.
void RedecodeProcessText(Tcl_Interp *interp, Tcl_Encoding from, Tcl_Encoding to) {
  Tcl_Obj *argv = Tcl_GetVar2Ex(interp, "argv", nullptr, TCL_GLOBAL_ONLY);
  Tcl_Obj **words;
  int count;
  if (argv != nullptr && Tcl_ListObjGetElements(nullptr, argv, &count, &words) == TCL_OK) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < count; i++) Tcl_ListObjAppendElement(nullptr, list, Redecode(words[i], from, to));
    Tcl_SetVar2Ex(interp, "argv", nullptr, list, TCL_GLOBAL_ONLY);
  }
  if (Tcl_Obj *argv0 = Tcl_GetVar2Ex(interp, "argv0", nullptr, TCL_GLOBAL_ONLY)) {
    Tcl_SetVar2Ex(interp, "argv0", nullptr, Redecode(argv0, from, to), TCL_GLOBAL_ONLY);
  }
  const char *scriptEncoding;
  if (Tcl_Obj *script = Tcl_GetStartupScript(&scriptEncoding)) {
    Tcl_SetStartupScript(Redecode(script, from, to), scriptEncoding);
  }
  // Setting an element of env writes the same bytes back to the process
  // environment.
  if (Tcl_Eval(interp, "array names ::env") == TCL_OK) {
    Tcl_Obj *names = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(names);
    Tcl_ListObjGetElements(nullptr, names, &count, &words);
    for (int i = 0; i < count; i++) {
      Tcl_Obj *value = Tcl_GetVar2Ex(interp, "::env", Tcl_GetString(words[i]), TCL_GLOBAL_ONLY);
      if (value == nullptr) continue;
      Tcl_Obj *fixed = Redecode(value, from, to);
      Tcl_IncrRefCount(fixed);
      if (std::strcmp(Tcl_GetString(fixed), Tcl_GetString(value)) != 0) {
        Tcl_SetVar2Ex(interp, "::env", Tcl_GetString(words[i]), fixed, TCL_GLOBAL_ONLY);
      }
      Tcl_DecrRefCount(fixed);
    }
    Tcl_DecrRefCount(names);
  }
  Tcl_ResetResult(interp);
}

// Switches the system encoding to the one the locale environment names and
// records that name in ::velmox_system_encoding, switched or not. The first
// choice is made before the boot, when only Tcl's built-in encodings exist;
// the second once the boot has pointed Tcl at the kit's tables. Standard
// channels that were made with the old system encoding follow the new one.
// Returns whether the choice is final: Tcl names only encodings it can load
// and falls back to iso8859-1 (as for C and POSIX), so only a switch to
// another encoding, such as utf-8, is.
bool ChooseSystemEncoding(Tcl_Interp *interp, bool kitMounted) {
  DString name;
  Tcl_GetEncodingNameFromEnvironment(&name.ds);
  const std::string old = Tcl_GetEncodingName(nullptr);
  bool settled = old == name.value();
  if (!settled) {
    Encoding from(old.c_str());
    // An encoding that cannot be loaded (yet) keeps the current one.
    settled = Tcl_SetSystemEncoding(nullptr, name.value()) == TCL_OK;
    if (settled && kitMounted) {
      for (int type : {TCL_STDIN, TCL_STDOUT, TCL_STDERR}) {
        Tcl_Channel chan = Tcl_GetStdChannel(type);
        DString current;
        if (chan != nullptr && Tcl_GetChannelOption(nullptr, chan, "-encoding", &current.ds) == TCL_OK &&
            old == current.value()) {
          Tcl_SetChannelOption(nullptr, chan, "-encoding", name.value());
        }
      }
      Encoding to(name.value());
      if (from.enc != nullptr && to.enc != nullptr) RedecodeProcessText(interp, from.enc, to.enc);
    }
  }
  Tcl_SetVar(interp, "velmox_system_encoding", name.value(), TCL_GLOBAL_ONLY);
  return settled && std::strcmp(name.value(), "iso8859-1") != 0;
}

}  // namespace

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

// An installer built with --require-signature ends at once, with the fixed
// message, when its bytes do not match its signature.
static void CheckOwnSignature() {
  // The runtime's own length, which velmox-build records in installers
  // (all ones in a runtime on its own).
  const RuntimeLength *stamped = &velmoxRuntimeLength;
  if (stamped->length == ~uint64_t(0) ||
      integrity::InstallerSignatureHolds(Tcl_GetNameOfExecutable(), stamped->length)) {
    return;
  }
  static const failure::Scrambled message = failure::Scramble();
  unsigned char text[failure::kLength];
  failure::Unscramble(message, text);
  if (write(2, text, failure::kLength) < 0) {
    // The status says it all the same.
  }
  _exit(1);
}

int RuntimeAppInit(Tcl_Interp *interp) {
  CheckSelfLocation();
  CheckOwnSignature();
  EnsureStdChannels();
  RegisterStaticPackages();
  Tcl_SetVar(interp, "tcl_rcFileName", "~/.velmoxrc", TCL_GLOBAL_ONLY);
  bool final = ChooseSystemEncoding(interp, false);
  TclSetPreInitScript(BootScript());
  if (Tcl_Init(interp) == TCL_ERROR) return TCL_ERROR;
  if (!final) ChooseSystemEncoding(interp, true);
  SelectStartupScript(interp);
  // Tcl 8.6's Tcl_ResetResult copies the error information that it still
  // holds (here that of the allow_interactive `continue`) into ::errorInfo,
  // so the result is reset first and errorInfo emptied after it.
  Tcl_ResetResult(interp);
  Tcl_SetVar(interp, "errorInfo", "", TCL_GLOBAL_ONLY);
  return TCL_OK;
}
