// The text dump of a datafile: its marks, its structure, what loading it
// from a channel does, and every view and value (the mkdump tool's output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mk/datafile.h"

namespace mkdump {

// `view` and `row` lines for every top-level view, depth first.
std::string dumpContent(const mk::Storage &s);

// A double as Tcl prints it (Tcl's own conversion: its digits differ from
// the textbook shortest form for some powers of two).
std::string tclDouble(double d);

// The whole dump of the datafile in `file` (named `name` in the output).
// Without `offset` the datafile is the one that ends the file; with it, the
// one whose header is at *offset.
mk::Status dumpFile(std::string_view file, const std::string &name, const uint64_t *offset,
                     std::string *out);

}  // namespace mkdump
