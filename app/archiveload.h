// The boot's way to the archive at the end of the kit file, without a
// script or a channel in the path of its bytes; a command of the package
// "velmoxpath", which the boot loads first.
//
//   ::velmox::loadarchive TAG PATH
//       finds the archive as velmoxMkFindBeginning does and loads it into
//       the open storage TAG as `mk::file load` would from a channel that
//       delivers exactly its bytes. Returns 1, or 0 (TAG unchanged) when
//       PATH ends in no archive.
#pragma once
#include <tcl.h>

void ArchiveCommandInit(Tcl_Interp *interp);
