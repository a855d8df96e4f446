// Reading and writing Metakit datafiles.
//
// Every byte given to a reader is untrusted: each count, size and position is
// checked against the bytes that exist, and a bad file ends in a Status that
// says what is wrong, never in a crash or a large allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mk/model.h"
#include "mk/status.h"

namespace mk {

// Where a datafile was found inside a file or buffer.
struct Location {
  bool found = false;
  uint64_t start = 0;  // offset of the header
  uint64_t end = 0;    // offset just after the commit mark
};

// Finds the datafile that ends at the end of `bytes` (skipping foreign data
// announced by skip marks) and reads it into `out`. When no datafile is
// found, `out` is an empty storage, `loc->found` is false and the result is
// ok: a file without Metakit data opens as an empty storage.
Status readFile(std::string_view bytes, Storage *out, Location *loc);

// A sequential source of bytes, such as a channel. read() returns the number
// of bytes stored (0 at end of data) or -1 on an error.
class Source {
 public:
  virtual ~Source() = default;
  virtual long read(char *buf, size_t len) = 0;
};

// Reads one stream (what save writes, or a whole committed datafile) from the
// start of `src`: the header's length field says how many bytes belong to it,
// and the read stops there. Data that ends early is an error, never a wait.
// Bytes after the stream are not read. On error `out` is unchanged.
Status readStream(Source *src, Storage *out);
// The same from a buffer that must hold exactly one stream.
Status readStream(std::string_view bytes, Storage *out);
// The same, with items referring to `bytes`, which `keep` holds (a mapped
// file), instead of copying them.
Status readStream(std::string_view bytes, std::shared_ptr<const void> keep, Storage *out);

// Serialises the whole storage as one fresh datafile image, what save writes
// and what a first commit into an empty file writes.
std::string writeStream(const Storage &s);
// The same, failing instead when the storage is too large for the format
// (2 GiB); the string form returns an empty string then.
Status writeStream(const Storage &s, std::string *out);

// Items of B or S cells whose bytes the caller has already written into the
// image: for such a cell (left empty in the model) it returns true with their
// position in the datafile and their size (not 0), and the cell's column
// refers to them as an item stored on its own.
using PlacedItems =
    std::function<bool(const View &view, size_t col, size_t row, uint32_t *pos, uint32_t *size)>;

// Serialises `s` as the end of an image whose first `start` bytes the caller
// writes itself: the 8-byte header, which *header receives as it must read
// once the image is complete, and the items that `placed` refers to. *rest
// receives what goes at `start`: the columns, the root and the trailer.
// Fails when the image would exceed the format's 2 GiB. This way an image
// whose items do not fit in memory is written piece by piece.
Status writeStreamAfter(const Storage &s, uint64_t start, const PlacedItems &placed,
                        std::string *header, std::string *rest);

class Backing;

// A datafile opened in place: the file stays open, and the storage that
// openFile gave reads its values from it when they are first used.
class Datafile {
 public:
  Datafile();
  ~Datafile();
  Datafile(const Datafile &) = delete;
  Datafile &operator=(const Datafile &) = delete;
  const Location &location() const { return loc_; }

 private:
  friend Status openFile(const std::string &path, Storage *out, std::unique_ptr<Datafile> *file);
  friend Status commitFile(Datafile *file, Storage *s);
  Status commit(Storage *s);
  std::string path_;
  std::shared_ptr<Backing> backing_;  // the open file; null for one that is not a regular file
  uint64_t dev_ = 0, ino_ = 0;        // which file it is
  Location loc_;
  uint32_t rootPos_ = 0, rootLen_ = 0;
  uint8_t header_[8] = {};  // as found at loc_.start
  uint8_t tail_[16] = {};   // the skip and commit marks before loc_.end
};

// Opens the file at `path` read-only and finds the datafile at its end (see
// readFile): reads its trailer, root and top-level views, nothing else. A
// file without Metakit data opens as an empty storage. Damage found later
// raises DataError (stored.h) from the call that meets it.
Status openFile(const std::string &path, Storage *out, std::unique_ptr<Datafile> *file);

// Commits `s`, a storage that openFile gave (or any other, such as a loaded
// one), into the file it was opened from. Bytes before the datafile (or
// the whole file when it held none) are foreign data that is kept
// unchanged. Columns that did not change are not written again: the new
// root points to them. The data of the previous generation is never
// overwritten, so an interrupted commit leaves the file readable as before.
// Afterwards the columns just written read their values from the bytes the
// commit wrote, as if the file had been opened again.
Status commitFile(Datafile *file, Storage *s);

}  // namespace mk
