// Decoding datafiles. Every count, size and position comes from untrusted
// bytes: each is checked against the bytes that exist before it is used, and
// the work and memory a file can demand are bounded by its size.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mman.h>

#include "mk/datafile.h"
#include "mk/format.h"
#include "mk/locate.h"
#include "mk/parse.h"

namespace mk {

namespace {

struct Cursor {
  const uint8_t *p;
  const uint8_t *end;
  bool atEnd() const { return p == end; }
};

class Parser {
 public:
  Parser(const uint8_t *base, uint32_t limit, bool bigEndian, bool keepWidths,
         std::vector<ColumnRef> *refs, std::shared_ptr<const void> keep)
      : base_(base), limit_(limit), big_(bigEndian), keepWidths_(keepWidths), refs_(refs),
        keep_(std::move(keep)) {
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

  const std::string &error() const { return error_; }

  bool root(uint32_t pos, uint32_t len, Storage *out) {
    if (pos < fmt::kHeaderSize || uint64_t(pos) + len > limit_)
      return fail("root structure " + span(pos, len) + " lies outside the data");
    note(pos, len);
    Cursor c{base_ + pos, base_ + pos + len};
    int32_t reserved, slen, rows;
    if (!varint(&c, &reserved, "root")) return false;
    if (reserved != 0) return fail("root structure does not start with 0");
    if (!varint(&c, &slen, "structure length")) return false;
    if (size_t(c.end - c.p) < size_t(slen)) return fail("structure string runs past the root");
    std::string_view text(reinterpret_cast<const char *>(c.p), size_t(slen));
    c.p += slen;
    LayoutPtr layout;
    std::string perr;
    if (!parseStructure(text, &layout, &perr)) return fail(perr);
    if (!varint(&c, &rows, "root row count")) return false;
    if (rows != 1) return fail("root view has " + std::to_string(rows) + " rows, not 1");
    if (!spend(viewCost(*layout, layout, 1))) return false;
    View view(layout);
    view.insertRows(0, 1);
    if (!columns(&c, layout, &view, 0)) return false;
    if (!c.atEnd()) return fail("root structure has bytes left over");
    out->root = std::move(view);
    out->bigEndian = big_;
    return true;
  }

 private:
  bool fail(std::string msg) {
    if (error_.empty()) error_ = "corrupt datafile: " + msg;
    return false;
  }
  static std::string span(uint64_t pos, uint64_t len) {
    return std::to_string(len) + " bytes at " + std::to_string(pos);
  }
  void note(uint32_t pos, uint32_t size) {
    if (refs_ && size) refs_->push_back(ColumnRef{pos, size});
  }

  bool varint(Cursor *c, int32_t *v, const char *what) {
    if (!fmt::getVarint(&c->p, c->end, v)) return fail(std::string("bad or truncated ") + what);
    if (*v < 0) return fail(std::string("negative ") + what);
    return true;
  }

  // A column reference: size, then (when not 0) position.
  bool ref(Cursor *c, const uint8_t **data, uint32_t *size, const char *what) {
    int32_t s, pos = 0;
    if (!varint(c, &s, what)) return false;
    if (s > 0) {
      if (!varint(c, &pos, what)) return false;
      if (uint32_t(pos) < fmt::kHeaderSize || uint64_t(pos) + uint32_t(s) > limit_)
        return fail(std::string(what) + " column " + span(uint32_t(pos), uint32_t(s)) +
                    " lies outside the data");
      note(uint32_t(pos), uint32_t(s));
    }
    *data = base_ + pos;
    *size = uint32_t(s);
    return true;
  }

  // What a view of `rows` rows takes: its columns, one value per row and
  // property (at least one per row: whoever uses the view walks its rows),
  // and for subview properties the columns of each row's subview.
  static uint64_t viewCost(const Layout &layout, const LayoutPtr &self, uint64_t rows) {
    uint64_t perRow = 0;
    for (size_t i = 0; i < layout.props.size(); ++i) {
      perRow += 1;
      if (layout.props[i].type == Type::kView) perRow += layout.subLayout(i, self)->props.size();
    }
    return 1 + layout.props.size() + rows * std::max<uint64_t>(1, perRow);
  }

  bool spend(uint64_t cells) {
    if (cells > cellBudget_) return fail("more values than the file can hold");
    cellBudget_ -= cells;
    return true;
  }

  // One view's sequence: reserved 0, row count, column references.
  bool sequence(Cursor *c, const LayoutPtr &layout, View *out, int depth) {
    if (depth > kMaxDepth)
      return fail("subviews nested deeper than " + std::to_string(kMaxDepth) + " levels");
    int32_t reserved, rows;
    if (!varint(c, &reserved, "subview")) return false;
    if (reserved != 0) return fail("subview does not start with 0");
    if (!varint(c, &rows, "row count")) return false;
    if (!spend(viewCost(*layout, layout, uint64_t(rows)))) return false;
    View view(layout);
    if (rows > 0) {
      view.insertRows(0, size_t(rows));
      if (!columns(c, layout, &view, depth)) return false;
    }
    *out = std::move(view);
    return true;
  }

  bool columns(Cursor *c, const LayoutPtr &layout, View *view, int depth) {
    for (size_t i = 0; i < layout->props.size(); ++i) {
      const Property &p = layout->props[i];
      bool ok = false;
      switch (p.type) {
        case Type::kInt:
        case Type::kFloat: ok = ints(c, p, view, i); break;
        case Type::kLong:
        case Type::kDouble: ok = wide(c, p, view, i); break;
        case Type::kString:
        case Type::kBytes: ok = items(c, p, view, i); break;
        case Type::kView: ok = subviews(c, layout, view, i, depth); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool ints(Cursor *c, const Property &p, View *view, size_t col) {
    const uint8_t *data;
    uint32_t size;
    if (!ref(c, &data, &size, p.name.c_str())) return false;
    size_t n = view->rows();
    int w = fmt::widthFromSize(n, size);
    if (w < 0) return fail("column " + p.name + ": " + std::to_string(size) + " bytes for " +
                           std::to_string(n) + " rows");
    Column &column = view->column(col);
    if (w == 0) return true;
    int minimal = 0;
    for (size_t r = 0; r < n; ++r) {
      int32_t v = fmt::getEntry(data, r, w, big_);
      if (p.type == Type::kInt) {
        column.ints[r] = v;
        int need = fmt::widthFor(v);
        if (need > minimal) minimal = need;
      } else {
        float f;
        std::memcpy(&f, &v, sizeof f);
        column.reals[r] = double(f);
        if (v != 0) minimal = 32;  // any bits but those of +0.0
      }
    }
    // A float column stored with data reports its 4-byte width.
    if (p.type == Type::kFloat && keepWidths_) minimal = 32;
    column.intBits = (keepWidths_ && p.type == Type::kInt) ? w : minimal;
    return true;
  }

  bool wide(Cursor *c, const Property &p, View *view, size_t col) {
    const uint8_t *data;
    uint32_t size;
    if (!ref(c, &data, &size, p.name.c_str())) return false;
    size_t n = view->rows();
    if (size == 0) return true;
    if (uint64_t(size) * 8 / n != 64)
      return fail("column " + p.name + ": " + std::to_string(size) + " bytes for " +
                  std::to_string(n) + " 64-bit rows");
    Column &column = view->column(col);
    for (size_t r = 0; r < n; ++r) {
      uint64_t v = fmt::get64(data + 8 * r, big_);
      if (p.type == Type::kLong) {
        column.ints[r] = int64_t(v);
      } else {
        double d;
        std::memcpy(&d, &v, sizeof d);
        column.reals[r] = d;
      }
    }
    return true;
  }

  // An S item must end with its NUL; Mk4tcl shows a string up to its first NUL.
  bool item(const Property &p, const uint8_t *bytes, size_t len, Bytes *out) {
    if (len > byteBudget_) return fail("items larger than the file");
    byteBudget_ -= len;
    const char *s = reinterpret_cast<const char *>(bytes);
    if (p.type == Type::kString && len > 0) {
      if (s[len - 1] != '\0') return fail("string in " + p.name + " lacks its NUL");
      len = std::strlen(s);
    }
    *out = keep_ ? Bytes(keep_, s, len) : Bytes(std::string(s, len));
    return true;
  }

  bool items(Cursor *c, const Property &p, View *view, size_t col) {
    const uint8_t *data, *sizes = nullptr, *memo;
    uint32_t dataSize, sizesSize = 0, memoSize;
    const char *name = p.name.c_str();
    if (!ref(c, &data, &dataSize, name)) return false;
    if (dataSize > 0 && !ref(c, &sizes, &sizesSize, name)) return false;
    if (!ref(c, &memo, &memoSize, name)) return false;
    size_t n = view->rows();
    Column &column = view->column(col);
    if (dataSize > 0) {
      int w = fmt::widthFromSize(n, sizesSize);
      if (w < 0) return fail("sizes of " + p.name + ": " + std::to_string(sizesSize) +
                             " bytes for " + std::to_string(n) + " rows");
      // Check the sizes before taking any item.
      uint64_t total = 0;
      for (size_t r = 0; w > 0 && r < n; ++r) {
        int32_t len = fmt::getEntry(sizes, r, w, big_);
        if (len < 0) return fail("negative item size in " + p.name);
        total += uint32_t(len);
      }
      if (total != dataSize) return fail("item sizes of " + p.name + " do not add up");
      uint32_t at = 0;
      for (size_t r = 0; r < n; ++r) {
        uint32_t len = uint32_t(fmt::getEntry(sizes, r, w, big_));
        if (len && !item(p, data + at, len, &column.bytes[r])) return false;
        at += len;
      }
    }
    // Items stored on their own: row gap, size, position, in ascending rows.
    Cursor m{memo, memo + memoSize};
    int64_t row = -1;
    while (!m.atEnd()) {
      int32_t gap;
      const uint8_t *bytes;
      uint32_t len;
      if (!varint(&m, &gap, "memo row")) return false;
      row += int64_t(gap) + 1;
      if (row >= int64_t(n)) return fail("memo of " + p.name + " names a row past the end");
      if (!ref(&m, &bytes, &len, name)) return false;
      if (len == 0) return fail("empty separate item in " + p.name);
      if (!item(p, bytes, len, &column.bytes[size_t(row)])) return false;
    }
    return true;
  }

  bool subviews(Cursor *c, const LayoutPtr &layout, View *view, size_t col, int depth) {
    const Property &p = layout->props[col];
    const uint8_t *data;
    uint32_t size;
    if (!ref(c, &data, &size, p.name.c_str())) return false;
    LayoutPtr sub = layout->subLayout(col, layout);
    Cursor sc{data, data + size};
    for (size_t r = 0; r < view->rows(); ++r)
      if (!sequence(&sc, sub, &view->subview(r, col), depth + 1)) return false;
    if (!sc.atEnd()) return fail("subview column " + p.name + " has bytes left over");
    return true;
  }

  const uint8_t *base_;
  uint32_t limit_;  // position of the skip mark: no column reaches beyond it
  bool big_;
  bool keepWidths_;
  std::vector<ColumnRef> *refs_;
  std::shared_ptr<const void> keep_;  // holds base_: items refer to it
  uint64_t cellBudget_;
  uint64_t byteBudget_;
  std::string error_;
};

// Loads read in steps of this size; each step's memory is made ready at
// once before the read fills it.
constexpr size_t kStep = 1 << 20;

// Asks the system for the pages of [p, p + len) in one call, which costs a
// fraction of taking them one page fault at a time. Only whole pages inside
// the range are touched; where the call is unknown (before Linux 5.14)
// nothing happens and the read faults the pages in as usual.
void prefault(char *p, size_t len) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + len) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)len;
#endif
}

// Reads exactly `len` bytes unless the source ends or fails first.
Status readFully(Source *src, char *buf, size_t len, size_t *got) {
  *got = 0;
  while (*got < len) {
    long n = src->read(buf + *got, len - *got);
    if (n < 0) return Status::IoError("read error");
    if (n == 0) break;
    if (size_t(n) > len - *got) return Status::IoError("source returned more than asked");
    *got += size_t(n);
  }
  return Status::Ok();
}

// The first check of a stream: a header's letters and its 1A byte. The
// length field says how many bytes belong to the stream.
Status streamHeader(const uint8_t *h, uint32_t *length) {
  bool letters = (h[0] == 'J' && h[1] == 'L') || (h[0] == 'L' && h[1] == 'J');
  if (!letters || h[2] != 0x1A) return Status::Corrupt("not a Metakit datafile (bad header)");
  *length = fmt::getBE32(h + 4);
  if (*length < fmt::kHeaderSize + 2 * fmt::kMarkSize + 3)
    return Status::Corrupt("datafile length " + std::to_string(*length) + " is too small");
  if (*length > 0x7FFFFFFFu)
    return Status::Corrupt("datafile length " + std::to_string(*length) + " is too large");
  return Status::Ok();
}

}  // namespace

Status parseDatafile(std::string_view bytes, const Anatomy &a, bool keepWidths, Storage *out,
                     std::vector<ColumnRef> *refs, std::shared_ptr<const void> keep) {
  return guardMemory([&]() {
    const uint8_t *base = reinterpret_cast<const uint8_t *>(bytes.data()) + a.loc.start;
    uint64_t skipPos = a.loc.end - a.loc.start - 2 * fmt::kMarkSize;
    if (skipPos > 0x7FFFFFFF) return Status::Corrupt("corrupt datafile: larger than 2 GiB");
    Parser parser(base, uint32_t(skipPos), a.bigEndian, keepWidths, refs, std::move(keep));
    Storage s;
    if (!parser.root(a.rootPos, a.rootLen, &s)) return Status::Corrupt(parser.error());
    *out = std::move(s);
    return Status::Ok();
  });
}

Status readFile(std::string_view bytes, Storage *out, Location *loc) {
  Anatomy a;
  Status st = locate(bytes, &a);
  if (!st.ok()) return st;
  if (!a.loc.found) {
    *out = Storage();
    *loc = a.loc;
    return Status::Ok();
  }
  st = parseDatafile(bytes, a, true, out);
  if (st.ok()) *loc = a.loc;
  return st;
}

namespace {

Status parseStream(std::string_view bytes, Storage *out, std::shared_ptr<const void> keep) {
  if (bytes.size() < fmt::kHeaderSize)
    return Status::Corrupt("not a Metakit datafile (shorter than a header)");
  uint32_t length;
  Status st = streamHeader(reinterpret_cast<const uint8_t *>(bytes.data()), &length);
  if (!st.ok()) return st;
  if (bytes.size() != length)
    return Status::Corrupt("datafile says " + std::to_string(length) + " bytes, but " +
                           std::to_string(bytes.size()) + " were given");
  Anatomy a;
  st = locate(bytes, &a);
  if (!st.ok()) return st;
  if (!a.loc.found) return Status::Corrupt("corrupt datafile: no valid trailer at its end");
  Storage s;
  st = parseDatafile(bytes, a, false, &s, nullptr, std::move(keep));
  if (!st.ok()) return st;
  // Loaded data lives in memory in this machine's order, and saves so.
  s.bigEndian = false;
  *out = std::move(s);
  return Status::Ok();
}

}  // namespace

Status readStream(std::string_view bytes, Storage *out) { return parseStream(bytes, out, nullptr); }

Status readStream(Source *src, Storage *out) {
  uint8_t header[fmt::kHeaderSize];
  size_t got;
  Status st = readFully(src, reinterpret_cast<char *>(header), sizeof header, &got);
  if (!st.ok()) return st;
  if (got < sizeof header) return Status::Corrupt("not a Metakit datafile (data ends in the header)");
  uint32_t length;
  st = streamHeader(header, &length);
  if (!st.ok()) return st;
  // The buffer is reserved for what the header announces, but at most
  // 16 MiB at first: memory that is reserved and never written costs no
  // more than its address, so a header that lies costs little, while a
  // real datafile lands in its final place in one go. Beyond that the
  // buffer grows with the data that actually arrives; realloc moves large
  // blocks by remapping pages, so the doubling copies nothing.
  struct Free {
    void operator()(char *p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> buf;
  size_t have = 0, cap = 0;
  while (have < length) {
    if (have == cap) {
      size_t next = std::min<size_t>(length, std::max<size_t>(cap * 2, 16 << 20));
      char *grown = static_cast<char *>(std::realloc(buf.get(), next));
      if (!grown) return Status::IoError("out of memory reading " + std::to_string(length) + " bytes");
      buf.release();
      buf.reset(grown);
      cap = next;
      if (have == 0) {
        std::memcpy(grown, header, sizeof header);
        have = sizeof header;
      }
    }
    size_t want = std::min<size_t>(cap - have, kStep);
    prefault(buf.get() + have, want);
    st = readFully(src, buf.get() + have, want, &got);
    if (!st.ok()) return st;
    have += got;
    if (got < want)
      return Status::Corrupt("data ends after " + std::to_string(have) + " of the " +
                             std::to_string(length) + " bytes the datafile says it has");
  }
  // The storage's items refer to the buffer, which lives as long as they do.
  std::string_view bytes(buf.get(), have);
  std::shared_ptr<const void> keep;
  try {
    // Should this throw, the deleter has already freed the buffer.
    keep = std::shared_ptr<const void>(buf.release(), Free());
  } catch (const std::bad_alloc &) {
    return Status::IoError("out of memory");
  }
  return parseStream(bytes, out, std::move(keep));
}

}  // namespace mk
