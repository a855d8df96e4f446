// `$obj view OP ...`: views derived from a view object, each a new object
// holding a snapshot of the result (see viewobj.h).
//
// Rows compare as sorting compares them (strings ignore ASCII case, NaN
// before every number, subviews by content). The operations that look rows
// up in another view sort that view's row numbers once and search them, so
// that large views take n log n steps, not n times m.
#include <algorithm>
#include <string_view>

#include "commands.h"
#include "values.h"
#include "viewobj.h"

namespace mk4tcl {

namespace {

using LayoutPtr = std::shared_ptr<mk::Layout>;

// A view's columns for a list of properties (by name and type; -1 where the
// view lacks one, which then reads as its default).
struct Keyed {
  // Points at the view without owning it, so the view must outlive the Keyed.
  const mk::View *view;
  std::vector<int> cols;
};

Keyed KeyedOn(const mk::View &v, const mk::Layout &keys) {
  Keyed k{&v, {}};
  for (const mk::Property &p : keys.props) {
    int c = v.find(p.name);
    k.cols.push_back(c >= 0 && v.layout()->props[static_cast<size_t>(c)].type == p.type ? c : -1);
  }
  return k;
}

// Compares key by key in layout order, and the first difference decides, as in a multi-column
// sort.
int CompareKeyed(const mk::Layout &keys, const Keyed &x, size_t rx, const Keyed &y, size_t ry) {
  for (size_t k = 0; k < keys.props.size(); ++k) {
    int c = CompareTyped(keys.props[k].type, x.view, rx, x.cols[k], y.view, ry, y.cols[k]);
    if (c) return c;
  }
  return 0;
}

// The rows of y in key order, for lookups.
std::vector<size_t> SortedRows(const mk::Layout &keys, const Keyed &y) {
  // The sort is stable, so rows with equal keys keep row order; join's matches and groupby's
  // subviews inherit that order.
  std::vector<size_t> rows(y.view->rows());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  std::stable_sort(rows.begin(), rows.end(),
                   [&](size_t a, size_t b) { return CompareKeyed(keys, y, a, y, b) < 0; });
  return rows;
}

// The range of `sorted` (rows of y) whose keys equal row rx of x.
std::pair<size_t, size_t> EqualRange(const mk::Layout &keys, const Keyed &x, size_t rx, const Keyed &y,
                                     const std::vector<size_t> &sorted) {
  // The searched value is a row of x while the elements are rows of y, so each bound has a
  // comparator with its own argument order. With y's keys sorted as 1, 2, 2, 5 and a row of x with
  // key 2, the result is {1, 3}.
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), rx,
                             [&](size_t ry, size_t r) { return CompareKeyed(keys, y, ry, x, r) < 0; });
  auto hi = std::upper_bound(lo, sorted.end(), rx,
                             [&](size_t r, size_t ry) { return CompareKeyed(keys, x, r, y, ry) < 0; });
  return {static_cast<size_t>(lo - sorted.begin()), static_cast<size_t>(hi - sorted.begin())};
}

// Copies the cells of row `from` of src into row `to` of dst, for each
// property of dst that src has with the same type.
void CopyMatching(mk::View &dst, size_t to, const mk::View &src, size_t from) {
  // Properties of dst that src lacks, or holds with another type, are not touched, so a freshly
  // inserted row keeps its defaults there. A subview is copied and restructured to dst's
  // sub-layout before it replaces the target.
  const mk::LayoutPtr &layout = dst.layout();
  for (size_t i = 0; i < layout->props.size(); ++i) {
    const mk::Property &p = layout->props[i];
    int s = src.find(p.name);
    if (s < 0 || src.layout()->props[static_cast<size_t>(s)].type != p.type) continue;
    size_t c = static_cast<size_t>(s);
    switch (p.type) {
      case mk::Type::kInt:
      case mk::Type::kLong:
        dst.setInt(to, i, src.getInt(from, c));
        break;
      case mk::Type::kFloat:
      case mk::Type::kDouble:
        dst.setReal(to, i, src.getReal(from, c));
        break;
      case mk::Type::kString:
      case mk::Type::kBytes:
        dst.setBytes(to, i, src.bytesAt(from, c));
        break;
      case mk::Type::kView: {
        mk::View copy = src.subview(from, c);
        copy.restructure(layout->subLayout(i, layout));
        dst.subview(to, i) = std::move(copy);
        break;
      }
    }
  }
}

// A view of `layout` holding the given rows of src (by property name).
mk::View RowsOf(const mk::LayoutPtr &layout, const mk::View &src, const std::vector<size_t> &rows) {
  // rows may repeat and come in any order; each becomes one output row.
  mk::View out(layout);
  out.insertRows(0, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) CopyMatching(out, i, src, rows[i]);
  return out;
}

// The properties of a, then those of b that a lacks.
mk::LayoutPtr Combined(const mk::Layout &a, const mk::Layout &b, const mk::Layout *skip = nullptr) {
  // On a name clash, a's property and type win: a {id:I, name} with b {id:S, age:I} gives {id:I,
  // name, age:I}. Properties of a named in skip are left out.
  auto out = std::make_shared<mk::Layout>();
  for (const mk::Property &p : a.props) {
    if (!skip || skip->find(p.name) < 0) out->props.push_back(p);
  }
  for (const mk::Property &p : b.props) {
    if (out->find(p.name) < 0) out->props.push_back(p);
  }
  return out;
}

std::vector<size_t> AllRows(const mk::View &v) {
  std::vector<size_t> rows(v.rows());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return rows;
}

// The properties named by words (a suffix gives the type of one the view
// lacks); null with a message on a bad name.
bool NamedLayout(Tcl_Interp *interp, const mk::View &v, int n, Tcl_Obj *const *words, mk::LayoutPtr *out) {
  // A repeated name is kept once. A property the view has keeps the view's type whatever the
  // suffix. A new one takes the suffix's type, string without one, and an empty sub-layout if it
  // is a subview. A bad word returns false with the parse message.
  auto layout = std::make_shared<mk::Layout>();
  for (int i = 0; i < n; ++i) {
    PropDecl decl;
    if (!ParsePropDecl(interp, Tcl_GetString(words[i]), &decl)) return false;
    if (layout->find(decl.name) >= 0) continue;
    int c = v.find(decl.name);
    if (c >= 0) {
      layout->props.push_back(v.layout()->props[static_cast<size_t>(c)]);
    } else {
      mk::Property p;
      p.name = decl.name;
      p.type = decl.type;
      p.letter = decl.letter;
      if (p.type == mk::Type::kView) p.sub = std::make_shared<mk::Layout>();
      layout->props.push_back(std::move(p));
    }
  }
  *out = layout;
  return true;
}

int BadView(Tcl_Interp *interp) { return Fail(interp, "bad property: must be a view"); }

// The view of another object named by a word.
int OtherView(Tcl_Interp *interp, Tcl_Obj *word, Path *p) {
  ViewObject *other = FindObject(interp, word);
  if (!other) return TCL_ERROR;
  return Reach(interp, other, p);
}

// Reads a cursor as a row: "end" is the last row, and -1 on an empty view.
int RowNumber(Tcl_Interp *interp, Tcl_Obj *word, size_t size, long *out) {
  if (std::string_view(Tcl_GetString(word)) == "end") {
    *out = static_cast<long>(size) - 1;
    return TCL_OK;
  }
  return Tcl_GetLongFromObj(interp, word, out);
}

// The order must match kOpNames and kOpWords, since Tcl_GetIndexFromObj returns a position in
// kOpNames.
enum Op {
  kBlocked, kClone, kConcat, kCopy, kDifferent, kDup, kFlatten, kGroupby, kHash, kIndexed, kIntersect, kJoin,
  kMap, kMinus, kOrdered, kPair, kProduct, kProject, kRange, kReadonly, kRename, kRestrict, kUnion, kUnique
};

struct OpWords {
  // Unlike the object's own table, these counts leave out the command, view and OP words.
  int min, max;  // words after OP; max -1: no limit
  const char *usage;
};

const char *const kOpNames[] = {"blocked", "clone",   "concat",  "copy",     "different", "dup",
                                "flatten", "groupby", "hash",    "indexed",  "intersect", "join",
                                "map",     "minus",   "ordered", "pair",     "product",   "project",
                                "range",   "readonly", "rename", "restrict", "union",     "unique",
                                nullptr};

const OpWords kOpWords[] = {
    {0, 0, "blocked"},           {0, 0, "clone"},
    {1, 1, "concat view"},       {0, 0, "copy"},
    {1, 1, "different view"},    {0, 0, "dup"},
    {1, 1, "flatten prop"},      {2, -1, "groupby subview prop ?prop ...?"},
    {1, 2, "hash mapview ?numkeys?"}, {3, -1, "indexed mapview unique prop ?prop ...?"},
    {1, 1, "intersect view"},    {2, -1, "join view prop ?prop ...? ?-outer?"},
    {1, 1, "map mapview"},       {1, 1, "minus view"},
    {0, 1, "ordered ?numkeys?"}, {1, 1, "pair view"},
    {1, 1, "product view"},      {1, -1, "project prop ?prop ...?"},
    {2, 3, "range start finish ?step?"}, {0, 0, "readonly"},
    {2, 2, "rename oldprop newprop"}, {2, -1, "restrict prop value ?prop value ...?"},
    {1, 1, "union view"},        {0, 0, "unique"},
};

// Rows of a that are (want = true) or are not (false) in b.
std::vector<size_t> RowsIn(const mk::View &a, const mk::View &b, const mk::Layout &keys, bool want) {
  // b's rows are sorted once and each row of a is found by binary search, so repeated rows of a
  // are each kept or dropped alike. Only the properties in keys are compared.
  Keyed ka = KeyedOn(a, keys), kb = KeyedOn(b, keys);
  std::vector<size_t> sorted = SortedRows(keys, kb);
  std::vector<size_t> rows;
  for (size_t r = 0; r < a.rows(); ++r) {
    auto range = EqualRange(keys, ka, r, kb, sorted);
    if ((range.first < range.second) == want) rows.push_back(r);
  }
  return rows;
}

// Appends rows of src to out (whose layout is a's).
void AppendRows(mk::View &out, const mk::View &src, const std::vector<size_t> &rows) {
  size_t at = out.rows();
  out.insertRows(at, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) CopyMatching(out, at + i, src, rows[i]);
}

// Builds the result in *out. writable ends true only for clone, copy and dup; every other result
// becomes a read-only snapshot.
int Derive(Tcl_Interp *interp, int op, const mk::View &a, int n, Tcl_Obj *const *args, mk::View *out, bool *writable) {
  const mk::LayoutPtr &la = a.layout();
  *writable = false;
  switch (op) {
    case kClone:
      *out = mk::View(la);
      *writable = true;
      return TCL_OK;
    case kCopy:
    case kDup:
    case kReadonly:
      *out = a;
      *writable = op != kReadonly;
      return TCL_OK;
    case kHash:
    case kIndexed:
    // The map view is reached and numkeys parsed only to reject bad arguments. The result is this
    // view unchanged, and indexed's later words are not read.
    case kOrdered: {
      // Index views: the same rows in the same order.
      Path map;
      if (op != kOrdered && OtherView(interp, args[0], &map) != TCL_OK) return TCL_ERROR;
      long numKeys;
      if (op == kHash && n == 2 && Tcl_GetLongFromObj(interp, args[1], &numKeys) != TCL_OK) return TCL_ERROR;
      if (op == kOrdered && n == 1 && Tcl_GetLongFromObj(interp, args[0], &numKeys) != TCL_OK) return TCL_ERROR;
      *out = a;
      return TCL_OK;
    }
    case kConcat:
    case kDifferent:
    case kIntersect:
    case kMinus:
    case kUnion:
    case kPair:
    case kProduct: {
      Path other;
      if (OtherView(interp, args[0], &other) != TCL_OK) return TCL_ERROR;
      mk::View b = *other.view;  // a copy: b may be a itself
      // pair keeps min(a, b) rows; product has a.rows times b.rows, checked against kMaxRows
      // first. Product row r takes a's row r / b.rows and b's row r % b.rows: with 3 rows in b,
      // row 4 pairs a's row 1 with b's row 1. An empty b gives no rows, so no division happens.
      if (op == kPair || op == kProduct) {
        size_t rows = std::min(a.rows(), b.rows());
        if (op == kProduct) {
          if (b.rows() && a.rows() > kMaxRows / b.rows()) return Fail(interp, "view index is too large");
          rows = a.rows() * b.rows();
        }
        *out = mk::View(Combined(*la, *b.layout()));
        out->insertRows(0, rows);
        for (size_t r = 0; r < rows; ++r) {
          size_t ra = op == kPair ? r : r / b.rows(), rb = op == kPair ? r : r % b.rows();
          // b is copied before a, so on a shared name a's value stays.
          CopyMatching(*out, r, b, rb);
          CopyMatching(*out, r, a, ra);
        }
        return TCL_OK;
      }
      *out = mk::View(la);
      switch (op) {
        case kConcat:
          AppendRows(*out, a, AllRows(a));
          AppendRows(*out, b, AllRows(b));
          break;
        case kIntersect:
        case kMinus:
          AppendRows(*out, a, RowsIn(a, b, *la, op == kIntersect));
          break;
        case kUnion:
          AppendRows(*out, a, AllRows(a));
          // Union keeps every row of a, repeated ones too, and adds the rows of b not found in a.
          AppendRows(*out, b, RowsIn(b, a, *la, false));
          break;
        default:  // kDifferent: in one of them only
          AppendRows(*out, a, RowsIn(a, b, *la, false));
          AppendRows(*out, b, RowsIn(b, a, *la, false));
          break;
      }
      return TCL_OK;
    }
    case kUnique: {
      Keyed k = KeyedOn(a, *la);
      // Keeps the first row of each run of equal rows, which is the lowest row number since the
      // sort is stable. Sorting keep restores source order, so rows x, y, x give rows 0 and 1.
      std::vector<size_t> sorted = SortedRows(*la, k), keep;
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || CompareKeyed(*la, k, sorted[i - 1], k, sorted[i]) != 0) keep.push_back(sorted[i]);
      }
      std::sort(keep.begin(), keep.end());
      *out = RowsOf(la, a, keep);
      return TCL_OK;
    }
    case kProject: {
      mk::LayoutPtr layout;
      if (!NamedLayout(interp, a, n, args, &layout)) return TCL_ERROR;
      *out = RowsOf(layout, a, AllRows(a));
      return TCL_OK;
    }
    case kRename: {
      PropDecl from, to;
      // Only the names count; suffix types are ignored. Renaming to the same name is allowed, and
      // a clash with another property fails.
      if (!ParsePropDecl(interp, Tcl_GetString(args[0]), &from)) return TCL_ERROR;
      if (!ParsePropDecl(interp, Tcl_GetString(args[1]), &to)) return TCL_ERROR;
      int c = a.find(from.name);
      if (c < 0) return Fail(interp, "bad property: no such property");
      int d = a.find(to.name);
      if (d >= 0 && d != c) return Fail(interp, "bad property: already defined");
      // The same columns under the new name: copy, then rename in place.
      auto layout = std::make_shared<mk::Layout>(*la);
      layout->props[static_cast<size_t>(c)].name = to.name;
      mk::View renamed(layout);
      renamed.insertRows(0, a.rows());
      for (size_t i = 0; i < layout->props.size(); ++i) renamed.column(i) = a.rawColumn(i);
      *out = std::move(renamed);
      return TCL_OK;
    }
    case kRange: {
      long first, last, step = 1;
      if (RowNumber(interp, args[0], a.rows(), &first) != TCL_OK) return TCL_ERROR;
      if (RowNumber(interp, args[1], a.rows(), &last) != TCL_OK) return TCL_ERROR;
      if (n == 3 && Tcl_GetLongFromObj(interp, args[2], &step) != TCL_OK) return TCL_ERROR;
      if (step == 0) return Fail(interp, "increment has to be nonzero");
      // Inclusive at both ends, within the view.
      long top = static_cast<long>(a.rows()) - 1;
      // first is held to 0..top and last to -1..top. With 10 rows, "range 2 end 3" gives 2, 5 and
      // 8, and "range end 0 -2" on 5 rows gives 4, 2 and 0. On an empty view the loop is skipped.
      first = std::max(0L, std::min(first, top));
      last = std::max(-1L, std::min(last, top));
      std::vector<size_t> rows;
      if (a.rows() > 0) {
        for (long r = first; step > 0 ? r <= last : r >= last;) {
          // A descending range may reach -1, which is no row and is skipped.
          if (r >= 0) rows.push_back(static_cast<size_t>(r));
          if (__builtin_add_overflow(r, step, &r)) break;
        }
      }
      *out = RowsOf(la, a, rows);
      return TCL_OK;
    }
    case kMap: {
      Path map;
      if (OtherView(interp, args[0], &map) != TCL_OK) return TCL_ERROR;
      const mk::View &m = *map.view;
      // The map's first property must be an int. Each value is a row number of this view and may
      // repeat; one out of range fails the whole operation.
      if (m.layout()->props.empty() || m.layout()->props[0].type != mk::Type::kInt) {
        return Fail(interp, "bad property: must be an integer");
      }
      std::vector<size_t> rows;
      for (size_t r = 0; r < m.rows(); ++r) {
        int64_t i = m.getInt(r, 0);
        if (i < 0 || static_cast<uint64_t>(i) >= a.rows()) return Fail(interp, "view index is out of range");
        rows.push_back(static_cast<size_t>(i));
      }
      *out = RowsOf(la, a, rows);
      return TCL_OK;
    }
    // Selects rows as select does, but keeps this view's layout and rows instead of an index view.
    case kRestrict: {
      if (n % 2) return Fail(interp, "bad args: must be prop value pairs");
      std::vector<Tcl_Obj *> words(args, args + n);
      std::vector<size_t> rows;
      if (SelectRows(interp, a, n, words.data(), &rows) != TCL_OK) return TCL_ERROR;
      *out = RowsOf(la, a, rows);
      return TCL_OK;
    }
    case kBlocked: {
      // The rows of every subview of the view's one subview property.
      int col = -1;
      // Exactly one view-typed property is required; none or several fail alike. Each row's
      // subview is appended in row order under the subview's layout.
      for (size_t i = 0; i < la->props.size(); ++i) {
        if (la->props[i].type != mk::Type::kView) continue;
        if (col >= 0) return BadView(interp);
        col = static_cast<int>(i);
      }
      if (col < 0) return BadView(interp);
      mk::LayoutPtr sub = la->subLayout(static_cast<size_t>(col), la);
      *out = mk::View(sub);
      for (size_t r = 0; r < a.rows(); ++r) {
        const mk::View &block = a.subview(r, static_cast<size_t>(col));
        if (block.rows() > kMaxRows - out->rows()) return Fail(interp, "view index is too large");
        AppendRows(*out, block, AllRows(block));
      }
      return TCL_OK;
    }
    // Each row of each row's subview becomes one output row carrying that row's other properties.
    // A row with an empty subview adds nothing, and the subview property itself is left out.
    case kFlatten: {
      int col = a.find(Tcl_GetString(args[0]));
      if (col < 0 || la->props[static_cast<size_t>(col)].type != mk::Type::kView) return BadView(interp);
      size_t c = static_cast<size_t>(col);
      mk::LayoutPtr sub = la->subLayout(c, la);
      mk::Layout self;
      self.props.push_back(la->props[c]);
      *out = mk::View(Combined(*la, *sub, &self));
      for (size_t r = 0; r < a.rows(); ++r) {
        const mk::View &s = a.subview(r, c);
        if (s.rows() > kMaxRows - out->rows()) return Fail(interp, "view index is too large");
        size_t at = out->rows();
        out->insertRows(at, s.rows());
        for (size_t k = 0; k < s.rows(); ++k) {
          CopyMatching(*out, at + k, s, k);
          // a's row is copied after the subview's, so on a shared name a's value stays.
          CopyMatching(*out, at + k, a, r);
        }
      }
      return TCL_OK;
    }
    case kGroupby: {
      // One row per distinct key, in key order, with a subview of the other
      // properties of the rows that have it.
      mk::LayoutPtr keys;
      // args[0] names the new subview property and the remaining words are keys. The subview holds
      // every property of a that is not a key, and a name equal to a key fails.
      if (!NamedLayout(interp, a, n - 1, args + 1, &keys)) return TCL_ERROR;
      PropDecl name;
      if (!ParsePropDecl(interp, Tcl_GetString(args[0]), &name)) return TCL_ERROR;
      auto rest = std::make_shared<mk::Layout>();
      for (const mk::Property &p : la->props) {
        if (keys->find(p.name) < 0) rest->props.push_back(p);
      }
      auto layout = std::make_shared<mk::Layout>(*keys);
      if (layout->find(name.name) >= 0) return Fail(interp, "bad property: already defined");
      mk::Property group;
      group.name = name.name;
      group.type = mk::Type::kView;
      group.sub = rest;
      layout->props.push_back(group);
      size_t gcol = layout->props.size() - 1;
      Keyed k = KeyedOn(a, *keys);
      std::vector<size_t> sorted = SortedRows(*keys, k);
      *out = mk::View(layout);
      // A new output row starts wherever the key changes in sorted order, and each row joins the
      // newest group's subview. Keys A, B, A on rows 0, 1, 2 give A with rows 0 and 2, then B with
      // row 1.
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || CompareKeyed(*keys, k, sorted[i - 1], k, sorted[i]) != 0) {
          out->insertRows(out->rows(), 1);
          CopyMatching(*out, out->rows() - 1, a, sorted[i]);
        }
        mk::View &g = out->subview(out->rows() - 1, gcol);
        g.insertRows(g.rows(), 1);
        CopyMatching(g, g.rows() - 1, a, sorted[i]);
      }
      return TCL_OK;
    }
    case kJoin: {
      Path other;
      if (OtherView(interp, args[0], &other) != TCL_OK) return TCL_ERROR;
      mk::View b = *other.view;
      // -outer counts only as the last word. The words between the view and it are keys, and at
      // least one is needed, so "view join v -outer" fails with the usage.
      bool outer = std::string_view(Tcl_GetString(args[n - 1])) == "-outer";
      int nk = n - 1 - (outer ? 1 : 0);
      if (nk < 1) return WrongObjArgs(interp, std::string("view ") + kOpWords[kJoin].usage);
      mk::LayoutPtr keys;
      if (!NamedLayout(interp, a, nk, args + 1, &keys)) return TCL_ERROR;
      Keyed ka = KeyedOn(a, *keys), kb = KeyedOn(b, *keys);
      std::vector<size_t> sorted = SortedRows(*keys, kb);
      *out = mk::View(Combined(*la, *b.layout()));
      for (size_t r = 0; r < a.rows(); ++r) {
        // Each row of a gets one output row per matching row of b, in b's row order. With -outer,
        // an unmatched row still gets one row, whose b properties keep their defaults.
        auto range = EqualRange(*keys, ka, r, kb, sorted);
        size_t count = range.second - range.first;
        if (count == 0 && !outer) continue;
        size_t add = count ? count : 1;
        if (add > kMaxRows - out->rows()) return Fail(interp, "view index is too large");
        size_t at = out->rows();
        out->insertRows(at, add);
        for (size_t k = 0; k < add; ++k) {
          if (count) CopyMatching(*out, at + k, b, sorted[range.first + k]);
          CopyMatching(*out, at + k, a, r);
        }
      }
      return TCL_OK;
    }
  }
  return TCL_OK;
}

}  // namespace

// The source is reached now, and every result becomes a new snapshot object unlinked from it. The
// snapshot is read-only unless Derive marked it writable.
int ViewOps(Tcl_Interp *interp, ViewObject *o, int objc, Tcl_Obj *const objv[]) {
  int op;
  if (Tcl_GetIndexFromObj(interp, objv[2], kOpNames, "option", 0, &op) != TCL_OK) return TCL_ERROR;
  const OpWords &w = kOpWords[op];
  int n = objc - 3;
  if (n < w.min || (w.max >= 0 && n > w.max)) return WrongObjArgs(interp, std::string("view ") + w.usage);
  Path p;
  if (Reach(interp, o, &p) != TCL_OK) return TCL_ERROR;
  mk::View result;
  bool writable;
  if (Derive(interp, op, *p.view, n, objv + 3, &result, &writable) != TCL_OK) return TCL_ERROR;
  auto ws = o->ws.lock();
  return MakeSnapshot(interp, ws ? *ws : nullptr, std::move(result), !writable);
}

}  // namespace mk4tcl
