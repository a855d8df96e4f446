/*
 * Converts between Tcl values and the typed cells of mk::View columns, parses "name:T" property
 * declarations, and reports value sizes. It also orders values for sorting and searching. Strings
 * compare case-insensitively on ASCII letters, bytes by memcmp and then length, and NaN sorts
 * before every number. Subviews compare row by row, with columns matched by name. A property
 * missing on one side compares as its type's zero or empty value.
 */
#include "values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "spelling.h"

namespace mk4tcl {

namespace {

// Uses only operator<, giving -1, 0 or 1.
template <typename T>
int Cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Compares the common prefix first, then puts the shorter one first: "ab" against "abc" gives -1.
// memcmp is skipped on an empty prefix.
int CompareBytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r) return r < 0 ? -1 : 1;
  return Cmp(a.size(), b.size());
}

}  // namespace

// The text before the first ':' is the name. A name without a suffix is a plain string property,
// and memo and letter are set only when a suffix is given.
bool ParsePropDecl(Tcl_Interp *interp, std::string_view word, PropDecl *out) {
  size_t colon = word.find(':');
  std::string_view name = word.substr(0, colon);
  out->typed = colon != std::string_view::npos;
  out->type = mk::Type::kString;
  if (out->typed) {
    std::string_view t = word.substr(colon + 1);
    // The type letter is case-folded, so "x:i" reads as I. An empty suffix such as "name:" becomes
    // '?', which the default case rejects.
    char c = t.empty() ? '?' : t[0];
    if (c >= 'a' && c <= 'z') c -= 32;
    out->memo = false;
    out->letter = 0;
    switch (c) {
      case 'S': case 'I': case 'L': case 'F': case 'D': case 'B': case 'V':
        // The type enumerators carry their letters as values, which PropertyLabel casts back to a
        // char.
        out->type = static_cast<mk::Type>(c);
        break;
      case 'M':
        out->type = mk::Type::kBytes;
        out->memo = true;
        break;
      default:
        // Any other letter is a column of 32-bit integers that keeps its
        // letter in the layout, as Metakit datafiles store it.
        if (c < 'A' || c > 'Z') {
          if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj("unsupported property type", -1));
          return false;
        }
        // For example, "n:X" becomes a 32-bit integer column with letter 'X'.
        out->type = mk::Type::kInt;
        out->letter = c;
        break;
    }
  }
  // The stored structure string cannot hold these; a name with them would
  // make the datafile unreadable after a commit.
  if (name.empty() || name.find_first_of(",[]^") != std::string_view::npos) {
    std::string msg = "bad property name \"" + std::string(name) + "\"";
    if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj(msg.c_str(), -1));
    return false;
  }
  out->name.assign(name);
  return true;
}

// Writes "name:T" for every type except plain strings, which get ":S" only with showString.
std::string PropertyLabel(const mk::Property &p, bool showString) {
  std::string s = p.name;
  if (p.type != mk::Type::kString || showString) {
    s += ':';
    s += static_cast<char>(p.type);
  }
  return s;
}

// Uses the process-wide spelling. The label comes from the type alone, so a lettered integer
// column lists as ":I".
std::string ListedLabel(const mk::Property &p) {
  mk::Property q;
  q.name = Spelling(p.name);
  q.type = p.type;
  return PropertyLabel(q, false);
}

bool ToCell(Tcl_Interp *interp, mk::Type t, Tcl_Obj *obj, Cell *out) {
  out->type = t;
  switch (t) {
    case mk::Type::kString: {
      int len;
      const char *p = Tcl_GetStringFromObj(obj, &len);
      out->s.assign(p, len);
      return true;
    }
    case mk::Type::kBytes: {
      int len;
      const unsigned char *p = Tcl_GetByteArrayFromObj(obj, &len);
      out->s.assign(reinterpret_cast<const char *>(p), len);
      return true;
    }
    case mk::Type::kInt: {
      long v;
      if (Tcl_GetLongFromObj(interp, obj, &v) != TCL_OK) return false;
      // Keeps the low 32 bits: 4294967295 stores -1 and 2147483648 stores -2147483648.
      out->i = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
      return true;
    }
    case mk::Type::kLong: {
      Tcl_WideInt v;
      if (Tcl_GetWideIntFromObj(interp, obj, &v) != TCL_OK) return false;
      out->i = v;
      return true;
    }
    case mk::Type::kFloat:
    case mk::Type::kDouble: {
      double v;
      if (Tcl_GetDoubleFromObj(interp, obj, &v) != TCL_OK) return false;
      // A float is rounded to float precision but kept as a double, so later reads and comparisons
      // see the rounded value.
      out->d = t == mk::Type::kFloat ? static_cast<double>(static_cast<float>(v)) : v;
      return true;
    }
    // A subview column cannot take a value, so it falls through to the error.
    case mk::Type::kView:
      break;
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj("unsupported property type", -1));
  return false;
}

void StoreCell(mk::View &v, size_t row, size_t col, Cell &&c) {
  switch (c.type) {
    case mk::Type::kString:
    case mk::Type::kBytes:
      v.setBytes(row, col, std::move(c.s));
      break;
    case mk::Type::kInt:
    case mk::Type::kLong:
      v.setInt(row, col, c.i);
      break;
    case mk::Type::kFloat:
    case mk::Type::kDouble:
      v.setReal(row, col, c.d);
      break;
    case mk::Type::kView:
      break;
  }
}

int SetValue(Tcl_Interp *interp, mk::View &v, size_t row, size_t col, Tcl_Obj *obj) {
  Cell c;
  // The conversion follows the column's declared type. If it fails, the row is left untouched.
  if (!ToCell(interp, v.layout()->props[col].type, obj, &c)) return TCL_ERROR;
  StoreCell(v, row, col, std::move(c));
  return TCL_OK;
}

Tcl_Obj *GetValue(const mk::View &v, size_t row, size_t col) {
  switch (v.layout()->props[col].type) {
    case mk::Type::kString: {
      std::string_view s = v.getBytes(row, col);
      return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
    }
    case mk::Type::kBytes: {
      std::string_view s = v.getBytes(row, col);
      return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(s.data()),
                                 static_cast<int>(s.size()));
    }
    case mk::Type::kInt:
    case mk::Type::kLong:
      // Both integer widths come back as wide integers.
      return Tcl_NewWideIntObj(v.getInt(row, col));
    case mk::Type::kFloat:
    case mk::Type::kDouble:
      return Tcl_NewDoubleObj(v.getReal(row, col));
    case mk::Type::kView:
      // A subview cell reads as its row count.
      return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v.subview(row, col).rows()));
  }
  return Tcl_NewObj();
}

Tcl_Obj *DefaultValue(mk::Type t) {
  switch (t) {
    case mk::Type::kInt:
    case mk::Type::kLong:
    case mk::Type::kView:
      // A subview's default is 0, matching GetValue's row count for an empty subview.
      return Tcl_NewIntObj(0);
    case mk::Type::kFloat:
    case mk::Type::kDouble:
      return Tcl_NewDoubleObj(0.0);
    case mk::Type::kBytes:
      return Tcl_NewByteArrayObj(nullptr, 0);
    default:
      return Tcl_NewObj();
  }
}

Tcl_Obj *GetSize(const mk::View &v, size_t row, size_t col) {
  long n = 0;
  switch (v.layout()->props[col].type) {
    case mk::Type::kString:
    case mk::Type::kBytes:
      n = static_cast<long>(v.getBytes(row, col).size());
      break;
    case mk::Type::kInt: {
      // Integer widths of 0, 1, 2 and 4 bits report as 0, -1, -2 and -4. Wider ones report bytes,
      // so 16 bits gives 2.
      int bits = v.intBits(col);
      switch (bits) {
        case 0: n = 0; break;
        case 1: n = -1; break;
        case 2: n = -2; break;
        case 4: n = -4; break;
        default: n = bits / 8; break;
      }
      break;
    }
    case mk::Type::kLong:
    case mk::Type::kDouble:
      n = 8;
      break;
    case mk::Type::kFloat:
      // A float column takes no room until it holds a value other than +0.0.
      n = v.intBits(col) ? 4 : 0;
      break;
    case mk::Type::kView:
      n = static_cast<long>(v.subview(row, col).rows());
      break;
  }
  return Tcl_NewLongObj(n);
}

// Each byte goes through mk::lowerAscii and is compared unsigned, so "ABC" equals "abc". A shorter
// common prefix comes first.
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(mk::lowerAscii(a[i]));
    unsigned char y = static_cast<unsigned char>(mk::lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return Cmp(a.size(), b.size());
}

int CompareReal(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  // NaN equals NaN and sorts before every number. Other values, including -0.0 against 0.0, go
  // through Cmp.
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  return Cmp(a, b);
}

int CompareTyped(mk::Type t, const mk::View *x, size_t rx, int cx, const mk::View *y, size_t ry, int cy) {
  // A side without a view or column (index -1) compares as the type's zero, so a view that lacks a
  // property sorts as if it held the default.
  bool a = x && cx >= 0, b = y && cy >= 0;
  size_t ca = a ? static_cast<size_t>(cx) : 0, cb = b ? static_cast<size_t>(cy) : 0;
  switch (t) {
    case mk::Type::kString:
      return CompareNoCase(a ? x->getBytes(rx, ca) : std::string_view(), b ? y->getBytes(ry, cb) : std::string_view());
    case mk::Type::kBytes:
      return CompareBytes(a ? x->getBytes(rx, ca) : std::string_view(), b ? y->getBytes(ry, cb) : std::string_view());
    case mk::Type::kInt:
    case mk::Type::kLong:
      return Cmp(a ? x->getInt(rx, ca) : 0, b ? y->getInt(ry, cb) : 0);
    case mk::Type::kFloat:
    case mk::Type::kDouble:
      return CompareReal(a ? x->getReal(rx, ca) : 0.0, b ? y->getReal(ry, cb) : 0.0);
    case mk::Type::kView: {
      // A missing subview compares as an empty view, which sorts before any non-empty one.
      static const mk::View empty;
      return CompareViews(a ? x->subview(rx, ca) : empty, b ? y->subview(ry, cb) : empty);
    }
  }
  return 0;
}

int CompareViews(const mk::View &a, const mk::View &b) {
  if (&a == &b) return 0;
  const mk::Layout &la = *a.layout(), &lb = *b.layout();
  std::vector<int> match(la.props.size());
  for (size_t i = 0; i < la.props.size(); ++i) {
    // Only a's properties are compared; a property found only in b is ignored. A same-named
    // property of another type counts as missing.
    int j = a.layout() == b.layout() ? static_cast<int>(i) : lb.find(la.props[i].name);
    match[i] = j >= 0 && lb.props[static_cast<size_t>(j)].type == la.props[i].type ? j : -1;
  }
  size_t n = std::min(a.rows(), b.rows());
  for (size_t r = 0; r < n; ++r) {
    for (size_t i = 0; i < la.props.size(); ++i) {
      int c = CompareTyped(la.props[i].type, &a, r, static_cast<int>(i), &b, r, match[i]);
      if (c) return c;
    }
  }
  // Rows are compared in order up to the shorter count, and the first difference decides.
  // Otherwise the view with fewer rows comes first: with 2 equal rows against 3, the result is -1.
  return Cmp(a.rows(), b.rows());
}

int CompareCell(const mk::View &v, size_t row, size_t col, const Cell &c) {
  switch (v.layout()->props[col].type) {
    case mk::Type::kString:
      return CompareNoCase(v.getBytes(row, col), c.s);
    case mk::Type::kBytes:
      return CompareBytes(v.getBytes(row, col), c.s);
    case mk::Type::kInt:
    case mk::Type::kLong:
      return Cmp(v.getInt(row, col), c.i);
    case mk::Type::kFloat:
    case mk::Type::kDouble:
      return CompareReal(v.getReal(row, col), c.d);
    case mk::Type::kView:
      // A subview cell compares its row count against c.i.
      return Cmp(static_cast<int64_t>(v.subview(row, col).rows()), c.i);
  }
  return 0;
}

// Compares two rows of one column by the same rules as CompareTyped, with no missing side.
int CompareRows(const mk::View &v, size_t a, size_t b, size_t col) {
  switch (v.layout()->props[col].type) {
    case mk::Type::kString:
      return CompareNoCase(v.getBytes(a, col), v.getBytes(b, col));
    case mk::Type::kBytes:
      return CompareBytes(v.getBytes(a, col), v.getBytes(b, col));
    case mk::Type::kInt:
    case mk::Type::kLong:
      return Cmp(v.getInt(a, col), v.getInt(b, col));
    case mk::Type::kFloat:
    case mk::Type::kDouble:
      return CompareReal(v.getReal(a, col), v.getReal(b, col));
    case mk::Type::kView:
      return CompareViews(v.subview(a, col), v.subview(b, col));
  }
  return 0;
}

}  // namespace mk4tcl
