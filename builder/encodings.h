// Which of the Tcl library's encoding files a kit carries.
//
// Tcl builds in UTF-8 and ISO 8859-1 and reads every other encoding from a
// table file when first used. The single-byte tables are small; the
// multi-byte ones (Chinese, Japanese, Korean) make up two thirds of the
// whole library, so a kit carries them only when asked to.
#pragma once

#include <string>
#include <vector>

#include "builder/scan.h"

namespace builder {

// Removes from `lib` (the scanned library folder) the multi-byte encoding
// tables that `wanted` does not name. `wanted` is "all", or encoding names
// separated by commas (empty: none). Fails with a message when a name has
// no table in the library.
bool SelectEncodings(const std::string &wanted, std::vector<ScanEntry> *lib, std::string *error);

}  // namespace builder
