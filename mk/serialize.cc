#include "mk/serialize.h"

#include <cstring>

#include "mk/format.h"

namespace mk {

namespace {

// An item goes into a column of its own when it is large for its view: the
// rule the reference applies, with n the rows of the view holding the item.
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
size_t estimate(const View &v) {
  const Layout &layout = *v.layout();
  size_t n = v.rows(), total = 16;
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Column &c = v.column(i);
    switch (layout.props[i].type) {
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

}  // namespace

void ColumnPool::add(uint32_t pos, uint32_t size) {
  if (size == 0 || uint64_t(pos) + size > base_.size() || sizeAt_.count(pos)) return;
  sizeAt_[pos] = size;
  byHash_.emplace(std::hash<std::string_view>()(base_.substr(pos, size)), pos);
}

int64_t ColumnPool::take(std::string_view bytes) {
  auto range = byHash_.equal_range(std::hash<std::string_view>()(bytes));
  for (auto it = range.first; it != range.second; ++it) {
    uint32_t pos = it->second;
    if (sizeAt_[pos] == bytes.size() && base_.substr(pos, bytes.size()) == bytes) {
      byHash_.erase(it);
      return pos;
    }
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

void Serializer::ref(std::string *seq, size_t mark) {
  size_t size = out_->size() - mark;
  fmt::putVarint(seq, int32_t(size));
  if (size) fmt::putVarint(seq, int32_t(finish(mark)));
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

void Serializer::columns(const View &v, std::string *seq) {
  const Layout &layout = *v.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Property &p = layout.props[i];
    if (p.transient) continue;
    switch (p.type) {
      case Type::kInt:
      case Type::kFloat: intColumn(v, i, seq); break;
      case Type::kLong:
      case Type::kDouble: wideColumn(v, i, seq); break;
      case Type::kString:
      case Type::kBytes: itemColumns(v, i, seq); break;
      case Type::kView: viewColumn(v, i, seq); break;
    }
  }
}

void Serializer::intColumn(const View &v, size_t col, std::string *seq) {
  const Column &c = v.column(col);
  size_t n = v.rows();
  size_t m = mark();
  if (v.layout()->props[col].type == Type::kInt) {
    // A column keeps the widest width it has had (as the reference does).
    int bits = c.intBits;
    for (size_t r = 0; r < n; ++r) bits = std::max(bits, fmt::widthFor(int32_t(c.ints[r])));
    fmt::packEntries(out_, n, validWidth(bits), big_, [&](size_t r) { return int32_t(c.ints[r]); });
  } else {
    int bits = 0;
    for (size_t r = 0; r < n; ++r) bits = std::max(bits, fmt::widthFor(floatBits(c.reals[r])));
    fmt::packEntries(out_, n, bits, big_, [&](size_t r) { return floatBits(c.reals[r]); });
  }
  ref(seq, m);
}

void Serializer::wideColumn(const View &v, size_t col, std::string *seq) {
  const Column &c = v.column(col);
  size_t m = mark();
  out_->reserve(out_->size() + 8 * v.rows());
  bool isLong = v.layout()->props[col].type == Type::kLong;
  for (size_t r = 0; r < v.rows(); ++r) {
    uint64_t bits;
    if (isLong) {
      bits = uint64_t(c.ints[r]);
    } else {
      std::memcpy(&bits, &c.reals[r], sizeof bits);
    }
    fmt::put64(out_, bits, big_);
  }
  ref(seq, m);
}

void Serializer::itemColumns(const View &v, size_t col, std::string *seq) {
  const Column &c = v.column(col);
  size_t n = v.rows();
  bool isString = v.layout()->props[col].type == Type::kString;
  // Separate items first, each as a column of its own, in row order.
  std::string memo;
  size_t lastRow = 0;
  bool any = false;
  for (size_t r = 0; r < n; ++r) {
    size_t len = storedLength(c.bytes[r], isString);
    if (!separate(len, n)) continue;
    size_t m = mark();
    out_->append(c.bytes[r].data(), isString ? len - 1 : len);
    if (isString) out_->push_back('\0');
    fmt::putVarint(&memo, int32_t(any ? r - lastRow - 1 : r));
    ref(&memo, m);
    lastRow = r;
    any = true;
  }
  // Then the inline items and their sizes.
  size_t dataMark = mark();
  int sizeBits = 0;
  for (size_t r = 0; r < n; ++r) {
    size_t len = storedLength(c.bytes[r], isString);
    if (len == 0 || separate(len, n)) continue;
    out_->append(c.bytes[r].data(), isString ? len - 1 : len);
    if (isString) out_->push_back('\0');
    sizeBits = std::max(sizeBits, fmt::widthFor(int32_t(len)));
  }
  bool hasData = out_->size() > dataMark;
  ref(seq, dataMark);
  if (hasData) {
    size_t m = mark();
    fmt::packEntries(out_, n, sizeBits, big_, [&](size_t r) {
      size_t len = storedLength(c.bytes[r], isString);
      return int32_t(separate(len, n) ? 0 : len);
    });
    ref(seq, m);
  }
  size_t m = mark();
  *out_ += memo;
  ref(seq, m);
}

void Serializer::viewColumn(const View &v, size_t col, std::string *seq) {
  std::string subs;
  for (size_t r = 0; r < v.rows(); ++r) sequence(v.subview(r, col), &subs);
  size_t m = mark();
  *out_ += subs;
  ref(seq, m);
}

}  // namespace mk
