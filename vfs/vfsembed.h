/*
 * Declares the C-linked initialisation entry of the vfs package.
 */
#pragma once
#include <tcl.h>

extern "C" int VfsEmbeddedInit(Tcl_Interp *interp);
