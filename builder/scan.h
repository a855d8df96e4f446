// Walking a folder into a sorted list of entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

struct ScanEntry {
  std::string rel;   // path below the folder, '/'-separated
  std::string disk;  // path to read it from
  bool isDir = false;
  int64_t mtime = 0;
  uint64_t size = 0;
};

// Lists every file and folder below `root` (symbolic links followed),
// sorted by relative path, byte-wise. Fails with a message on an unreadable
// folder, a special file, a broken link or a link that loops.
bool ScanFolder(const std::string &root, std::vector<ScanEntry> *out, std::string *error);

}  // namespace builder
