// Loading a storage from a datafile image already in memory: the runtime's
// boot hands over its archive mapped or read in one piece, where a channel
// would copy every byte once more into fresh memory.
#pragma once

#include <tcl.h>

#include <memory>
#include <string_view>

namespace mk4tcl {

// What `mk::file load TAG CHANNEL` does with a channel that delivers exactly
// `bytes`, with the same results and errors. `keep` holds the bytes for as
// long as the storage refers to them.
int LoadImage(Tcl_Interp *interp, const char *tag, std::string_view bytes, std::shared_ptr<const void> keep);

}  // namespace mk4tcl
