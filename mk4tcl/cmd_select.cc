// mk::select: row numbers of the rows that meet every criterion, optionally
// sorted.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "path.h"
#include "values.h"
#include "workspace.h"

namespace mk4tcl {

namespace {

enum Kind { kEqual, kMin, kMax, kExact, kGlob, kRegexp, kKeyword, kGlobNc };

struct DecrRef {
  void operator()(Tcl_Obj *o) const { Tcl_DecrRefCount(o); }
};

struct Criterion {
  Kind kind;
  std::vector<int> cols;  // -1: a property the view lacks (an empty string)
  Cell key;               // typed criteria
  bool constant = false;  // typed criterion on a missing property: always this
  std::string text;       // pattern or word
  // The compiled regexp lives in the internal form of `pattern`, a private
  // copy of the argument: a later argument naming the same value as a number
  // or a list would otherwise free it while it is still in use.
  std::unique_ptr<Tcl_Obj, DecrRef> pattern;
  Tcl_RegExp re = nullptr;
};

inline bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// WORD at the start of s or of any word in it, ignoring ASCII case.
bool KeywordMatch(std::string_view s, std::string_view word) {
  if (word.empty()) return true;
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (i > 0 && IsAlnum(static_cast<unsigned char>(s[i - 1]))) continue;
    size_t k = 0;
    while (k < word.size() && mk::lowerAscii(s[i + k]) == mk::lowerAscii(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

class Selector {
 public:
  Selector(Tcl_Interp *interp, const mk::View &v) : interp_(interp), v_(v) {}

  bool Matches(const Criterion &c, size_t row) {
    switch (c.kind) {
      case kEqual:
      case kMin:
      case kMax: {
        if (c.cols[0] < 0) return c.constant;
        size_t col = static_cast<size_t>(c.cols[0]);
        if (c.kind == kEqual && c.key.type == mk::Type::kString) {
          std::string_view s = v_.getBytes(row, col);
          return s.size() == c.key.s.size() && CompareNoCase(s, c.key.s) == 0;
        }
        int r = CompareCell(v_, row, col, c.key);
        return c.kind == kEqual ? r == 0 : c.kind == kMin ? r >= 0 : r <= 0;
      }
      default:
        for (int col : c.cols) {
          if (MatchText(c, StringForm(row, col))) return true;
        }
        return false;
    }
  }

 private:
  // The string form of a cell: stored bytes for S, Tcl's form otherwise.
  const char *StringForm(size_t row, int col) {
    if (col < 0) return "";
    if (v_.layout()->props[col].type == mk::Type::kString) {
      tmp_.assign(v_.getBytes(row, col));
      return tmp_.c_str();
    }
    Tcl_Obj *o = GetValue(v_, row, static_cast<size_t>(col));
    Tcl_IncrRefCount(o);
    tmp_ = Tcl_GetString(o);
    Tcl_DecrRefCount(o);
    return tmp_.c_str();
  }

  bool MatchText(const Criterion &c, const char *s) {
    switch (c.kind) {
      case kExact:
        return c.text == s;
      case kGlob:
        return Tcl_StringCaseMatch(s, c.text.c_str(), 0);
      case kGlobNc:
        return Tcl_StringCaseMatch(s, c.text.c_str(), 1);
      case kKeyword:
        return KeywordMatch(s, c.text);
      case kRegexp:
        return Tcl_RegExpExec(interp_, c.re, s, s) == 1;
      default:
        return false;
    }
  }

  Tcl_Interp *interp_;
  const mk::View &v_;
  std::string tmp_;
};

int ColumnOf(const mk::View &v, Tcl_Obj *name) {
  std::string_view w = Tcl_GetString(name);
  return v.find(w.substr(0, w.find(':')));
}

}  // namespace

int SelectRows(Tcl_Interp *interp, const mk::View &v, int objc, Tcl_Obj *const objv[], std::vector<size_t> *out) {

  static const char *const options[] = {"-min",   "-max",   "-exact", "-glob",  "-regexp", "-keyword",
                                        "-first", "-count", "-sort",  "-rsort", "-globnc", nullptr};
  enum { oMin, oMax, oExact, oGlob, oRegexp, oKeyword, oFirst, oCount, oSort, oRsort, oGlobNc };
  std::vector<Criterion> crits;
  std::vector<std::pair<int, bool>> sortKeys;  // column, descending
  std::vector<int> descending;                 // columns named by -rsort
  bool sorting = false;
  long first = 0, count = -1;

  int i = 0;
  while (objc - i >= 2) {
    Kind kind = kEqual;
    Tcl_Obj *props, *value;
    const char *word = Tcl_GetString(objv[i]);
    if (word[0] == '-') {
      int idx;
      if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
      if (idx == oFirst || idx == oCount) {
        if (Tcl_GetLongFromObj(interp, objv[i + 1], idx == oFirst ? &first : &count) != TCL_OK) return TCL_ERROR;
        i += 2;
        continue;
      }
      if (idx == oSort || idx == oRsort) {
        int n;
        Tcl_Obj **names;
        if (Tcl_ListObjGetElements(interp, objv[i + 1], &n, &names) != TCL_OK) return TCL_ERROR;
        // An empty list keeps the original order.
        sorting |= n > 0;
        for (int k = 0; k < n; ++k) {
          int col = ColumnOf(v, names[k]);
          if (col < 0) continue;
          sortKeys.emplace_back(col, false);
          if (idx == oRsort) descending.push_back(col);
        }
        i += 2;
        continue;
      }
      if (objc - i < 3) return Fail(interp, "not enough arguments");
      static const Kind kinds[] = {kMin, kMax, kExact, kGlob, kRegexp, kKeyword};
      kind = idx == oGlobNc ? kGlobNc : kinds[idx];
      props = objv[i + 1];
      value = objv[i + 2];
      i += 3;
    } else {
      props = objv[i];
      value = objv[i + 1];
      i += 2;
    }
    int n;
    Tcl_Obj **names;
    if (Tcl_ListObjGetElements(interp, props, &n, &names) != TCL_OK) return TCL_ERROR;
    if (n == 0) continue;
    Criterion c;
    c.kind = kind;
    if (kind == kEqual || kind == kMin || kind == kMax) {
      // Only the last property of a list counts here; scripts rely on it.
      int col = ColumnOf(v, names[n - 1]);
      c.cols.push_back(col);
      if (col < 0) {
        // A missing property reads as an empty string.
        int r = CompareNoCase("", Tcl_GetString(value));
        c.constant = kind == kEqual ? r == 0 : kind == kMin ? r >= 0 : r <= 0;
      } else if (!ToCell(interp, v.layout()->props[col].type, value, &c.key)) {
        return TCL_ERROR;
      }
    } else {
      for (int k = 0; k < n; ++k) {
        int col = ColumnOf(v, names[k]);
        c.cols.push_back(col);
        // -exact compares string forms, but a value that cannot be a number
        // can never equal a number's: that is an error, as for PROP VALUE.
        mk::Type t = col < 0 ? mk::Type::kString : v.layout()->props[static_cast<size_t>(col)].type;
        bool numeric = t == mk::Type::kInt || t == mk::Type::kLong || t == mk::Type::kFloat || t == mk::Type::kDouble;
        Cell probe;
        if (kind == kExact && numeric && !ToCell(interp, t, value, &probe)) return TCL_ERROR;
      }
      int len;
      const char *s = Tcl_GetStringFromObj(value, &len);
      c.text.assign(s, len);
      if (kind == kRegexp) {
        c.pattern.reset(Tcl_DuplicateObj(value));
        Tcl_IncrRefCount(c.pattern.get());
        c.re = Tcl_GetRegExpFromObj(interp, c.pattern.get(), TCL_REG_ADVANCED);
        if (!c.re) return TCL_ERROR;
      }
    }
    crits.push_back(std::move(c));
  }

  // A property named by -rsort sorts descending wherever it is listed.
  for (auto &k : sortKeys) {
    k.second = std::find(descending.begin(), descending.end(), k.first) != descending.end();
  }

  std::vector<size_t> &rows = *out;
  rows.clear();
  size_t total = v.rows();
  size_t start = first < 0 ? 0 : (static_cast<unsigned long>(first) > total ? total : static_cast<size_t>(first));
  if (count != 0) {
    Selector sel(interp, v);
    for (size_t r = start; r < total; ++r) {
      bool ok = true;
      for (const Criterion &c : crits) {
        if (!sel.Matches(c, r)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      rows.push_back(r);
      if (count > 0 && rows.size() >= static_cast<unsigned long>(count)) break;
    }
  }

  if (sorting) {
    size_t nprops = v.layout()->props.size();
    std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
      for (auto &k : sortKeys) {
        int c = CompareRows(v, a, b, static_cast<size_t>(k.first));
        if (c) return k.second ? c > 0 : c < 0;
      }
      // Ties: the remaining properties in view order, ascending.
      for (size_t col = 0; col < nprops; ++col) {
        int c = CompareRows(v, a, b, col);
        if (c) return c < 0;
      }
      return false;
    });
  }

  return TCL_OK;
}

int SelectCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 2) return WrongArgs(interp, "mk::select path ?...?");
  Path p;
  Resolve(ws, objv[1], &p);
  std::vector<size_t> rows;
  if (SelectRows(interp, *p.view, objc - 2, objv + 2, &rows) != TCL_OK) return TCL_ERROR;
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  for (size_t r : rows) Tcl_ListObjAppendElement(nullptr, list, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(r)));
  Tcl_SetObjResult(interp, list);
  return TCL_OK;
}

}  // namespace mk4tcl
