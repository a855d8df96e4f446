// A plain Tcl shell with the runtime's static packages registered, for the
// package tests. It has no boot and uses the system's Tcl library scripts.
#include <tcl.h>

#include "app/appinit.h"

static int TestShellAppInit(Tcl_Interp *interp) {
  RegisterStaticPackages();
  return Tcl_Init(interp);
}

int main(int argc, char **argv) {
  Tcl_Main(argc, argv, TestShellAppInit);
  return 0;
}
