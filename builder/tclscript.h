// What the builder checks in Tcl scripts, with Tcl's own parser.
#pragma once

#include <string>
#include <string_view>

namespace builder {

// Whether `script` is complete as `info complete` judges it, read as
// `source` reads it (up to a ^Z). When it is not, *line is the line where
// the part that is never closed begins and *what says what it is.
bool ScriptComplete(std::string_view script, int *line, std::string *what);

// The Tcl patch level that the library's init.tcl insists on
// ("package require -exact Tcl 8.6.13"), or "" when it names none.
std::string RequiredTclPatchLevel(std::string_view initTcl);

}  // namespace builder
