// Serialising the model: columns in the order the reference library places
// them (post-order, no gaps), then the root structure and the tail marks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mk/model.h"

namespace mk {

// Columns of an earlier generation that a new one may point to instead of
// writing the same bytes again. Each is handed out at most once, so that no
// two references share bytes.
class ColumnPool {
 public:
  // `base` holds the earlier generation's bytes (position 0 = its header).
  explicit ColumnPool(std::string_view base) : base_(base) {}
  void add(uint32_t pos, uint32_t size);
  // The position of an unused column with exactly these bytes, or -1.
  int64_t take(std::string_view bytes);

 private:
  std::string_view base_;
  std::unordered_multimap<size_t, uint32_t> byHash_;  // hash of bytes -> position
  std::unordered_map<uint32_t, uint32_t> sizeAt_;     // position -> size
};

class Serializer {
 public:
  // Places columns at positions from `start` on; `out` receives their bytes.
  Serializer(bool bigEndian, uint32_t start, std::string *out, ColumnPool *pool = nullptr)
      : big_(bigEndian), start_(start), out_(out), pool_(pool) {}

  // Places every column of the storage and then its root structure.
  void root(const Storage &s, uint32_t *rootPos, uint32_t *rootLen);

 private:
  void sequence(const View &v, std::string *seq);
  void columns(const View &v, std::string *seq);
  void intColumn(const View &v, size_t col, std::string *seq);
  void wideColumn(const View &v, size_t col, std::string *seq);
  void itemColumns(const View &v, size_t col, std::string *seq);
  void viewColumn(const View &v, size_t col, std::string *seq);

  // Columns are appended to out_ from `mark` on; finish() turns that into a
  // reference (or reuses an identical earlier column and drops the copy).
  size_t mark() const { return out_->size(); }
  uint32_t finish(size_t mark);
  void ref(std::string *seq, size_t mark);

  bool big_;
  uint32_t start_;
  std::string *out_;
  ColumnPool *pool_;
};

}  // namespace mk
