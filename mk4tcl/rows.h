// Row helpers shared by the mk:: commands and the view object commands.
#pragma once

#include <tcl.h>

#include "mk/model.h"
#include "path.h"

namespace mk4tcl {

// Sets property/value pairs on one row (an odd last word is ignored),
// adding missing properties (run-time ones in a storage).
int SetPairs(Tcl_Interp *interp, Path *p, size_t row, int n, Tcl_Obj *const *words);

// The value (or -size) of the property `name` ("name" or "name:T") of a
// row; a property the view lacks gives its default (or -1).
Tcl_Obj *ValueOf(const mk::View &v, size_t row, Tcl_Obj *name, bool size);

// The flat list "name value ..." of a row's properties other than
// subviews, with the names' listed spelling (or the sizes with `size`).
Tcl_Obj *RowValues(const mk::View &v, size_t row, bool size);

// The result of `mk::get`: all values, one value, or a list of values of
// the properties named by words[0 .. n).
Tcl_Obj *GetValues(const mk::View &v, size_t row, int n, Tcl_Obj *const *words, bool size);

// Sets the row count of the path's view from a word (rows added with
// default values, or removed from the end); the root view keeps its row.
int Resize(Tcl_Interp *interp, Path *p, Tcl_Obj *word);

}  // namespace mk4tcl
