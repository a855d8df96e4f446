// A plain Tcl shell on Debian's shared Tcl library, to load the module into
// the stock interpreter on i386, for which Debian ships the library but no
// tclsh8.6 that can be installed beside the x86_64 one.
#include <tcl.h>

namespace {
int AppInit(Tcl_Interp *interp) { return Tcl_Init(interp); }
}  // namespace

int main(int argc, char **argv) {
  Tcl_Main(argc, argv, AppInit);
  return 0;
}
