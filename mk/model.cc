/*
 * Holds the in-memory data model: layouts with case-insensitive name lookup, views made of one
 * column per property, the storage's one-row root, and the parser and formatter for structure
 * strings. A column of a loaded datafile keeps a StoredColumn and leaves its vectors empty;
 * getters read through it without copying, while setters, row changes and column() call ready,
 * which moves the values into the vectors and marks the stored column changed, after which only
 * the vectors count. Restructuring and row copying match properties by name and type, keeping
 * values where both agree and filling defaults elsewhere. Layouts are shared and immutable, so
 * equal pointers mean an unchanged structure.
 */
#include "mk/model.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "mk/format.h"
#include "mk/stored.h"

namespace mk {

namespace {

const LayoutPtr &emptyLayout() {
  // One shared instance: every view made without a layout gets this pointer, so restructuring such
  // a view to a null layout is a no-op.
  static const LayoutPtr empty = std::make_shared<const Layout>();
  return empty;
}

// A column of `n` default values for property `i` of `layout`.
void fillDefaults(Column *c, const LayoutPtr &layout, size_t i, size_t pos, size_t n) {
  // Inserts into only the vector that the property's type uses; subview defaults are empty views
  // carrying the property's sub layout.
  const Property &p = layout->props[i];
  switch (p.type) {
    case Type::kInt:
    case Type::kLong:
      c->ints.insert(c->ints.begin() + pos, n, 0);
      break;
    case Type::kFloat:
    case Type::kDouble:
      c->reals.insert(c->reals.begin() + pos, n, 0.0);
      break;
    case Type::kString:
    case Type::kBytes:
      c->bytes.insert(c->bytes.begin() + pos, n, Bytes());
      break;
    case Type::kView: {
      LayoutPtr sub = layout->subLayout(i, layout);
      c->views.insert(c->views.begin() + pos, n, View(sub));
      break;
    }
  }
}

template <class V>
void eraseRange(V *v, size_t pos, size_t count) {
  // Only one vector per column holds values; the others stay empty, and erasing a nonzero range
  // from an empty vector would be out of range.
  if (!v->empty()) v->erase(v->begin() + pos, v->begin() + pos + count);
}

void eraseRows(Column *c, size_t pos, size_t count) {
  eraseRange(&c->ints, pos, count);
  eraseRange(&c->reals, pos, count);
  eraseRange(&c->bytes, pos, count);
  eraseRange(&c->views, pos, count);
}

// The stored column whose values are still in the datafile, or null.
StoredColumn *pending(const Column &c) {
  StoredColumn *s = c.stored.get();
  // Once a stored column is kChanged its values live in the vectors, so callers must read those
  // instead.
  return s && s->state() != StoredColumn::kChanged ? s : nullptr;
}

// Reads every value of a stored column (not a subview column) into `c`.
void fillFrom(StoredColumn *s, Column *c) {
  size_t n = s->rows();
  switch (s->type()) {
    case Type::kInt:
    case Type::kLong: {
      std::vector<int64_t> ints(n);
      for (size_t r = 0; r < n; ++r) ints[r] = s->getInt(r);
      c->ints = std::move(ints);
      if (s->type() == Type::kInt) c->intBits = s->intBits();
      break;
    }
    case Type::kFloat:
    case Type::kDouble: {
      std::vector<double> reals(n);
      for (size_t r = 0; r < n; ++r) reals[r] = s->getReal(r);
      c->reals = std::move(reals);
      if (s->type() == Type::kFloat) c->intBits = s->intBits();
      break;
    }
    case Type::kString:
    case Type::kBytes: {
      std::vector<Bytes> bytes(n);
      for (size_t r = 0; r < n; ++r) bytes[r] = s->bytesAt(r);
      c->bytes = std::move(bytes);
      break;
    }
    case Type::kView:
      break;
  }
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string nameKey(std::string_view name) {
  std::string key(name);
  for (char &c : key) c = lowerAscii(c);
  return key;
}

int Layout::find(std::string_view name) const {
  for (size_t i = 0; i < props.size(); ++i)
    if (sameName(props[i].name, name)) return int(i);
  return -1;
}

LayoutPtr Layout::subLayout(size_t i, const LayoutPtr &self) const {
  const Property &p = props[i];
  // A Layout cannot name its own shared pointer, so the caller passes it in for recursive
  // properties.
  if (p.recursive) return self;
  return p.sub ? p.sub : emptyLayout();
}

Column::Column() = default;
Column::~Column() = default;
Column::Column(Column &&) noexcept = default;
Column &Column::operator=(Column &&) noexcept = default;

Column::Column(const Column &o) : intBits(o.intBits) {
  // Three cases: a stored subview column is decoded into the source and its views copied; an
  // unchanged stored column is read straight into this copy (the source keeps its empty vectors);
  // otherwise the vectors are copied. The copy never takes `stored`.
  StoredColumn *s = o.stored.get();
  if (s && s->type() == Type::kView) {
    s->decodeViews(&const_cast<Column &>(o).views);
  } else if (s && s->state() != StoredColumn::kChanged) {
    s->read();
    fillFrom(s, this);
    return;
  }
  ints = o.ints;
  reals = o.reals;
  bytes = o.bytes;
  views = o.views;
}

Column &Column::operator=(const Column &o) {
  // Copies into a temporary and move-assigns, reusing the copy constructor's rules.
  if (this != &o) *this = Column(o);
  return *this;
}

View::View() : layout_(emptyLayout()) {}

View::View(LayoutPtr layout) : layout_(layout ? std::move(layout) : emptyLayout()) {
  // One column per property and no rows; rows come only from insertRows.
  cols_.resize(layout_->props.size());
}

Column &View::column(size_t i) {
  ready(i);
  return cols_[i];
}

void View::ready(size_t col) {
  Column &c = cols_[col];
  StoredColumn *s = c.stored.get();
  if (!s) return;
  // Subview columns keep `stored` and are only decoded, so ready can run on them again.
  if (s->type() == Type::kView) {
    s->decodeViews(&c.views);
    return;
  }
  if (s->state() == StoredColumn::kChanged) return;
  s->read();
  fillFrom(s, &c);
  // After this, pending() returns null for the column and ready returns early at the kChanged
  // check.
  s->changed();
}

void View::readyAll() {
  for (size_t i = 0; i < cols_.size(); ++i) ready(i);
}

void View::insertRows(size_t pos, size_t count) {
  assert(pos <= rows_);
  if (count == 0) return;
  // Every column must hold its values in its vectors first: inserting at pos > 0 into the empty
  // vector of a still-stored column would be out of range.
  readyAll();
  // All columns grow or none: when an allocation fails part way (a view
  // grown by millions of rows), the columns already grown would otherwise
  // be out of step with the rest and shift their values to other rows.
  size_t done = 0;
  try {
    for (; done < cols_.size(); ++done) fillDefaults(&cols_[done], layout_, done, pos, count);
  } catch (...) {
    // Removes the rows added to the columns before the one that threw, then rethrows.
    for (size_t i = 0; i < done; ++i) eraseRows(&cols_[i], pos, count);
    throw;
  }
  rows_ += count;
}

void View::removeRows(size_t pos, size_t count) {
  assert(pos + count <= rows_);
  if (count == 0) return;
  readyAll();
  for (Column &c : cols_) eraseRows(&c, pos, count);
  rows_ -= count;
}

int64_t View::getInt(size_t row, size_t col) const {
  const Column &c = cols_[col];
  // A pending stored column is read directly, so a const view needs no copy into its vectors.
  if (StoredColumn *s = pending(c)) {
    s->read();
    return s->getInt(row);
  }
  return c.ints[row];
}

void View::setInt(size_t row, size_t col, int64_t v) {
  ready(col);
  Column &c = cols_[col];
  if (layout_->props[col].type == Type::kInt) {
    // Keeps the low 32 bits, sign-extended: 0x100000005 becomes 5 and 0xFFFFFFFF becomes -1.
    v = int32_t(uint32_t(uint64_t(v)));
    int bits = fmt::widthFor(int32_t(v));
    // Example: storing 200 in a column of width 8 raises it to 16; storing 3 later leaves it at
    // 16.
    if (bits > c.intBits) c.intBits = bits;
  }
  c.ints[row] = v;
}

double View::getReal(size_t row, size_t col) const {
  const Column &c = cols_[col];
  if (StoredColumn *s = pending(c)) {
    s->read();
    return s->getReal(row);
  }
  return c.reals[row];
}

void View::setReal(size_t row, size_t col, double v) {
  ready(col);
  Column &c = cols_[col];
  if (layout_->props[col].type == Type::kFloat) {
    v = double(float(v));
    // Example: -0.0 compares equal to 0, but its sign bit still sets the width to 32.
    if (v != 0 || std::signbit(v)) c.intBits = 32;
  }
  c.reals[row] = v;
}

std::string_view View::getBytes(size_t row, size_t col) const {
  const Column &c = cols_[col];
  if (StoredColumn *s = pending(c)) {
    s->read();
    return s->getBytes(row);
  }
  return c.bytes[row];
}

Bytes View::bytesAt(size_t row, size_t col) const {
  const Column &c = cols_[col];
  if (StoredColumn *s = pending(c)) {
    s->read();
    return s->bytesAt(row);
  }
  return c.bytes[row];
}

void View::setBytes(size_t row, size_t col, Bytes v) {
  ready(col);
  cols_[col].bytes[row] = std::move(v);
}

int View::intBits(size_t col) const {
  const Column &c = cols_[col];
  if (StoredColumn *s = pending(c)) {
    s->read();
    return s->intBits();
  }
  return c.intBits;
}

View &View::subview(size_t row, size_t col) {
  Column &c = cols_[col];
  // Decodes on every call; the row index is not checked against the decoded views.
  if (c.stored) c.stored->decodeViews(&c.views);
  return c.views[row];
}

const View &View::subview(size_t row, size_t col) const {
  const Column &c = cols_[col];
  // Decoding fills in what the column holds; the view does not change.
  if (c.stored) c.stored->decodeViews(&const_cast<Column &>(c).views);
  return c.views[row];
}

std::vector<int> View::matches(const Layout &layout) const {
  // Each old column goes to at most one new property. Example: from old "a:I" to new "A:I,a:S", A
  // gets column 0 and a gets -1, because column 0 is taken and the types differ.
  std::vector<int> out(layout.props.size(), -1);
  std::vector<bool> taken(cols_.size(), false);
  for (size_t i = 0; i < out.size(); ++i) {
    const Property &np = layout.props[i];
    int old = layout_->find(np.name);
    if (old >= 0 && !taken[size_t(old)] && layout_->props[size_t(old)].type == np.type) {
      taken[size_t(old)] = true;
      out[i] = old;
    }
  }
  return out;
}

void View::prepareRestructure(const LayoutPtr &layout) {
  if (layout == layout_) return;
  std::vector<int> from = matches(*layout);
  for (size_t i = 0; i < from.size(); ++i) {
    // Only matched subview properties whose sub layout pointer changes need their views decoded
    // and prepared; the recursion reaches nested subview columns the same way.
    if (from[i] < 0 || layout->props[i].type != Type::kView) continue;
    LayoutPtr sub = layout->subLayout(i, layout);
    if (sub == layout_->subLayout(size_t(from[i]), layout_)) continue;
    Column &c = cols_[size_t(from[i])];
    if (c.stored) c.stored->decodeViews(&c.views);
    for (View &v : c.views) v.prepareRestructure(sub);
  }
}

void View::restructure(LayoutPtr layout) {
  // Compares pointers: a layout that is equal but newly built still goes through the remap.
  if (!layout) layout = emptyLayout();
  if (layout == layout_) return;
  prepareRestructure(layout);
  std::vector<int> from = matches(*layout);
  std::vector<Column> cols(layout->props.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (from[i] >= 0) {
      size_t old = size_t(from[i]);
      cols[i] = std::move(cols_[old]);
      // The stored column is told its new layout and index so it keeps describing the column at
      // its new place.
      if (cols[i].stored) cols[i].stored->moveTo(layout, uint32_t(i));
      if (layout->props[i].type == Type::kView) {
        // Unchanged subview layouts need nothing (their views may not even
        // be decoded); prepareRestructure decoded the others.
        LayoutPtr sub = layout->subLayout(i, layout);
        if (sub != layout_->subLayout(old, layout_))
          for (View &v : cols[i].views) v.restructure(sub);
      }
    } else {
      // Unmatched properties get rows_ default values; unmatched old columns are destroyed when
      // cols_ is replaced below.
      fillDefaults(&cols[i], layout, i, 0, rows_);
    }
  }
  cols_ = std::move(cols);
  layout_ = std::move(layout);
}

void View::ownValues() {
  for (size_t i = 0; i < cols_.size(); ++i) {
    // ready must run before `stored` is reset, since it reads the values through it.
    ready(i);
    Column &c = cols_[i];
    for (View &v : c.views) v.ownValues();
    c.stored.reset();
  }
}

void View::copyRow(size_t to, const View &src, size_t from) {
  // Every value is taken first: the source may be this very view (or
  // contain it), and a source value that cannot be read leaves the row as
  // it was.
  struct Value {
    int64_t i = 0;
    double d = 0;
    Bytes b;
    View v;
  };
  std::vector<Value> values(cols_.size());
  std::vector<bool> found(cols_.size(), false);
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Property &p = layout_->props[i];
    int s = src.find(p.name);
    if (s < 0 || src.layout_->props[size_t(s)].type != p.type) continue;
    found[i] = true;
    size_t sc = size_t(s);
    switch (p.type) {
      case Type::kInt:
      case Type::kLong: values[i].i = src.getInt(from, sc); break;
      case Type::kFloat:
      case Type::kDouble: values[i].d = src.getReal(from, sc); break;
      case Type::kString:
      case Type::kBytes: values[i].b = src.bytesAt(from, sc); break;
      case Type::kView: {
        // Copied by value (through Column's copy constructor), then shaped to this view's sub
        // layout.
        View copy = src.subview(from, sc);
        copy.restructure(layout_->subLayout(i, layout_));
        values[i].v = std::move(copy);
        break;
      }
    }
  }
  // Values are written into the vectors directly below, so every column must be moved into them
  // first.
  readyAll();
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Property &p = layout_->props[i];
    switch (p.type) {
      case Type::kInt:
      case Type::kLong: setInt(to, i, values[i].i); break;
      case Type::kFloat:
      case Type::kDouble: setReal(to, i, values[i].d); break;
      case Type::kString:
      case Type::kBytes: cols_[i].bytes[to] = std::move(values[i].b); break;
      case Type::kView:
        cols_[i].views[to] = found[i] ? std::move(values[i].v) : View(layout_->subLayout(i, layout_));
        break;
    }
  }
}

// The root starts with the empty layout and exactly one row, which holds the top-level views.
Storage::Storage() : root() { root.insertRows(0, 1); }

View *Storage::view(std::string_view name) {
  int i = root.find(name);
  // Null also for a property of that name that is not a subview.
  if (i < 0 || root.layout()->props[size_t(i)].type != Type::kView) return nullptr;
  return &root.subview(0, size_t(i));
}

// ---- structure strings ----

namespace {

// A recursive-descent parser over s_ with one cursor i_; every failure writes a message that
// includes the cursor position to err_ and returns false.
class StructureParser {
 public:
  StructureParser(std::string_view text, std::string *error) : s_(text), err_(error) {}

  bool parse(LayoutPtr *out) {
    auto layout = std::make_shared<Layout>();
    if (!fields(layout.get(), 0)) return false;
    // fields stops at a ']' as well as at the end, so a stray ']' at the top level surfaces here.
    if (i_ != s_.size()) return fail("unexpected ']'");
    *out = std::move(layout);
    return true;
  }

 private:
  bool fail(const std::string &what) {
    if (err_) *err_ = "bad structure at offset " + std::to_string(i_) + ": " + what;
    return false;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // A field list up to (not including) a closing ']' or the end.
  bool fields(Layout *layout, int depth) {
    // Each '[' adds one level; a structure nested kMaxDepth deep fails here before the recursion
    // goes further.
    if (depth >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth));
    if (atEnd() || peek() == ']') return true;
    // A set rather than Layout::find: a datafile's structure string can
    // list a million fields, and a search per field would take hours.
    std::unordered_set<std::string> seen;
    for (;;) {
      Property p;
      if (!field(&p, depth)) return false;
      // A later field with the name of an earlier one is dropped, with its data.
      if (seen.insert(nameKey(p.name)).second) layout->props.push_back(std::move(p));
      if (atEnd() || peek() == ']') return true;
      if (peek() != ',') return fail("expected ','");
      ++i_;
    }
  }

  bool field(Property *p, int depth) {
    size_t start = i_;
    while (!atEnd()) {
      char c = peek();
      if (c == ',' || c == '[' || c == ']' || c == ':' || c == '\0') break;
      ++i_;
    }
    // An empty name is legal when a type or a subview follows: other writers
    // store one as ":S".
    if (i_ == start && (atEnd() || (peek() != ':' && peek() != '[')))
      return fail(atEnd() ? "missing name" : "empty name");
    // A field with no ':' or '[' after its name is a string: "x" becomes x:S.
    p->name.assign(s_.substr(start, i_ - start));
    if (atEnd() || peek() == ',' || peek() == ']') {
      p->type = Type::kString;
      return true;
    }
    // A NUL stops the name scan but ends no field, so it is reported here.
    if (peek() == '\0') return fail("NUL in name");
    if (peek() == ':') {
      ++i_;
      if (atEnd()) return fail("missing type");
      char t = peek();
      ++i_;
      // Only the first letter of the type counts.
      while (!atEnd() && peek() != ',' && peek() != ']') {
        if (peek() == '[' || peek() == '\0' || peek() == ':') return fail("bad type");
        ++i_;
      }
      switch (t) {
        case 'S': case 's': p->type = Type::kString; break;
        case 'I': case 'i': p->type = Type::kInt; break;
        case 'L': case 'l': p->type = Type::kLong; break;
        case 'F': case 'f': p->type = Type::kFloat; break;
        case 'D': case 'd': p->type = Type::kDouble; break;
        case 'B': case 'b': case 'M': case 'm': p->type = Type::kBytes; break;
        case 'V': case 'v':
          p->type = Type::kView;
          p->sub = std::make_shared<const Layout>();
          break;
        default:
          // Any other letter: a column of 32-bit integers, as other writers
          // store it.
          if ((t >= 'A' && t <= 'Z') || (t >= 'a' && t <= 'z')) {
            p->type = Type::kInt;
            // Kept in upper case: 'x' becomes 'X' by clearing bit 0x20.
            p->letter = char(t & ~0x20);
            break;
          }
          // Steps back so the reported offset points at the type letter.
          --i_;
          return fail(std::string("unknown type '") + t + "'");
      }
      return true;
    }
    // '[': a subview.
    ++i_;
    p->type = Type::kView;
    // "t[^]" makes the subviews of t use the layout that holds t.
    if (!atEnd() && peek() == '^') {
      ++i_;
      p->recursive = true;
    } else {
      auto sub = std::make_shared<Layout>();
      if (!fields(sub.get(), depth + 1)) return false;
      p->sub = std::move(sub);
    }
    if (atEnd() || peek() != ']') return fail("expected ']'");
    ++i_;
    return true;
  }

  std::string_view s_;
  std::string *err_;
  size_t i_ = 0;
};

void formatInto(const Layout &layout, std::string *out) {
  bool first = true;
  for (const Property &p : layout.props) {
    if (p.transient) continue;
    if (!first) out->push_back(',');
    first = false;
    out->append(p.name);
    if (p.type == Type::kView) {
      out->push_back('[');
      if (p.recursive)
        out->push_back('^');
      else if (p.sub)
        formatInto(*p.sub, out);
      out->push_back(']');
    } else {
      out->push_back(':');
      // Each Type value is its letter, so kBytes writes 'B'; an unknown letter is written back as
      // it was read.
      out->push_back(p.letter ? p.letter : char(p.type));
    }
  }
}

}  // namespace

Status parseStructure(std::string_view text, LayoutPtr *out) {
  std::string error;
  if (!StructureParser(text, &error).parse(out)) return Status::InvalidArgument(error);
  return Status::Ok();
}

std::string formatStructure(const Layout &layout) {
  std::string s;
  formatInto(layout, &s);
  return s;
}

}  // namespace mk
