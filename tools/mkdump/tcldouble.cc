// Doubles formatted by Tcl itself, so that dumps show values exactly as
// Tcl scripts see them.
#include <tcl.h>

#include <mutex>

#include "tools/mkdump/dump.h"

namespace mkdump {

std::string tclDouble(double d) {
  // The conversion tables are set up with the library's subsystems.
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
  char buf[TCL_DOUBLE_SPACE];
  Tcl_PrintDouble(nullptr, d, buf);
  return buf;
}

}  // namespace mkdump
