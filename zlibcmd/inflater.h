#pragma once
// Streaming inflater commands: NAME fill ?data?, NAME drain count.
#include <tcl.h>

// Creates (or replaces) the command named name in interp as a streaming
// inflater; windowBits 15 reads the zlib format, -15 raw deflate data.
// Returns TCL_OK with an empty result, or TCL_ERROR with zError's text
// and nothing created.
int InflaterCreate(Tcl_Interp *interp, int windowBits, Tcl_Obj *name);
