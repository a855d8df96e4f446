// The archive of the running program's own file, mapped in place: its
// values come straight from the page cache, with no copy and no fresh
// memory touched.
#pragma once

#include <memory>
#include <string_view>

#include "kitfs/findarchive.h"

namespace kitfs {

// Maps the archive at `place` of the file `fd` when that file is the one
// the kernel executed for this process: nobody can write to it while it
// runs (the kernel refuses with ETXTBSY), so the mapping can neither shrink
// under the process nor fail in ways that running the program's own code
// could not. Returns what holds the mapping, with `bytes` set to the
// archive; null (nothing mapped) for any other file or when the mapping
// cannot be made, and the caller reads the file instead.
std::shared_ptr<const void> MapRunningArchive(int fd, const ArchivePlace &place, std::string_view *bytes);

}  // namespace kitfs
