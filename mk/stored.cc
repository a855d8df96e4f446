// Reading stored columns. Every count, size and position comes from
// untrusted bytes: each is checked against the bytes that exist before it is
// used, and the work and memory a file can demand are bounded by its size.
#include "mk/stored.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mk/format.h"

namespace mk {

namespace {

std::string span(uint64_t pos, uint64_t len) {
  return std::to_string(len) + " bytes at " + std::to_string(pos);
}

[[noreturn]] void corrupt(const std::string &msg) { throw DataError(Status::Corrupt(msg)); }

// A column whose size fits no width for its rows.
[[noreturn]] void badSize(const std::string &what, uint32_t size, uint32_t rows, const char *unit) {
  corrupt(what + ": " + std::to_string(size) + " bytes for " + std::to_string(rows) + unit);
}

void varint(const uint8_t **p, const uint8_t *end, int32_t *v, const std::string &what) {
  if (!fmt::getVarint(p, end, v)) corrupt("bad or truncated " + what);
  if (*v < 0) corrupt("negative " + what);
}

// A column reference: size, then (when not 0) position, inside the data.
Ref columnRef(const uint8_t **p, const uint8_t *end, uint32_t limit, const std::string &what) {
  int32_t size, pos = 0;
  varint(p, end, &size, what);
  if (size > 0) {
    varint(p, end, &pos, what);
    if (uint32_t(pos) < fmt::kHeaderSize || uint64_t(pos) + uint32_t(size) > limit)
      corrupt(what + " column " + span(uint32_t(pos), uint32_t(size)) + " lies outside the data");
  }
  return Ref{uint32_t(pos), uint32_t(size)};
}

// What a view of `rows` rows takes: its columns, one value per row and
// property (at least one per row: whoever uses the view walks its rows),
// and for subview properties the columns of each row's subview.
uint64_t viewCost(const Layout &layout, const LayoutPtr &self, uint64_t rows) {
  uint64_t perRow = 0;
  for (size_t i = 0; i < layout.props.size(); ++i) {
    perRow += 1;
    if (layout.props[i].type == Type::kView) perRow += layout.subLayout(i, self)->props.size();
  }
  return 1 + layout.props.size() + rows * std::max<uint64_t>(1, perRow);
}

}  // namespace

// ---- Backing ----

Backing::Backing(int fd, uint64_t start, uint32_t limit, bool bigEndian, bool keepWidths)
    : fd_(fd), big_(bigEndian), keepWidths_(keepWidths) {
  place(start, limit);
}

Backing::Backing(std::shared_ptr<const void> keep, const uint8_t *base, uint32_t limit,
                 bool bigEndian, bool keepWidths)
    : keep_(std::move(keep)), base_(base), big_(bigEndian), keepWidths_(keepWidths) {
  place(0, limit);
}

Backing::~Backing() = default;

void Backing::place(uint64_t start, uint32_t limit) {
  start_ = start;
  limit_ = limit;
  // A value costs at most a few bytes of the file except in columns that
  // hold only defaults, and every subview owns a column for each of its
  // properties even when it is empty; so a few bytes can describe many
  // values. Values and columns together are capped at 64 per byte of the
  // file (a 1-bit column holds 8 rows per byte). Item bytes come from
  // distinct columns, so their total cannot exceed the file unless columns
  // overlap, which only a crafted file does.
  cellBudget_ = (uint64_t(1) << 16) + 64 * uint64_t(limit);
  byteBudget_ = limit;
}

void Backing::extend(uint32_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (limit <= limit_) return;
  cellBudget_ += 64 * uint64_t(limit - limit_);
  byteBudget_ += limit - limit_;
  limit_ = limit;
}

Piece Backing::read(Ref r) const {
  if (r.size == 0) return Piece();
  if (base_) return Piece{keep_, base_ + r.pos};
  std::shared_ptr<uint8_t> buf(new uint8_t[r.size], std::default_delete<uint8_t[]>());
  ssize_t got = sysio::preadFull(fd_.get(), buf.get(), r.size, start_ + r.pos);
  if (got < 0)
    throw DataError(Status::IoError(std::string("cannot read the datafile: ") + std::strerror(errno)));
  // Positions were checked against the datafile when it was opened: a
  // file that ends before them was cut short since.
  if (uint32_t(got) < r.size) {
    uint32_t have = uint32_t(got);
    throw DataError(Status::IoError("datafile cut short: " + span(r.pos + have, r.size - have) +
                                    " are no longer in the file"));
  }
  const uint8_t *p = buf.get();
  return Piece{std::move(buf), p};
}

void Backing::spendCells(uint64_t n) const {
  if (n > cellBudget_) corrupt("more values than the file can hold");
  cellBudget_ -= n;
}

void Backing::spendBytes(uint64_t n) const {
  if (n > byteBudget_) corrupt("items larger than the file");
  byteBudget_ -= n;
}

// ---- decoding views ----

StoredColumn::StoredColumn(std::shared_ptr<Backing> src, LayoutPtr owner, uint32_t index,
                           uint32_t rows, int depth)
    : src_(std::move(src)), owner_(std::move(owner)), index_(index), rows_(rows), depth_(depth) {}

void StoredColumn::moveTo(LayoutPtr owner, uint32_t index) {
  owner_ = std::move(owner);
  index_ = index;
}

View StoredColumn::sequence(const std::shared_ptr<Backing> &src, const uint8_t **p,
                            const uint8_t *end, const LayoutPtr &layout, int depth) {
  if (depth > kMaxDepth)
    corrupt("subviews nested deeper than " + std::to_string(kMaxDepth) + " levels");
  int32_t reserved, rows;
  varint(p, end, &reserved, "subview");
  if (reserved != 0) corrupt("subview does not start with 0");
  varint(p, end, &rows, "row count");
  src->spendCells(viewCost(*layout, layout, uint64_t(rows)));
  View view(layout);
  if (rows > 0) {
    view.rows_ = size_t(rows);
    columns(&view, src, p, end, layout, depth);
  }
  return view;
}

void StoredColumn::columns(View *view, const std::shared_ptr<Backing> &src, const uint8_t **p,
                           const uint8_t *end, const LayoutPtr &layout, int depth) {
  const uint32_t rows = uint32_t(view->rows_);
  const uint32_t limit = src->limit();
  for (size_t i = 0; i < layout->props.size(); ++i) {
    const Property &prop = layout->props[i];
    const std::string &name = prop.name;
    auto sc = std::make_unique<StoredColumn>(src, layout, uint32_t(i), rows, depth);
    switch (prop.type) {
      case Type::kInt:
      case Type::kFloat: {
        Ref r = sc->refs_[0] = columnRef(p, end, limit, name);
        if (fmt::widthFromSize(rows, r.size) < 0) badSize("column " + name, r.size, rows, " rows");
        break;
      }
      case Type::kLong:
      case Type::kDouble: {
        Ref r = sc->refs_[0] = columnRef(p, end, limit, name);
        if (r.size != 0 && uint64_t(r.size) * 8 / rows != 64)
          badSize("column " + name, r.size, rows, " 64-bit rows");
        break;
      }
      case Type::kString:
      case Type::kBytes: {
        Ref data = sc->refs_[0] = columnRef(p, end, limit, name);
        if (data.size > 0) sc->refs_[1] = columnRef(p, end, limit, name);
        sc->refs_[2] = columnRef(p, end, limit, name);
        if (data.size > 0 && fmt::widthFromSize(rows, sc->refs_[1].size) < 0)
          badSize("sizes of " + name, sc->refs_[1].size, rows, " rows");
        break;
      }
      case Type::kView:
        sc->refs_[0] = columnRef(p, end, limit, name);
        break;
    }
    view->cols_[i].stored = std::move(sc);
  }
}

View StoredColumn::root(const std::shared_ptr<Backing> &src, Ref r) {
  if (r.pos < fmt::kHeaderSize || uint64_t(r.pos) + r.size > src->limit())
    corrupt("root structure " + span(r.pos, r.size) + " lies outside the data");
  std::lock_guard<std::mutex> lock(src->mutex());
  Piece bytes = src->read(r);
  const uint8_t *p = bytes.p, *end = bytes.p + r.size;
  int32_t reserved, slen, rows;
  varint(&p, end, &reserved, "root");
  if (reserved != 0) corrupt("root structure does not start with 0");
  varint(&p, end, &slen, "structure length");
  if (size_t(end - p) < size_t(slen)) corrupt("structure string runs past the root");
  std::string_view text(reinterpret_cast<const char *>(p), size_t(slen));
  p += slen;
  LayoutPtr layout;
  Status parsed = parseStructure(text, &layout);
  if (!parsed.ok()) corrupt(parsed.message());
  varint(&p, end, &rows, "root row count");
  if (rows != 1) corrupt("root view has " + std::to_string(rows) + " rows, not 1");
  src->spendCells(viewCost(*layout, layout, 1));
  View view(layout);
  view.rows_ = 1;
  columns(&view, src, &p, end, layout, 0);
  if (p != end) corrupt("root structure has bytes left over");
  return view;
}

void StoredColumn::decodeViews(std::vector<View> *views) {
  State st = state();
  if (st == kRead || st == kChanged) return;
  std::lock_guard<std::mutex> lock(src_->mutex());
  st = state();
  if (st == kRead || st == kChanged) return;
  if (st == kFailed) throw DataError(packed_->error);
  try {
    LayoutPtr sub = owner_->subLayout(index_, owner_);
    Piece bytes = fetch(refs_[0]);
    const uint8_t *p = bytes.p, *end = bytes.p + refs_[0].size;
    std::vector<View> out;
    out.reserve(rows_);
    for (uint32_t r = 0; r < rows_; ++r) out.push_back(sequence(src_, &p, end, sub, depth_ + 1));
    if (p != end) corrupt("subview column " + name() + " has bytes left over");
    *views = std::move(out);
    state_.store(kRead, std::memory_order_release);
  } catch (const DataError &e) {
    failed(e.status());
  }
}

// ---- reading columns ----

void StoredColumn::fail(const std::string &msg) { corrupt(msg); }

void StoredColumn::failed(const Status &st) {
  if (!packed_) packed_ = std::make_unique<Packed>();
  packed_->error = st;
  state_.store(kFailed, std::memory_order_release);
  throw DataError(st);
}

Piece StoredColumn::fetch(Ref r) const {
  if (r.size == 0) return Piece();
  if (segment_ && r.pos >= segment_->pos &&
      uint64_t(r.pos) + r.size <= uint64_t(segment_->pos) + segment_->bytes.size()) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(segment_->bytes.data());
    return Piece{segment_, p + (r.pos - segment_->pos)};
  }
  return src_->read(r);
}

void StoredColumn::read() {
  State st = state();
  if (st == kRead || st == kChanged) return;
  std::lock_guard<std::mutex> lock(src_->mutex());
  st = state();
  if (st == kRead || st == kChanged) return;
  if (st == kFailed) throw DataError(packed_->error);
  try {
    readLocked();
    state_.store(kRead, std::memory_order_release);
  } catch (const DataError &e) {
    failed(e.status());
  }
}

void StoredColumn::readLocked() {
  auto pk = std::make_unique<Packed>();
  const bool big = src_->bigEndian();
  switch (type()) {
    case Type::kInt:
    case Type::kFloat:
      pk->data = fetch(refs_[0]);
      pk->width = fmt::widthFromSize(rows_, refs_[0].size);
      break;
    case Type::kLong:
    case Type::kDouble:
      pk->data = fetch(refs_[0]);
      break;
    case Type::kString:
    case Type::kBytes: {
      const bool isString = type() == Type::kString;
      const uint32_t dataSize = refs_[0].size;
      if (dataSize > 0) {
        pk->data = fetch(refs_[0]);
        pk->sizes = fetch(refs_[1]);
        int w = pk->width = fmt::widthFromSize(rows_, refs_[1].size);
        // Check the sizes before taking any item.
        uint64_t total = 0;
        for (uint32_t r = 0; w > 0 && r < rows_; ++r) {
          int32_t len = fmt::getEntry(pk->sizes.p, r, w, big);
          if (len < 0) fail("negative item size in " + name());
          total += uint32_t(len);
        }
        if (total != dataSize) fail("item sizes of " + name() + " do not add up");
        if (!written_) src_->spendBytes(dataSize);
        pk->offsets.resize(rows_);
        uint32_t at = 0;
        for (uint32_t r = 0; r < rows_; ++r) {
          uint32_t len = uint32_t(fmt::getEntry(pk->sizes.p, r, w, big));
          pk->offsets[r] = at;
          // An S item must end with its NUL; Mk4tcl shows a string up to its first NUL.
          if (isString && len > 0 && pk->data.p[at + len - 1] != 0)
            fail("string in " + name() + " lacks its NUL");
          at += len;
        }
      }
      // Items stored on their own: row gap, size, position, in ascending rows.
      Piece memo = fetch(refs_[2]);
      const uint8_t *p = memo.p, *end = memo.p + refs_[2].size;
      int64_t row = -1;
      while (p != end) {
        int32_t gap;
        varint(&p, end, &gap, "memo row");
        row += int64_t(gap) + 1;
        if (row >= int64_t(rows_)) fail("memo of " + name() + " names a row past the end");
        Ref r = columnRef(&p, end, src_->limit(), name());
        if (r.size == 0) fail("empty separate item in " + name());
        pk->items.push_back(Item{uint32_t(row), r, Piece()});
      }
      break;
    }
    case Type::kView:
      break;
  }
  packed_ = std::move(pk);
}

void StoredColumn::changed() {
  state_.store(kChanged, std::memory_order_release);
  // Only where its separate items were stays: a commit may find them
  // unchanged.
  if (packed_ && !packed_->items.empty()) {
    auto rest = std::make_unique<Packed>();
    rest->items = std::move(packed_->items);
    for (Item &it : rest->items) it.piece = Piece();
    packed_ = std::move(rest);
  } else {
    packed_.reset();
  }
}

int64_t StoredColumn::getInt(size_t row) const {
  const Packed &pk = *packed_;
  if (type() == Type::kLong) return pk.data.p ? int64_t(fmt::get64(pk.data.p + 8 * row, src_->bigEndian())) : 0;
  return pk.width ? fmt::getEntry(pk.data.p, row, pk.width, src_->bigEndian()) : 0;
}

double StoredColumn::getReal(size_t row) const {
  const Packed &pk = *packed_;
  if (type() == Type::kDouble) {
    if (!pk.data.p) return 0.0;
    uint64_t v = fmt::get64(pk.data.p + 8 * row, src_->bigEndian());
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }
  if (!pk.width) return 0.0;
  int32_t v = fmt::getEntry(pk.data.p, row, pk.width, src_->bigEndian());
  float f;
  std::memcpy(&f, &v, sizeof f);
  return double(f);
}

const StoredColumn::Item &StoredColumn::item(size_t row, bool *found) {
  static const Item none{};
  std::vector<Item> &items = packed_->items;
  auto it = std::lower_bound(items.begin(), items.end(), row,
                             [](const Item &a, size_t r) { return a.row < r; });
  *found = it != items.end() && it->row == row;
  if (!*found) return none;
  std::lock_guard<std::mutex> lock(src_->mutex());
  if (!it->piece.p) {
    Piece piece = fetch(it->ref);
    try {
      if (!written_) src_->spendBytes(it->ref.size);
      if (type() == Type::kString && piece.p[it->ref.size - 1] != 0)
        fail("string in " + name() + " lacks its NUL");
    } catch (const DataError &e) {
      failed(e.status());
    }
    it->piece = std::move(piece);
  }
  return *it;
}

std::string_view StoredColumn::getBytes(size_t row) {
  bool found;
  const Item &it = item(row, &found);
  const char *s;
  size_t len;
  if (found) {
    s = reinterpret_cast<const char *>(it.piece.p);
    len = it.ref.size;
  } else {
    const Packed &pk = *packed_;
    if (!pk.width) return std::string_view();
    len = uint32_t(fmt::getEntry(pk.sizes.p, row, pk.width, src_->bigEndian()));
    if (len == 0) return std::string_view();
    s = reinterpret_cast<const char *>(pk.data.p) + pk.offsets[row];
  }
  // A checked S item ends with a NUL; the value ends at the first one.
  if (type() == Type::kString) len = std::strlen(s);
  return std::string_view(s, len);
}

Bytes StoredColumn::bytesAt(size_t row) {
  std::string_view v = getBytes(row);
  if (v.empty()) return Bytes();
  bool found;
  const Item &it = item(row, &found);
  const std::shared_ptr<const void> &keep = found ? it.piece.keep : packed_->data.keep;
  // Bytes nothing keeps (a buffer only lent to the reader) are copied.
  if (!keep) return Bytes(std::string(v));
  return Bytes(keep, v.data(), v.size());
}

int StoredColumn::intBits() {
  Packed &pk = *packed_;
  const bool isFloat = type() == Type::kFloat;
  // An opened file reports the width an I column was stored with, and 4
  // bytes for a float column stored with data.
  if (src_->keepWidths()) return isFloat ? (pk.width ? 32 : 0) : pk.width;
  std::lock_guard<std::mutex> lock(src_->mutex());
  if (pk.minimal < 0) {
    // Loaded data: the smallest width that holds the values; for floats,
    // 32 once a value has any bits but those of +0.0.
    int minimal = 0;
    for (uint32_t r = 0; pk.width && r < rows_; ++r) {
      int32_t v = fmt::getEntry(pk.data.p, r, pk.width, src_->bigEndian());
      minimal = std::max(minimal, isFloat ? (v != 0 ? 32 : 0) : fmt::widthFor(v));
    }
    pk.minimal = minimal;
  }
  return pk.minimal;
}

void StoredColumn::readItems() {
  bool found;
  for (size_t i = 0; i < packed_->items.size(); ++i) item(packed_->items[i].row, &found);
}

std::vector<Ref> StoredColumn::itemRefs() const {
  std::vector<Ref> out;
  if (packed_)
    for (const Item &it : packed_->items) out.push_back(it.ref);
  return out;
}

}  // namespace mk
