// The archive's content as the builder sees it, and its conversion to and
// from the Metakit datafile that the runtime's boot reads:
//   dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B,check:L,mode:I,link:S,
//        at:L,stored:L,length:L],check:L],
//   integrity[tree:L,runtime:L,runtimeSize:L,tail:L,tailSize:L]
// Row 0 of dirs is the root ("<root>", parent -1); every other folder row
// names its parent row. A file's contents are stored as they are when their
// length equals size, and zlib-compressed otherwise. mode holds the file's
// permission bits (0: not recorded); a non-empty link makes the row a
// symbolic link to that text, with no contents; only archives that hold a
// link have the link property. Files kept outside the archive (between the
// runtime and the archive) have empty contents and say where their stored
// bytes are with at (counted back from the archive's first byte), stored
// and length; only archives that hold such a file have those. The check properties and the view
// integrity guard all of it against damage (see builder/ARCHIVE.md).
// Readers look properties up by name: archives without checks, mode or
// link still read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace builder {

// Reads an installer's bytes at offsets of the whole file: the stored
// bytes of files kept outside the archive.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly `len` bytes at `pos`, or false with a message.
  virtual bool ReadAt(uint64_t pos, char *data, size_t len, std::string *error) const = 0;
};

struct KitFile {
  std::string path;    // relative, '/'-separated
  uint64_t size = 0;   // length of the content
  int32_t date = 0;    // seconds since the epoch
  uint32_t mode = 0;   // permission bits; 0: not recorded
  std::string link;    // target of a symbolic link; empty for a file
  uint64_t storedSize = 0;   // length of the stored bytes
  uint64_t storedAt = 0;     // where they are in the archive, or (outside)
                             // how far before the archive's first byte
  std::string_view stored;   // the stored bytes (when read, in the archive)
  uint64_t check = 0;        // checksum of the stored bytes
  bool hasCheck = false;
  // Kept outside the archive, before it: when read, `source` holds the
  // installer and pieceStart is the stored bytes' offset in it.
  bool outside = false;
  uint64_t pieceStart = 0;
  const ByteSource *source = nullptr;
  bool compressed() const { return storedSize != size; }
  bool isLink() const { return !link.empty(); }
};

// The largest content a row's size property holds; larger files (always
// kept outside the archive) carry it there and their length beside it.
constexpr uint64_t kRowSizeLimit = 0x7fffffff;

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
  std::shared_ptr<const void> keep;  // holds the bytes that `stored` refers to
  // Filled by DecodeArchive: the folder rows' checks (one per dirs entry,
  // over the rows of the folder's files) and that of the folder tree.
  std::vector<CheckPair> dirChecks;
  CheckPair tree;
  // Written by EncodeArchiveEnd when present, filled by DecodeArchive.
  Surroundings around;
};

// The end of an archive whose files' stored bytes are already written at
// their storedAt, from offset 8 up to `end`: *rest (the structure, to write
// at `end`) and *header (8 bytes, to write at offset 0). The kit's dirs must
// hold every folder that a file path names, parents before children, and
// each file its check. Names (and link texts) are made valid UTF-8 in
// *kit. Fails with a message when two names become one or the archive
// would exceed the format's 2 GiB. With `checks` false the check
// properties are left out (for comparing costs).
bool EncodeArchiveEnd(Kit *kit, uint64_t end, std::string *header, std::string *rest, std::string *error,
                      bool checks = true);

// A whole archive in memory, stored[i] being the stored bytes of files[i]
// (their storedAt, storedSize and, when missing, check are set; files
// kept outside are left as they are).
bool EncodeArchive(Kit *kit, const std::vector<std::string> &stored, std::string *image, std::string *error,
                   bool checks = true);

// Reads an archive image; `keep` holds the bytes, which the files' stored
// views then refer to. Every name and link is checked, since the bytes may
// come from anywhere: names must be usable as path components and parents
// must form a tree. Returns false with a message on bad input. The checks
// the archive carries are read and recomputed (a file's only from its
// stored bytes, by CheckFile), never judged: that is for the caller.
bool DecodeArchive(std::string_view archive, std::shared_ptr<const void> keep, Kit *kit, std::string *error);

// Hands the content of `f` to `sink` in pieces, decompressing it when it is
// stored compressed; false with a message when it does not expand to
// exactly f.size bytes, or when the sink returns false (its message kept).
// A file kept outside the archive is read from its source in pieces, and
// its check is made on the way (false with a message naming the damage).
bool ExpandFile(const KitFile &f, const std::function<bool(const char *, size_t, std::string *)> &sink,
                std::string *error);
// The same into a string, for contents known to be small.
bool ExpandFile(const KitFile &f, std::string *out, std::string *error);

// Whether `f`'s stored bytes match the check it carries (true when it
// carries none); *actual gets their checksum. The stored bytes of a file
// kept outside are read in pieces; failing to read them counts as damage,
// with *readError set when given.
bool CheckFile(const KitFile &f, uint64_t *actual, std::string *readError = nullptr);

// The checksum of the folder rows that the tree check covers, and of one
// folder's file rows, as the kit handler computes them. A folder's rows
// cover mode and link when the archive has those properties.
uint64_t TreeCheck(const std::vector<std::pair<std::string, int64_t>> &rows);
// Rows of files kept outside also cover at, stored and length, in archives
// that hold such files.
uint64_t FolderCheck(const std::vector<const KitFile *> &rows, bool withMode, bool withLink, bool withOutside = false);

// `name` as valid UTF-8: every byte that is not part of a well-formed
// sequence stands for the character of that code in ISO 8859-1, as the Tcl
// library reads such bytes. The kit's names are stored this way, so that
// the handler sees exactly the names the checks were made of.
std::string ValidUtf8(std::string_view name);

}  // namespace builder
