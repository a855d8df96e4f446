// Columns that still live in a datafile: an opened file is not read as a
// whole. Its views and columns stay where the datafile holds them until
// something uses them; then only the bytes of that column are read (from the
// file with pread, or from a buffer that holds the whole datafile) and
// checked with the same rules as a full read. A column that changes is
// turned into plain values first.
//
// Bytes that turn out to be damaged, or that are no longer in the file
// (another process cut it short), raise DataError from the accessor that
// needed them. It is the one exception the engine raises besides the
// standard allocation failures; every entry point from outside (the Tcl
// commands, channels, commit) turns it into an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mk/model.h"
#include "mk/status.h"
#include "sysio/sysio.h"

namespace mk {

// what() is status().message().
class DataError : public std::runtime_error {
 public:
  explicit DataError(Status st) : std::runtime_error(st.message()), status_(std::move(st)) {}
  const Status &status() const { return status_; }

 private:
  Status status_;
};

// `size` bytes at `pos` of a datafile (0 is its header).
struct Ref {
  uint32_t pos = 0;
  uint32_t size = 0;
};

// Bytes of a datafile in memory, and what keeps them there.
struct Piece {
  std::shared_ptr<const void> keep;
  const uint8_t *p = nullptr;
};

// The datafile that stored columns come from: an open file, or a buffer
// with the whole datafile. Shared by every column of one opened or loaded
// storage; the mutex guards the first read of a column and the budgets.
class Backing {
 public:
  // A datafile whose header is at `start` of the file `fd` (owned).
  Backing(int fd, uint64_t start, uint32_t limit, bool bigEndian, bool keepWidths);
  // A datafile in memory at `base`, which `keep` holds (or, when it is
  // null, which is only lent: every value must be copied out of it before
  // the lender lets go, see View::ownValues).
  Backing(std::shared_ptr<const void> keep, const uint8_t *base, uint32_t limit, bool bigEndian,
          bool keepWidths);
  ~Backing();
  Backing(const Backing &) = delete;
  Backing &operator=(const Backing &) = delete;

  // The bytes of `r`, which lies below limit() (callers check). A file
  // that no longer holds them, or a read that fails, raises DataError.
  Piece read(Ref r) const;

  bool bigEndian() const { return big_; }
  // I columns keep the width they were stored with (an opened file), or
  // report the smallest that holds their values (a loaded stream).
  bool keepWidths() const { return keepWidths_; }
  // Position of the skip mark: no column reaches beyond it.
  uint32_t limit() const { return limit_; }
  int fd() const { return fd_.get(); }
  uint64_t start() const { return start_; }
  // Where the datafile begins, once a first commit has written one.
  void place(uint64_t start, uint32_t limit);
  // A commit made the datafile longer: what it wrote can be read as well.
  void extend(uint32_t limit);

  std::mutex &mutex() const { return mu_; }
  // The work and memory a damaged file can demand stay in proportion to its
  // size: values and columns at most 64 per byte, item bytes at most its
  // size. Callers hold mutex(); exceeding a budget raises DataError.
  void spendCells(uint64_t n) const;
  void spendBytes(uint64_t n) const;

 private:
  sysio::Fd fd_;
  uint64_t start_ = 0;
  std::shared_ptr<const void> keep_;
  const uint8_t *base_ = nullptr;
  uint32_t limit_ = 0;
  bool big_;
  bool keepWidths_;
  mutable std::mutex mu_;
  mutable uint64_t cellBudget_;
  mutable uint64_t byteBudget_;
};

// Bytes that a commit wrote, kept in memory: columns written by it read
// their values from here instead of from the file.
struct Segment {
  std::string bytes;
  uint32_t pos = 0;  // datafile position of bytes[0]
};

// One column as a datafile holds it. The values stay in the datafile
// (kUnread, then kRead once checked) until they change (kChanged: the
// column's vectors hold them; the references are kept to recognise an
// unchanged column at the next commit). A subview column becomes kRead
// when its views are decoded; they are the column's views from then on.
class StoredColumn {
 public:
  enum State : uint8_t { kUnread, kRead, kFailed, kChanged };

  StoredColumn(std::shared_ptr<Backing> src, LayoutPtr owner, uint32_t index, uint32_t rows,
               int depth);

  Type type() const { return owner_->props[index_].type; }
  const std::string &name() const { return owner_->props[index_].name; }
  uint32_t rows() const { return rows_; }
  State state() const { return State(state_.load(std::memory_order_acquire)); }
  const Backing *source() const { return src_.get(); }
  const std::shared_ptr<Backing> &backing() const { return src_; }
  // The references as stored: one column, or for S and B the item bytes,
  // their sizes and the list of items stored on their own.
  const Ref &ref(int i) const { return refs_[i]; }
  void setRef(int i, Ref r) { refs_[i] = r; }
  // Follows the column when a restructure moves it to another layout.
  void moveTo(LayoutPtr owner, uint32_t index);
  // The column was written by a commit of this process: its bytes are the
  // serializer's (or were found equal to them), and count against no
  // budget when read again.
  void setSegment(std::shared_ptr<const Segment> seg) {
    segment_ = std::move(seg);
    written_ = true;
  }

  // Reads and checks the column (not a subview column); raises DataError.
  void read();
  // Values of row `row` (the column must be read; S and B items stored on
  // their own are read on first use).
  int64_t getInt(size_t row) const;
  double getReal(size_t row) const;
  std::string_view getBytes(size_t row);
  // The same as a Bytes that shares the bytes it came from.
  Bytes bytesAt(size_t row);
  // What Column::intBits would hold for this column (I or F).
  int intBits();
  // Every item stored on its own, read and checked (a full check).
  void readItems();
  // References of the items stored on their own (after read()).
  std::vector<Ref> itemRefs() const;

  // The bytes of r, from the commit that wrote them or from the backing.
  Piece fetch(Ref r) const;

  // Puts the decoded subviews into `views`, the vector of the column this
  // describes (returns at once when they are there); raises DataError.
  void decodeViews(std::vector<View> *views);
  // Marks the values as moved into the column's vectors.
  void changed();
  // Marks a subview column's views as present (the views a commit wrote).
  void decoded() { state_.store(kRead, std::memory_order_release); }

  // Decodes the root structure at `r` (a view of one row); its columns
  // stay stored. Raises DataError.
  static View root(const std::shared_ptr<Backing> &src, Ref r);
  // Decodes one view's sequence (reserved 0, row count, column references)
  // for views at nesting depth `depth`: the view's columns stay stored.
  static View sequence(const std::shared_ptr<Backing> &src, const uint8_t **p, const uint8_t *end,
                       const LayoutPtr &layout, int depth);
  // The column references of a view of `rows` rows with this layout.
  static void columns(View *view, const std::shared_ptr<Backing> &src, const uint8_t **p,
                      const uint8_t *end, const LayoutPtr &layout, int depth);

 private:
  struct Item {
    uint32_t row;
    Ref ref;
    Piece piece;  // empty until read
  };
  struct Packed {
    int width = 0;  // of the entries (I, F) or of the item sizes (S, B)
    Piece data, sizes;
    std::vector<uint32_t> offsets;  // S, B: where each row's inline item starts
    std::vector<Item> items;        // S, B: rows whose item is stored on its own
    int minimal = -1;               // I, F: what intBits() gives for loaded data, once known
    Status error;                   // kFailed
  };

  [[noreturn]] void fail(const std::string &msg);
  [[noreturn]] void failed(const Status &st);
  void readLocked();
  // An item stored on its own, read and checked on first use.
  const Item &item(size_t row, bool *found);

  std::shared_ptr<Backing> src_;
  LayoutPtr owner_;  // the layout of the view that holds the column
  uint32_t index_;
  uint32_t rows_;
  int depth_;  // nesting depth of the view that holds the column
  Ref refs_[3];
  bool written_ = false;
  std::atomic<uint8_t> state_{kUnread};
  std::unique_ptr<Packed> packed_;
  std::shared_ptr<const Segment> segment_;
};

}  // namespace mk
