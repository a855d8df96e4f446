// The boot's way to the archive at the end of the kit file, without a
// script in the path of its bytes; a command of the package "velmoxpath",
// which the boot loads first.
//
//   ::velmox::archive PATH   finds the archive as velmoxMkFindBeginning
//                            does and returns a read-only channel that
//                            delivers exactly its bytes (for mk::file load),
//                            or "" when PATH ends in no archive
#pragma once
#include <tcl.h>

void ArchiveCommandInit(Tcl_Interp *interp);
