// First skeleton of the application initialisation: registers the static
// packages and runs the library initialisation.
#include "app/appinit.h"

#include "mk4tcl.h"
#include "rechan.h"
#include "vfsembed.h"
#include "zlibcmd.h"

int RuntimeAppInit(Tcl_Interp *interp) {
  Tcl_StaticPackage(nullptr, "Mk4tcl", Mk4tcl_Init, nullptr);
  Tcl_StaticPackage(nullptr, "rechan", RechanInit, nullptr);
  Tcl_StaticPackage(nullptr, "vfs", VfsEmbeddedInit, nullptr);
  Tcl_StaticPackage(nullptr, "zlib", ZlibInit, nullptr);
  return Tcl_Init(interp);
}
