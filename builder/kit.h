// The archive's content as the builder sees it, and its conversion to and
// from the Metakit datafile that the runtime's boot reads:
//   dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]
// Row 0 of dirs is the root ("<root>", parent -1); every other folder row
// names its parent row. A file's contents are stored as they are when their
// length equals size, and zlib-compressed otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace builder {

struct KitFile {
  std::string path;    // relative, '/'-separated
  uint32_t size = 0;   // length of the content
  int32_t date = 0;    // seconds since the epoch
  std::string stored;  // the content, or its zlib form when its length differs from size
  bool compressed() const { return stored.size() != size; }
};

struct Kit {
  std::vector<std::string> dirs;  // relative folder paths; "" (the root) first
  std::vector<KitFile> files;
};

// Writes the datafile image of `kit` to *image, moving the files' stored
// bytes out of it. Its dirs must hold every folder that a file path names,
// parents before children. Fails with a message when the engine cannot
// store it (an archive beyond the format's size limit).
bool EncodeArchive(Kit *kit, std::string *image, std::string *error);

// Reads an archive image. Every name and link is checked, since the bytes
// may come from anywhere: names must be usable as path components and
// parents must form a tree. Returns false with a message on bad input.
bool DecodeArchive(std::string_view archive, Kit *kit, std::string *error);

// The content of `f`, decompressed when it is stored compressed; false
// with a message when it cannot be expanded to exactly f.size bytes.
bool ExpandFile(const KitFile &f, std::string *out, std::string *error);

}  // namespace builder
