// Layouts as scripts write them: a Tcl list of property declarations,
// "{name {structure}}" for a subview and "{name ^}" for a recursive one.
#pragma once

#include <tcl.h>

#include "mk/model.h"

namespace mk4tcl {

// Builds a layout from a Tcl structure list; a property declared twice keeps
// its first definition. Fails with a message in interp.
bool ParseLayoutList(Tcl_Interp *interp, Tcl_Obj *list, mk::LayoutPtr *out, int depth = 0);

}  // namespace mk4tcl
