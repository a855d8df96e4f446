// An installer never takes Tcl's library from the machine it runs on.
//
// Before the kit is mounted, Tcl looks for its library (and through it for
// its encoding tables, from which it picks the system encoding) in the
// folder named by TCL_LIBRARY and in the folder compiled into the library,
// the host's own Tcl. The runtime links the library with
// --wrap=TclpInitLibraryPath, so that this start-up library path is empty:
// until the boot points Tcl at the kit, only the built-in encodings exist.
#include <tcl.h>

extern "C" void __wrap_TclpInitLibraryPath(char **valuePtr, int *lengthPtr,
                                           Tcl_Encoding *encodingPtr) {
  *valuePtr = Tcl_Alloc(1);
  **valuePtr = '\0';
  *lengthPtr = 0;
  // The caller keeps (and later releases) a reference to the encoding of
  // the value, as with the library's own routine.
  *encodingPtr = Tcl_GetEncoding(nullptr, nullptr);
}
