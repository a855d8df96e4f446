// mk::view: layouts, sizes, properties and keyed lookup.
#include <vector>

#include "commands.h"
#include "layoutlist.h"
#include "path.h"
#include "rows.h"
#include "spelling.h"
#include "values.h"
#include "viewobj.h"
#include "workspace.h"

namespace mk4tcl {

namespace {

const char kUsage[] = "mk::view option view ?arg?";

bool HasDeclared(const mk::Layout &l) {
  for (const mk::Property &p : l.props) {
    if (!p.transient) return true;
  }
  return false;
}

// Appends a name (or "name:T") as a list element, quoted only where Tcl
// needs it, so that names holding braces, spaces or backslashes list
// exactly and the result is always a valid list. An empty name adds
// nothing: it cannot be declared again anyway, and scripts written for
// Mk4tcl see it listed so.
void AppendWord(std::string *out, const std::string &word) {
  if (word.empty()) return;
  int flags = 0;
  int n = static_cast<int>(word.size());
  int len = Tcl_ScanCountedElement(word.data(), n, &flags);
  std::string buf(static_cast<size_t>(len) + 1, '\0');
  len = Tcl_ConvertCountedElement(word.data(), n, &buf[0], flags);
  out->append(buf.data(), static_cast<size_t>(len));
}

// A subview as "{name {structure}}": the structure is always braced
// ("{one {x}}"), so that scripts that compare layouts as text see one form.
void AppendSubview(std::string *out, const std::string &name, const std::string &structure) {
  *out += '{';
  AppendWord(out, name);
  *out += " {" + structure + "}}";
}

// A layout as the structure list scripts give and get back. Types show with
// the letter they were declared with.
std::string LayoutString(const mk::Layout &l) {
  std::string out;
  bool first = true;
  for (const mk::Property &p : l.props) {
    if (p.transient) continue;
    if (!first) out += ' ';
    first = false;
    if (p.type == mk::Type::kView && (p.recursive || HasDeclared(*p.sub))) {
      AppendSubview(&out, p.name, p.recursive ? std::string("^") : LayoutString(*p.sub));
    } else if (p.type == mk::Type::kView) {
      // "{name {}}" would declare a plain property: this one reads back as
      // the same empty subview.
      AppendWord(&out, p.name + ":V");
    } else {
      std::string label = p.name;
      if (p.type != mk::Type::kString) {
        label += ':';
        label += p.letter ? p.letter : static_cast<char>(p.type);
      }
      AppendWord(&out, label);
    }
  }
  return out;
}


// Whether two layouts declare the same properties, names and types.
bool SameLayout(const mk::Layout &a, const mk::Layout &b) {
  if (a.props.size() != b.props.size()) return false;
  for (size_t i = 0; i < a.props.size(); ++i) {
    const mk::Property &p = a.props[i], &q = b.props[i];
    if (p.name != q.name || p.type != q.type || p.recursive != q.recursive || p.transient != q.transient) {
      return false;
    }
    if (p.type == mk::Type::kView && !p.recursive && !SameLayout(*p.sub, *q.sub)) return false;
  }
  return true;
}

// A copy of `l` in which properties that `old` already has keep their old
// spelling: names are kept as first defined.
mk::LayoutPtr AdoptNames(const mk::LayoutPtr &l, const mk::Layout &old) {
  auto out = std::make_shared<mk::Layout>(*l);
  for (mk::Property &p : out->props) {
    int i = old.find(p.name);
    if (i < 0) continue;
    const mk::Property &o = old.props[static_cast<size_t>(i)];
    p.name = o.name;
    if (p.type == mk::Type::kView && o.type == mk::Type::kView && p.sub && o.sub) p.sub = AdoptNames(p.sub, *o.sub);
  }
  return out;
}

// Whether the path's top-level view was deleted (it goes at the next commit).
bool Deleted(const Path &p) {
  return p.entry && !p.steps.empty() && p.entry->storage.root.layout()->props[p.steps[0].first].transient;
}

// A view declared for the first time (it was only looked up so far), or
// again after a delete, takes its place after the views declared before it,
// as in the structure that is stored.
void Declare(Path *p) {
  mk::View &root = p->entry->storage.root;
  const mk::Layout &rl = *root.layout();
  size_t c = p->steps[0].first;
  if (!rl.props[c].transient && HasDeclared(*p->view->layout())) return;
  auto layout = std::make_shared<mk::Layout>();
  for (size_t i = 0; i < rl.props.size(); ++i) {
    if (i != c) layout->props.push_back(rl.props[i]);
  }
  layout->props.push_back(rl.props[c]);
  layout->props.back().transient = false;
  root.restructure(layout);
  p->steps[0].first = layout->props.size() - 1;
  Rewalk(p);
}

int Layout(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  if (!p.entry) {
    if (!ws->Find(LeadingName(p.text))) return Fail(interp, "no storage with this name");
  }
  if (objc == 3) {
    if (p.entry && p.steps.empty()) {
      std::string out;
      for (const mk::Property &v : p.view->layout()->props) {
        if (v.type != mk::Type::kView || v.transient || !HasDeclared(*v.sub)) continue;
        if (!out.empty()) out += ' ';
        AppendSubview(&out, v.name, LayoutString(*v.sub));
      }
      Tcl_SetObjResult(interp, Tcl_NewStringObj(out.c_str(), -1));
      return TCL_OK;
    }
    if (!HasDeclared(*p.view->layout()) || Deleted(p)) return Fail(interp, "no view with this name");
    Tcl_SetObjResult(interp, Tcl_NewStringObj(LayoutString(*p.view->layout()).c_str(), -1));
    return TCL_OK;
  }
  if (!p.topLevelOnly || !p.entry) return Fail(interp, "unrecognized view name");
  mk::LayoutPtr layout;
  if (!ParseLayoutList(interp, objv[3], &layout)) return TCL_ERROR;
  if (Deleted(p) || !HasDeclared(*p.view->layout())) {
    Declare(&p);
    p.Touch();
  }
  layout = AdoptNames(layout, *p.view->layout());
  if (!layout->props.empty()) {
    // Properties left out stay reachable as run-time ones until the next
    // commit, which writes the new layout.
    auto keep = std::make_shared<mk::Layout>(*layout);
    for (const mk::Property &old : p.view->layout()->props) {
      if (keep->find(old.name) >= 0) continue;
      keep->props.push_back(old);
      keep->props.back().transient = true;
    }
    layout = keep;
  }
  if (!SameLayout(*layout, *p.view->layout())) {
    ChangeLayout(&p, layout);
    if (layout->props.empty()) p.view->removeRows(0, p.view->rows());
    p.Touch();
  }
  Tcl_SetObjResult(interp, objv[2]);
  return TCL_OK;
}

int Delete(Workspace *ws, Tcl_Interp *interp, Tcl_Obj *path) {
  Path p;
  Resolve(ws, path, &p);
  if (!p.entry) {
    if (!ws->Find(LeadingName(p.text))) return Fail(interp, "no storage with this name");
    return Fail(interp, "unrecognized view name");
  }
  if (!p.topLevelOnly) return Fail(interp, "unrecognized view name");
  if (Deleted(p) || (p.view->layout()->props.empty() && p.view->rows() == 0)) {
    return Fail(interp, "no view with this name");
  }
  // The view goes at the next commit, with its data. Until then its rows
  // stay reachable, and declaring it again keeps them.
  mk::View &root = p.entry->storage.root;
  auto layout = std::make_shared<mk::Layout>(*root.layout());
  layout->props[p.steps[0].first].transient = true;
  root.restructure(layout);
  p.Touch();
  Tcl_SetObjResult(interp, path);
  return TCL_OK;
}

}  // namespace

int Resize(Tcl_Interp *interp, Path *p, Tcl_Obj *word) {
  long n;
  if (Tcl_GetLongFromObj(interp, word, &n) != TCL_OK) return TCL_ERROR;
  if (n < 0) return Fail(interp, "view index is negative");
  if (static_cast<unsigned long>(n) > kMaxRows) return Fail(interp, "view index is too large");
  // The root view always has its one row.
  if (p->entry && p->steps.empty()) return TCL_OK;
  size_t rows = p->view->rows(), want = static_cast<size_t>(n);
  if (want > rows) p->view->insertRows(rows, want - rows);
  if (want < rows) p->view->removeRows(want, rows - want);
  if (want != rows) p->Touch();
  return TCL_OK;
}

namespace {

int Size(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  if (objc > 3 && Resize(interp, &p, objv[3]) != TCL_OK) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(p.view->rows())));
  return TCL_OK;
}

int Info(Workspace *ws, Tcl_Interp *interp, Tcl_Obj *path) {
  Path p;
  Resolve(ws, path, &p);
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  for (const mk::Property &prop : p.view->layout()->props) {
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(ListedLabel(prop).c_str(), -1));
  }
  Tcl_SetObjResult(interp, list);
  return TCL_OK;
}

int Locate(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  int i = 3;
  bool force = false;
  if (i < objc && std::string_view(Tcl_GetString(objv[i])) == "-force") {
    force = true;
    ++i;
  }
  if (i >= objc) return Fail(interp, "no key specified");
  const mk::Layout &l = *p.view->layout();
  std::vector<Cell> keys;
  for (; i < objc && keys.size() < l.props.size(); ++i) {
    Cell c;
    if (!ToCell(interp, l.props[keys.size()].type, objv[i], &c)) return TCL_ERROR;
    keys.push_back(std::move(c));
  }
  auto compare = [&](size_t row) {
    for (size_t k = 0; k < keys.size(); ++k) {
      int c = CompareCell(*p.view, row, k, keys[k]);
      if (c) return c;
    }
    return 0;
  };
  size_t lo = 0, hi = p.view->rows();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (compare(mid) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= p.view->rows() || compare(lo) != 0) {
    if (!force) return Fail(interp, "key not found");
    p.view->insertRows(lo, 1);
    for (size_t k = 0; k < keys.size(); ++k) StoreCell(*p.view, lo, k, std::move(keys[k]));
    p.Touch();
  }
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(lo)));
  return TCL_OK;
}

}  // namespace

int ViewCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 2) return WrongArgs(interp, kUsage);
  static const char *const options[] = {"layout", "delete", "size", "properties", "locate",
                                        "restrict", "open", "new", "info", nullptr};
  enum { kLayout, kDelete, kSize, kProperties, kLocate, kRestrict, kOpen, kNew, kInfo };
  int idx;
  if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
  switch (idx) {
    case kRestrict:
      if (objc < 6) return Fail(interp, "too few args");
      return Fail(interp, "mk::view restrict: hash-mapped views are not supported");
    case kOpen:
      if (objc > 4) return Fail(interp, "wrong number of args");
      if (objc < 3) return WrongArgs(interp, kUsage);
      return ViewOpen(ws, interp, objc, objv);
    case kNew:
      return ViewNew(ws, interp, objc, objv);
    default:
      break;
  }
  if (objc < 3) return WrongArgs(interp, kUsage);
  switch (idx) {
    case kLayout:
      return Layout(ws, interp, objc, objv);
    case kDelete:
      return Delete(ws, interp, objv[2]);
    case kSize:
      return Size(ws, interp, objc, objv);
    case kLocate:
      if (objc < 4) return WrongArgs(interp, kUsage);
      return Locate(ws, interp, objc, objv);
    default:
      return Info(ws, interp, objv[2]);
  }
}

}  // namespace mk4tcl
