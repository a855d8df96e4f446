// Walking a folder into a sorted list of entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

struct ScanEntry {
  std::string rel;     // path below the folder, '/'-separated
  std::string disk;    // path to read it from
  bool isDir = false;
  bool isLink = false;  // a symbolic link kept as one
  std::string target;   // what the link points to
  int64_t mtime = 0;
  uint64_t size = 0;
  uint32_t mode = 0;    // permission bits (0777)
  uint64_t dev = 0, ino = 0;
};

// What a pattern of --exclude matches: a pattern with a '/' the path below
// the folder, one without it the entry's name at any depth; a trailing '/'
// limits it to folders. A folder that matches is left out with everything
// in it.
struct Exclude {
  std::string pattern;
  bool byDefault = false;  // one of DefaultExcludes()
};

// Version control folders and editor backups.
std::vector<Exclude> DefaultExcludes();
bool ExcludeMatches(const std::string &pattern, const std::string &rel, bool isDir);

struct ScanRules {
  // Symbolic links that stay inside the folder are kept as links; links
  // that lead out of it are followed, so that what they name is carried.
  // Without this every link is followed.
  bool keepLinks = false;
  std::vector<Exclude> excludes;
  // Refuse dates that the archive cannot hold (not needed when every file
  // is given one date).
  bool checkDates = true;
};

// Lists every file, folder and kept link below `root`, sorted by relative
// path, byte-wise. Entries that an exclude matches are left out; those of a
// default exclude are added to *leftOut (when given). Fails with a message
// on an unreadable folder, a special file, a broken link that is followed,
// a link that loops, or a date that the archive cannot hold.
bool ScanFolder(const std::string &root, const ScanRules &rules, std::vector<ScanEntry> *out,
                std::vector<std::string> *leftOut, std::string *error);
inline bool ScanFolder(const std::string &root, std::vector<ScanEntry> *out, std::string *error) {
  return ScanFolder(root, ScanRules(), out, nullptr, error);
}

// Whether a link at `rel` (below some root) whose text is `target` leads to
// a path below that root, judged by the text alone: relative, and never
// climbing above the root.
bool LinkStaysInside(const std::string &rel, const std::string &target);

}  // namespace builder
