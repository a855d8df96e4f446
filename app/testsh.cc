// A plain Tcl shell with the runtime's static packages registered, for the
// package tests. It has no boot and uses the system's Tcl library scripts.
#include <tcl.h>

#include "mk4tcl.h"
#include "rechan.h"
#include "vfsembed.h"
#include "zlibcmd.h"

static int TestShellAppInit(Tcl_Interp *interp) {
  Tcl_StaticPackage(nullptr, "Mk4tcl", Mk4tcl_Init, nullptr);
  Tcl_StaticPackage(nullptr, "rechan", RechanInit, nullptr);
  Tcl_StaticPackage(nullptr, "vfs", VfsEmbeddedInit, nullptr);
  Tcl_StaticPackage(nullptr, "zlib", ZlibInit, nullptr);
  return Tcl_Init(interp);
}

int main(int argc, char **argv) {
  Tcl_Main(argc, argv, TestShellAppInit);
  return 0;
}
