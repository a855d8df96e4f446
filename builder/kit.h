// The archive's content as the builder sees it, and its conversion to and
// from the Metakit datafile that the runtime's boot reads:
//   dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B,check:L],check:L],
//   integrity[tree:L,runtime:L,runtimeSize:L,tail:L,tailSize:L]
// Row 0 of dirs is the root ("<root>", parent -1); every other folder row
// names its parent row. A file's contents are stored as they are when their
// length equals size, and zlib-compressed otherwise. The check properties
// and the view integrity guard all of it against damage (see
// builder/ARCHIVE.md); archives without them still read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace builder {

struct KitFile {
  std::string path;    // relative, '/'-separated
  uint32_t size = 0;   // length of the content
  int32_t date = 0;    // seconds since the epoch
  std::string stored;  // the content, or its zlib form when its length differs from size
  uint64_t check = 0;  // checksum of `stored`
  bool hasCheck = false;
  bool compressed() const { return stored.size() != size; }
};

// A checksum that an archive carries beside the one its bytes have now.
struct CheckPair {
  bool present = false;
  uint64_t stored = 0;
  uint64_t actual = 0;
  bool damaged() const { return present && stored != actual; }
};

// What the archive says about the bytes around it.
struct Surroundings {
  bool present = false;
  uint64_t runtime = 0, runtimeSize = 0;  // the bytes before the archive
  uint64_t tail = 0, tailSize = 0;        // the tail section, marker included
};

struct Kit {
  std::vector<std::string> dirs;  // relative folder paths; "" (the root) first
  std::vector<KitFile> files;
  // Filled by DecodeArchive: the folder rows' checks (one per dirs entry,
  // over the rows of the folder's files) and that of the folder tree.
  std::vector<CheckPair> dirChecks;
  CheckPair tree;
  // Written by EncodeArchive when present, filled by DecodeArchive.
  Surroundings around;
};

// Writes the datafile image of `kit` to *image, moving the files' stored
// bytes out of it. Its dirs must hold every folder that a file path names,
// parents before children, and each file its check. Fails with a message
// when the engine cannot store it (an archive beyond the format's size
// limit). With `checks` false the check properties are left out (for
// comparing costs).
bool EncodeArchive(Kit *kit, std::string *image, std::string *error, bool checks = true);

// Reads an archive image. Every name and link is checked, since the bytes
// may come from anywhere: names must be usable as path components and
// parents must form a tree. Returns false with a message on bad input. The
// checks the archive carries are read and recomputed (a file's only from
// its stored bytes, by CheckFile), never judged: that is for the caller.
bool DecodeArchive(std::string_view archive, Kit *kit, std::string *error);

// The content of `f`, decompressed when it is stored compressed; false
// with a message when it cannot be expanded to exactly f.size bytes.
bool ExpandFile(const KitFile &f, std::string *out, std::string *error);

// Whether `f`'s stored bytes match the check it carries (true when it
// carries none); *actual gets their checksum.
bool CheckFile(const KitFile &f, uint64_t *actual);

// The checksum of the folder rows that the tree check covers, and of one
// folder's file rows, as the kit handler computes them.
uint64_t TreeCheck(const std::vector<std::pair<std::string, int64_t>> &rows);
uint64_t FolderCheck(const std::vector<KitFile *> &rows);

// `name` as valid UTF-8: every byte that is not part of a well-formed
// sequence stands for the character of that code in ISO 8859-1, as the Tcl
// library reads such bytes. The kit's names are stored this way, so that
// the handler sees exactly the names the checks were made of.
std::string ValidUtf8(std::string_view name);

}  // namespace builder
