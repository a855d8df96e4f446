#include "mk/model.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "mk/format.h"

namespace mk {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

const LayoutPtr &emptyLayout() {
  static const LayoutPtr empty = std::make_shared<const Layout>();
  return empty;
}

// A column of `n` default values for property `i` of `layout`.
void fillDefaults(Column *c, const LayoutPtr &layout, size_t i, size_t pos, size_t n) {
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
  if (!v->empty()) v->erase(v->begin() + pos, v->begin() + pos + count);
}

void eraseRows(Column *c, size_t pos, size_t count) {
  eraseRange(&c->ints, pos, count);
  eraseRange(&c->reals, pos, count);
  eraseRange(&c->bytes, pos, count);
  eraseRange(&c->views, pos, count);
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
  if (p.recursive) return self;
  return p.sub ? p.sub : emptyLayout();
}

View::View() : layout_(emptyLayout()) {}

View::View(LayoutPtr layout) : layout_(layout ? std::move(layout) : emptyLayout()) {
  cols_.resize(layout_->props.size());
}

void View::insertRows(size_t pos, size_t count) {
  assert(pos <= rows_);
  if (count == 0) return;
  // All columns grow or none: when an allocation fails part way (a view
  // grown by millions of rows), the columns already grown would otherwise
  // be out of step with the rest and shift their values to other rows.
  size_t done = 0;
  try {
    for (; done < cols_.size(); ++done) fillDefaults(&cols_[done], layout_, done, pos, count);
  } catch (...) {
    for (size_t i = 0; i < done; ++i) eraseRows(&cols_[i], pos, count);
    throw;
  }
  rows_ += count;
}

void View::removeRows(size_t pos, size_t count) {
  assert(pos + count <= rows_);
  if (count == 0) return;
  for (Column &c : cols_) eraseRows(&c, pos, count);
  rows_ -= count;
}

int64_t View::getInt(size_t row, size_t col) const { return cols_[col].ints[row]; }

void View::setInt(size_t row, size_t col, int64_t v) {
  Column &c = cols_[col];
  if (layout_->props[col].type == Type::kInt) {
    v = int32_t(uint32_t(uint64_t(v)));
    int bits = fmt::widthFor(int32_t(v));
    if (bits > c.intBits) c.intBits = bits;
  }
  c.ints[row] = v;
}

double View::getReal(size_t row, size_t col) const { return cols_[col].reals[row]; }

void View::setReal(size_t row, size_t col, double v) {
  Column &c = cols_[col];
  if (layout_->props[col].type == Type::kFloat) {
    v = double(float(v));
    if (v != 0 || std::signbit(v)) c.intBits = 32;
  }
  c.reals[row] = v;
}

std::string_view View::getBytes(size_t row, size_t col) const { return cols_[col].bytes[row]; }

void View::setBytes(size_t row, size_t col, Bytes v) { cols_[col].bytes[row] = std::move(v); }

View &View::subview(size_t row, size_t col) { return cols_[col].views[row]; }
const View &View::subview(size_t row, size_t col) const { return cols_[col].views[row]; }

void View::restructure(LayoutPtr layout) {
  if (!layout) layout = emptyLayout();
  if (layout == layout_) return;
  std::vector<Column> cols(layout->props.size());
  std::vector<bool> taken(cols_.size(), false);
  for (size_t i = 0; i < cols.size(); ++i) {
    const Property &np = layout->props[i];
    int old = layout_->find(np.name);
    if (old >= 0 && !taken[size_t(old)] && layout_->props[size_t(old)].type == np.type) {
      taken[size_t(old)] = true;
      cols[i] = std::move(cols_[size_t(old)]);
      if (np.type == Type::kView) {
        LayoutPtr sub = layout->subLayout(i, layout);
        for (View &v : cols[i].views) v.restructure(sub);
      }
    } else {
      fillDefaults(&cols[i], layout, i, 0, rows_);
    }
  }
  cols_ = std::move(cols);
  layout_ = std::move(layout);
}

void View::copyRow(size_t to, const View &src, size_t from) {
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Property &p = layout_->props[i];
    int s = src.find(p.name);
    bool match = s >= 0 && src.layout_->props[size_t(s)].type == p.type;
    const Column *sc = match ? &src.cols_[size_t(s)] : nullptr;
    switch (p.type) {
      case Type::kInt:
      case Type::kLong:
        setInt(to, i, sc ? sc->ints[from] : 0);
        break;
      case Type::kFloat:
      case Type::kDouble:
        setReal(to, i, sc ? sc->reals[from] : 0.0);
        break;
      case Type::kString:
      case Type::kBytes:
        cols_[i].bytes[to] = sc ? sc->bytes[from] : Bytes();
        break;
      case Type::kView: {
        LayoutPtr sub = layout_->subLayout(i, layout_);
        if (sc) {
          // Copy first: the source may be this very view (or contain it).
          View copy = sc->views[from];
          copy.restructure(sub);
          cols_[i].views[to] = std::move(copy);
        } else {
          cols_[i].views[to] = View(sub);
        }
        break;
      }
    }
  }
}

Storage::Storage() : root() { root.insertRows(0, 1); }

View *Storage::view(std::string_view name) {
  int i = root.find(name);
  if (i < 0 || root.layout()->props[size_t(i)].type != Type::kView) return nullptr;
  return &root.subview(0, size_t(i));
}

// ---- structure strings ----

namespace {

class StructureParser {
 public:
  StructureParser(std::string_view text, std::string *error) : s_(text), err_(error) {}

  bool parse(LayoutPtr *out) {
    auto layout = std::make_shared<Layout>();
    if (!fields(layout.get(), 0)) return false;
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
    p->name.assign(s_.substr(start, i_ - start));
    if (atEnd() || peek() == ',' || peek() == ']') {
      p->type = Type::kString;
      return true;
    }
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
            p->letter = char(t & ~0x20);
            break;
          }
          --i_;
          return fail(std::string("unknown type '") + t + "'");
      }
      return true;
    }
    // '[': a subview.
    ++i_;
    p->type = Type::kView;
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
      out->push_back(p.letter ? p.letter : char(p.type));
    }
  }
}

}  // namespace

bool parseStructure(std::string_view text, LayoutPtr *out, std::string *error) {
  return StructureParser(text, error).parse(out);
}

std::string formatStructure(const Layout &layout) {
  std::string s;
  formatInto(layout, &s);
  return s;
}

}  // namespace mk
