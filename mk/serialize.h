// Serialising the model: columns in the order Metakit writers place them
// (post-order, no gaps), so that an unchanged file is written back byte for
// byte, then the root structure and the tail marks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mk/datafile.h"
#include "mk/model.h"
#include "mk/stored.h"

namespace mk {

// Columns of an earlier generation that a commit may point to again instead
// of writing the same bytes once more: those of columns that were read and
// then changed (they may have ended up the same), and the old root. Their
// bytes are fetched only for a candidate of the same size. Each is handed
// out at most once, so that no two references share bytes.
class ColumnPool {
 public:
  // Candidates are read through `backing`, or through the column `from`
  // that also knows the bytes a commit of this process wrote.
  explicit ColumnPool(const Backing *backing) : backing_(backing) {}
  void add(Ref r, const StoredColumn *from);
  // The position of an unused column with exactly these bytes, or -1.
  int64_t take(std::string_view bytes);

 private:
  struct Candidate {
    uint32_t pos;
    const StoredColumn *from;
    bool hashed;
    uint64_t hash;
  };
  std::string_view fetch(const Candidate &c, uint32_t size, Piece *hold) const;
  const Backing *backing_;
  std::multimap<uint32_t, Candidate> bySize_;
};

// A column written by a commit, and where its bytes went.
struct Written {
  const Column *column;
  LayoutPtr owner;  // the layout of the view that holds it
  uint32_t index;
  uint32_t rows;
  int depth;  // nesting depth of that view
  Ref refs[3];
};

// Told, as the output grows, how many of its leading bytes are final: a
// commit can write them while the rest is being serialised.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void ready(const std::string &out, size_t final) = 0;
};

// What a serialisation refers to instead of writing bytes, and who hears
// of what it wrote. Every part is optional: without any, every column is
// written out.
struct Serialization {
  // Columns stored in `target` that did not change are referred to where
  // they are (a commit into the file they came from).
  const Backing *target = nullptr;
  // Earlier columns whose bytes may be pointed to again.
  ColumnPool *pool = nullptr;
  // Items the caller has already put into the image (a writer whose items
  // do not fit in memory): referred to as items stored on their own.
  const PlacedItems *placed = nullptr;
  // Receives the columns that were written.
  std::vector<Written> *written = nullptr;
  // Hears of final bytes; not heard with a pool, which can take back bytes
  // already placed.
  Sink *sink = nullptr;
};

class Serializer {
 public:
  // Places columns at positions from `start` on; `out` receives their bytes.
  Serializer(bool bigEndian, uint32_t start, std::string *out, const Serialization &with = {})
      : big_(bigEndian), start_(start), out_(out), pool_(with.pool), target_(with.target),
        placed_(with.placed), written_(with.written), sink_(with.pool ? nullptr : with.sink) {}

  // Places every column of the storage and then its root structure.
  void root(const Storage &s, uint32_t *rootPos, uint32_t *rootLen);

 private:
  void sequence(const View &v, std::string *seq);
  void columns(const View &v, std::string *seq);
  bool unchanged(const View &v, size_t col, std::string *seq);
  void intColumn(const View &v, size_t col, std::string *seq, Ref *refs);
  void wideColumn(const View &v, size_t col, std::string *seq, Ref *refs);
  void itemColumns(const View &v, size_t col, std::string *seq, Ref *refs);
  // Where the caller placed items of the column, by row (empty: none).
  std::vector<Ref> placedItems(const View &v, size_t col) const;
  void viewColumn(const View &v, size_t col, std::string *seq, Ref *refs);

  // Columns are appended to out_ from `mark` on; finish() turns that into a
  // reference (or reuses an identical earlier column and drops the copy).
  size_t mark() const { return out_->size(); }
  uint32_t finish(size_t mark);
  Ref ref(std::string *seq, size_t mark);

  bool big_;
  uint32_t start_;
  std::string *out_;
  ColumnPool *pool_;
  const Backing *target_;
  const PlacedItems *placed_;
  std::vector<Written> *written_;
  Sink *sink_;
  int depth_ = 0;
};

}  // namespace mk
