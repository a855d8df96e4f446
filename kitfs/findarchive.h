// Where the archive of a kit file lies, found from the file's end the way
// the boot's locator procedure (velmoxMkFindBeginning) finds it: the tail
// marker's first occurrence in the last 32 KiB, the 16-byte trailer before
// it, the length in the trailer, the header's magic at the start.
#pragma once

#include <cstdint>

namespace kitfs {

struct ArchivePlace {
  int64_t start = 0;   // the archive's first byte
  int64_t length = 0;  // up to the tail section (may be < 16 when damaged)
};

// 1: found; 0: the file ends in no archive; -1: a seek the locator makes
// would fail (errno EINVAL) or the file cannot be read (errno set).
int FindArchive(int fd, ArchivePlace *out);

}  // namespace kitfs
