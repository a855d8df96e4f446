// The kit path: the process-wide name of the file (normally the runtime's own
// file, with the payload appended) or directory that holds the payload.
// Scripts see it as the command and the read-only variable ::tcl::kitpath,
// both made by the static package "velmoxpath".
#pragma once
#include <tcl.h>

// Null until the first KitPathInit or `::tcl::kitpath path`; afterwards a
// private copy made by SetKitPath (Tcl_Alloc, length + 1 bytes). Shared by
// every interpreter of the process, without a lock: it is written during
// start-up on the main thread.
extern char *KitPath;

// Replaces KitPath by a copy of path; a null path changes nothing.
// Returns KitPath after the change (null if it was never set).
char *SetKitPath(const char *path);

// ::tcl::kitpath ?path?: sets the kit path when given one argument and
// returns the kit path (the executable's name while it is unset).
int KitPathObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]);

// Initialisation of the package "velmoxpath": creates the command, links
// the read-only variable and defaults KitPath to the executable's name.
extern "C" int KitPathInit(Tcl_Interp *interp);
