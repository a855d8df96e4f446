#include "mk/serialize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mk/format.h"

namespace mk {

namespace {

// An item goes into a column of its own when it is large for its view: the
// rule Metakit writers apply, with n the rows of the view holding the item.
bool separate(size_t len, size_t n) {
  return len > 10000 || (len > 100 && len > 1000000 / (n + 1));
}

// The stored length of a string: up to its first NUL, plus the terminator.
size_t storedLength(std::string_view s, bool isString) {
  if (!isString) return s.size();
  size_t len = std::min(s.size(), s.find('\0'));
  return len ? len + 1 : 0;
}

int32_t floatBits(double d) {
  float f = float(d);
  int32_t v;
  std::memcpy(&v, &f, sizeof v);
  return v;
}

int validWidth(int bits) {
  for (int w : {0, 1, 2, 4, 8, 16, 32})
    if (bits <= w) return w;
  return 32;
}

// An upper estimate of the bytes a view's columns take, so that the image
// is allocated once instead of being regrown (and copied) as it fills.
// Reads nothing: stored columns count with their stored size.
size_t estimate(const View &v) {
  const Layout &layout = *v.layout();
  size_t n = v.rows(), total = 16;
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Column &c = v.rawColumn(i);
    const StoredColumn *s = c.stored.get();
    Type t = layout.props[i].type;
    if (s && (t == Type::kView ? s->state() != StoredColumn::kRead
                               : s->state() != StoredColumn::kChanged)) {
      for (int k = 0; k < 3; ++k) total += s->ref(k).size;
      continue;
    }
    switch (t) {
      case Type::kInt:
      case Type::kFloat: total += 4 * n + 16; break;
      case Type::kLong:
      case Type::kDouble: total += 8 * n + 16; break;
      case Type::kString:
      case Type::kBytes:
        for (const Bytes &b : c.bytes) total += b.size() + 1;
        total += 4 * n + 32;
        break;
      case Type::kView:
        for (const View &sub : c.views) total += estimate(sub) + 16;
        break;
    }
  }
  return total;
}

uint64_t hashOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

}  // namespace

void ColumnPool::add(Ref r, const StoredColumn *from) {
  if (r.size == 0) return;
  auto range = bySize_.equal_range(r.size);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.pos == r.pos) return;
  bySize_.emplace(r.size, Candidate{r.pos, from, false, 0});
}

std::string_view ColumnPool::fetch(const Candidate &c, uint32_t size, Piece *hold) const {
  Ref r{c.pos, size};
  *hold = c.from ? c.from->fetch(r) : backing_->read(r);
  return std::string_view(reinterpret_cast<const char *>(hold->p), size);
}

int64_t ColumnPool::take(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return -1;
  uint32_t size = uint32_t(bytes.size());
  auto range = bySize_.equal_range(size);
  if (range.first == range.second) return -1;
  uint64_t want = hashOf(bytes);
  for (auto it = range.first; it != range.second; ++it) {
    Candidate &c = it->second;
    Piece hold;
    if (!c.hashed) {
      // Each candidate is read once to hash it, and again only to confirm a match.
      c.hash = hashOf(fetch(c, size, &hold));
      c.hashed = true;
    }
    if (c.hash != want) continue;
    if (!hold.p) fetch(c, size, &hold);
    if (std::string_view(reinterpret_cast<const char *>(hold.p), size) != bytes) continue;
    uint32_t pos = c.pos;
    bySize_.erase(it);
    return pos;
  }
  return -1;
}

uint32_t Serializer::finish(size_t mark) {
  if (pool_) {
    int64_t old = pool_->take(std::string_view(*out_).substr(mark));
    if (old >= 0) {
      out_->resize(mark);
      return uint32_t(old);
    }
  }
  return uint32_t(start_ + mark);
}

Ref Serializer::ref(std::string *seq, size_t mark) {
  size_t size = out_->size() - mark;
  fmt::putVarint(seq, int32_t(size));
  if (!size) return Ref();
  uint32_t pos = finish(mark);
  fmt::putVarint(seq, int32_t(pos));
  if (sink_) sink_->ready(*out_, out_->size());
  return Ref{pos, uint32_t(size)};
}

void Serializer::root(const Storage &s, uint32_t *rootPos, uint32_t *rootLen) {
  out_->reserve(out_->size() + estimate(s.root) + 64);
  std::string seq;
  std::string structure = formatStructure(*s.root.layout());
  fmt::putVarint(&seq, 0);
  fmt::putVarint(&seq, int32_t(structure.size()));
  seq += structure;
  fmt::putVarint(&seq, 1);
  columns(s.root, &seq);
  size_t m = mark();
  *out_ += seq;
  *rootLen = uint32_t(seq.size());
  *rootPos = finish(m);
}

void Serializer::sequence(const View &v, std::string *seq) {
  fmt::putVarint(seq, 0);
  fmt::putVarint(seq, int32_t(v.rows()));
  if (v.rows() > 0) columns(v, seq);
}

bool Serializer::unchanged(const View &v, size_t col, std::string *seq) {
  const StoredColumn *s = v.rawColumn(col).stored.get();
  if (!target_ || !s || s->source() != target_) return false;
  Type t = v.layout()->props[col].type;
  // A subview column counts as unchanged until its views are decoded; a
  // column that could not be read is kept as it is.
  StoredColumn::State st = s->state();
  if (t == Type::kView ? st == StoredColumn::kRead : st == StoredColumn::kChanged) return false;
  // The references as the datafile holds them (the reader's order).
  auto put = [&](Ref r) {
    fmt::putVarint(seq, int32_t(r.size));
    if (r.size) fmt::putVarint(seq, int32_t(r.pos));
  };
  put(s->ref(0));
  if (t == Type::kString || t == Type::kBytes) {
    if (s->ref(0).size) put(s->ref(1));
    put(s->ref(2));
  }
  return true;
}

void Serializer::columns(const View &v, std::string *seq) {
  const Layout &layout = *v.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Property &p = layout.props[i];
    if (p.transient || unchanged(v, i, seq)) continue;
    Ref refs[3];
    switch (p.type) {
      case Type::kInt:
      case Type::kFloat: intColumn(v, i, seq, refs); break;
      case Type::kLong:
      case Type::kDouble: wideColumn(v, i, seq, refs); break;
      case Type::kString:
      case Type::kBytes: itemColumns(v, i, seq, refs); break;
      case Type::kView: viewColumn(v, i, seq, refs); break;
    }
    if (written_)
      written_->push_back(Written{&v.rawColumn(i), v.layout(), uint32_t(i), uint32_t(v.rows()), depth_,
                                  {refs[0], refs[1], refs[2]}});
  }
}

namespace {

// The values of a column in memory, or null when they are still stored
// (read through the view's accessors then).
const Column *inMemory(const View &v, size_t col) {
  const Column &c = v.rawColumn(col);
  return !c.stored || c.stored->state() == StoredColumn::kChanged ? &c : nullptr;
}

}  // namespace

void Serializer::intColumn(const View &v, size_t col, std::string *seq, Ref *refs) {
  size_t n = v.rows();
  size_t m = mark();
  const Column *c = inMemory(v, col);
  if (v.layout()->props[col].type == Type::kInt) {
    auto get = [&](size_t r) { return int32_t(c ? c->ints[r] : v.getInt(r, col)); };
    // A column keeps the widest width it has had, as other writers' columns
    // do, so that their files are written back unchanged.
    int bits = v.intBits(col);
    for (size_t r = 0; r < n && bits < 32; ++r) bits = std::max(bits, fmt::widthFor(get(r)));
    fmt::packEntries(out_, n, validWidth(bits), big_, get);
  } else {
    auto get = [&](size_t r) { return floatBits(c ? c->reals[r] : v.getReal(r, col)); };
    int bits = 0;
    for (size_t r = 0; r < n && bits < 32; ++r) bits = std::max(bits, fmt::widthFor(get(r)));
    fmt::packEntries(out_, n, bits, big_, get);
  }
  refs[0] = ref(seq, m);
}

void Serializer::wideColumn(const View &v, size_t col, std::string *seq, Ref *refs) {
  size_t m = mark();
  const Column *c = inMemory(v, col);
  out_->reserve(out_->size() + 8 * v.rows());
  bool isLong = v.layout()->props[col].type == Type::kLong;
  for (size_t r = 0; r < v.rows(); ++r) {
    uint64_t bits;
    if (isLong) {
      bits = uint64_t(c ? c->ints[r] : v.getInt(r, col));
    } else {
      double d = c ? c->reals[r] : v.getReal(r, col);
      std::memcpy(&bits, &d, sizeof bits);
    }
    fmt::put64(out_, bits, big_);
  }
  refs[0] = ref(seq, m);
}

std::vector<Ref> Serializer::placedItems(const View &v, size_t col) const {
  std::vector<Ref> at;
  for (size_t r = 0; r < v.rows(); ++r) {
    Ref item;
    if (!(*placed_)(v, col, r, &item.pos, &item.size) || !item.size) continue;
    if (at.empty()) at.resize(v.rows());
    at[r] = item;
  }
  return at;
}

void Serializer::itemColumns(const View &v, size_t col, std::string *seq, Ref *refs) {
  size_t n = v.rows();
  bool isString = v.layout()->props[col].type == Type::kString;
  const Column *c = inMemory(v, col);
  auto value = [&](size_t r) { return c ? c->bytes[r].view() : v.getBytes(r, col); };
  // Each value's stored length, taken once.
  std::vector<uint32_t> lens(n);
  bool anySeparate = false;
  int sizeBits = 0;
  size_t inlineBytes = 0;
  for (size_t r = 0; r < n; ++r) {
    size_t len = storedLength(value(r), isString);
    lens[r] = uint32_t(len);
    if (separate(len, n)) {
      anySeparate = true;
    } else {
      sizeBits = std::max(sizeBits, fmt::widthFor(int32_t(len)));
      inlineBytes += len;
    }
  }
  // Items the caller placed stand for their cells: a value left in one is
  // not written.
  std::vector<Ref> placedAt;
  if (placed_) placedAt = placedItems(v, col);
  for (size_t r = 0; r < placedAt.size(); ++r) {
    if (!placedAt[r].size) continue;
    if (!separate(lens[r], n)) inlineBytes -= lens[r];
    lens[r] = 0;
    anySeparate = true;
  }
  // The stored bytes of row r into `to`: the value, and for S its NUL.
  auto put = [&](size_t r, char *to) {
    size_t len = lens[r];
    if (isString) {
      std::memcpy(to, value(r).data(), len - 1);
      to[len - 1] = '\0';
    } else {
      std::memcpy(to, value(r).data(), len);
    }
  };
  // Separate items first, each as a column of its own, in row order.
  std::string memo;
  size_t lastRow = 0;
  bool any = false;
  for (size_t r = 0; anySeparate && r < n; ++r) {
    if (!separate(lens[r], n)) {
      if (placedAt.empty() || !placedAt[r].size) continue;
      fmt::putVarint(&memo, int32_t(any ? r - lastRow - 1 : r));
      fmt::putVarint(&memo, int32_t(placedAt[r].size));
      fmt::putVarint(&memo, int32_t(placedAt[r].pos));
    } else {
      size_t m = mark();
      out_->resize(m + lens[r]);
      put(r, &(*out_)[m]);
      fmt::putVarint(&memo, int32_t(any ? r - lastRow - 1 : r));
      ref(&memo, m);
    }
    lastRow = r;
    any = true;
  }
  // Then the inline items and their sizes.
  size_t dataMark = mark();
  out_->resize(dataMark + inlineBytes);
  char *to = &(*out_)[0] + dataMark;
  for (size_t r = 0; r < n; ++r) {
    if (lens[r] == 0 || separate(lens[r], n)) continue;
    put(r, to);
    to += lens[r];
  }
  bool hasData = inlineBytes > 0;
  refs[0] = ref(seq, dataMark);
  if (hasData) {
    size_t m = mark();
    fmt::packEntries(out_, n, sizeBits, big_,
                     [&](size_t r) { return int32_t(separate(lens[r], n) ? 0 : lens[r]); });
    refs[1] = ref(seq, m);
  }
  size_t m = mark();
  *out_ += memo;
  refs[2] = ref(seq, m);
}

void Serializer::viewColumn(const View &v, size_t col, std::string *seq, Ref *refs) {
  std::string subs;
  ++depth_;
  for (size_t r = 0; r < v.rows(); ++r) sequence(v.subview(r, col), &subs);
  --depth_;
  size_t m = mark();
  *out_ += subs;
  refs[0] = ref(seq, m);
}

}  // namespace mk
