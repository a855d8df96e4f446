#include "builder/tclscript.h"

#include <signal.h>
#include <tcl.h>

#include <algorithm>
#include <mutex>

// Tcl's internal setup of its allocator and objects, which the parser
// uses; libtcl8.6.a exports it. Tcl_FindExecutable would also look for
// encodings in a Tcl installed on this machine, which the builder must not.
extern "C" void TclInitSubsystems(void);

namespace builder {
namespace {

void InitTcl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Tcl ignores SIGPIPE for its channels; the builder keeps the default.
    struct sigaction pipe;
    sigaction(SIGPIPE, nullptr, &pipe);
    TclInitSubsystems();
    sigaction(SIGPIPE, &pipe, nullptr);
  });
}

}  // namespace

bool ScriptComplete(std::string_view script, int *line, std::string *what) {
  InitTcl();
  script = script.substr(0, std::min(script.size(), script.find('\x1a')));
  if (script.size() > size_t(INT32_MAX)) return true;
  const char *p = script.data(), *end = script.data() + script.size();
  while (p < end) {
    Tcl_Parse parse;
    if (Tcl_ParseCommand(nullptr, p, int(end - p), 0, &parse) != TCL_OK) {
      bool incomplete = parse.incomplete;
      const char *at = parse.term;
      int type = parse.errorType;
      Tcl_FreeParse(&parse);
      // Other syntax errors (such as text after a close-brace) do not make a
      // script incomplete: info complete says yes, source reports them.
      if (!incomplete) return true;
      if (at < script.data() || at > end) at = p;
      *line = 1 + int(std::count(script.data(), at, '\n'));
      switch (type) {
        case TCL_PARSE_MISSING_BRACE: *what = "a \"{\" that is never closed"; break;
        case TCL_PARSE_MISSING_QUOTE: *what = "a '\"' that is never closed"; break;
        case TCL_PARSE_MISSING_BRACKET: *what = "a \"[\" that is never closed"; break;
        case TCL_PARSE_MISSING_VAR_BRACE: *what = "a \"${\" that is never closed"; break;
        default: *what = "a command that is never completed"; break;
      }
      return false;
    }
    p = parse.commandStart + parse.commandSize;
    Tcl_FreeParse(&parse);
  }
  return true;
}

std::string RequiredTclPatchLevel(std::string_view init) {
  constexpr std::string_view kRequire = "package require -exact Tcl ";
  size_t at = init.find(kRequire);
  if (at == std::string_view::npos) return "";
  at += kRequire.size();
  size_t end = init.find_first_of(" \t\r\n;", at);
  return std::string(init.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

}  // namespace builder
