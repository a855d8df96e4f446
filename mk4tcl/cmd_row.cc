// mk::row, mk::get and mk::set: rows and their values.
#include <cstring>

#include "commands.h"
#include "path.h"
#include "rows.h"
#include "spelling.h"
#include "values.h"
#include "workspace.h"

namespace mk4tcl {

// Sets name/value pairs on one row, and a trailing name with no value is ignored. Each pair is
// applied and touched in turn, so a failing pair leaves the earlier pairs set.
int SetPairs(Tcl_Interp *interp, Path *p, size_t row, int n, Tcl_Obj *const *words) {
  for (int i = 0; i + 1 < n; i += 2) {
    PropDecl decl;
    if (!ParsePropDecl(interp, Tcl_GetString(words[i]), &decl)) return TCL_ERROR;
    // A layout may declare M (stored as B); a run-time property may not.
    if (decl.memo && p->view->find(decl.name) < 0) return Fail(interp, "unsupported property type");
    int col = FindOrAddProperty(p, decl);
    // Subview columns cannot be set from a value, whether they were found or just added.
    if (p->view->layout()->props[col].type == mk::Type::kView) return Fail(interp, "unsupported property type");
    if (SetValue(interp, *p->view, row, static_cast<size_t>(col), words[i + 1]) != TCL_OK) return TCL_ERROR;
    p->Touch();
  }
  return TCL_OK;
}

// A word may carry a type after a colon, and only the part before the colon is looked up. A
// missing property yields -1 for sizes. Otherwise it yields the default of the declared type, or a
// string default when no type is given. ParsePropDecl gets no interpreter here, so a bad
// declaration leaves no error message.
Tcl_Obj *ValueOf(const mk::View &v, size_t row, Tcl_Obj *name, bool size) {
  PropDecl decl;
  int len;
  const char *s = Tcl_GetStringFromObj(name, &len);
  std::string_view word(s, len);
  size_t colon = word.find(':');
  int col = v.find(word.substr(0, colon));
  if (col >= 0) return size ? GetSize(v, row, col) : GetValue(v, row, col);
  if (size) return Tcl_NewIntObj(-1);  // no such property
  mk::Type t = mk::Type::kString;
  if (colon != std::string_view::npos && ParsePropDecl(nullptr, word, &decl)) t = decl.type;
  return DefaultValue(t);
}

Tcl_Obj *RowValues(const mk::View &v, size_t row, bool size) {
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  const mk::Layout &l = *v.layout();
  for (size_t c = 0; c < l.props.size(); ++c) {
    // Subview columns are left out of the name/value list.
    if (l.props[c].type == mk::Type::kView) continue;
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(Spelling(l.props[c].name).c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, list, size ? GetSize(v, row, c) : GetValue(v, row, c));
  }
  return list;
}

Tcl_Obj *GetValues(const mk::View &v, size_t row, int n, Tcl_Obj *const *words, bool size) {
  // No names gives the whole row as pairs. One name gives its bare value, not a one-element list.
  if (n == 0) return RowValues(v, row, size);
  if (n == 1) return ValueOf(v, row, words[0], size);
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  for (int i = 0; i < n; ++i) Tcl_ListObjAppendElement(nullptr, list, ValueOf(v, row, words[i], size));
  return list;
}

namespace {

// Makes row `to` of the target a copy of the source row; properties of the
// source that the target lacks are added to the target first.
int CopyRows(Tcl_Interp *interp, Workspace *ws, Path *target, size_t to, size_t count, Tcl_Obj *source) {
  Path src;
  Resolve(ws, source, &src);
  if (!src.HasRow(src.row)) return Fail(interp, "view index is out of range");
  // The source row is copied out first: adding properties restructures the
  // data, and the source may be a row of the target view itself.
  mk::View row(src.view->layout());
  row.insertRows(0, 1);
  row.copyRow(0, *src.view, static_cast<size_t>(src.row));
  const mk::LayoutPtr &layout = row.layout();
  // A subview property brings its sub-layout along, so the target gets the same structure.
  for (size_t i = 0; i < layout->props.size(); ++i) {
    const mk::Property &prop = layout->props[i];
    if (target->view->find(prop.name) >= 0) continue;
    PropDecl decl;
    decl.name = prop.name;
    decl.type = prop.type;
    if (prop.type == mk::Type::kView) decl.sub = layout->subLayout(i, layout);
    FindOrAddProperty(target, decl);
  }
  // Each of the count rows starting at `to` receives the same copied values.
  for (size_t i = 0; i < count; ++i) target->view->copyRow(to + i, row, 0);
  target->Touch();
  return TCL_OK;
}

bool IsSizeOption(Tcl_Obj *word) {
  int len;
  const char *s = Tcl_GetStringFromObj(word, &len);
  // Any prefix of -size from one to five characters matches, so -s and even a lone - select sizes.
  return len > 0 && std::strncmp(s, "-size", static_cast<size_t>(len)) == 0 && len <= 5;
}

int Get(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[1], &p);
  if (!p.HasRow(p.row)) return Fail(interp, "view index is out of range");
  size_t row = static_cast<size_t>(p.row);
  int i = 2;
  bool size = false;
  if (objc > 2 && IsSizeOption(objv[2])) {
    size = true;
    i = 3;
  }
  Tcl_SetObjResult(interp, GetValues(*p.view, row, objc - i, objv + i, size));
  return TCL_OK;
}

// Rows cannot be written where a path reaches no storage: an unknown tag,
// or a subview of a row that does not exist. Writing to the empty stand-in
// view would report success for data that is gone at once.
int CheckWritable(Workspace *ws, Tcl_Interp *interp, const Path &p) {
  if (!p.detached()) return TCL_OK;
  std::string_view tag = LeadingName(p.text);
  if (!tag.empty() && !ws->Find(tag)) return Fail(interp, "no storage with this name");
  return Fail(interp, "view index is out of range");
}

int Append(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  if (CheckWritable(ws, interp, p) != TCL_OK) return TCL_ERROR;
  int n = objc - 3;
  Tcl_Obj *const *words = objv + 3;
  Tcl_Obj **elems;
  // A single word after the path is a list of name/value pairs, and several words are the pairs
  // themselves. With no words, a row is appended with nothing set.
  if (n == 1) {
    if (Tcl_ListObjGetElements(interp, objv[3], &n, &elems) != TCL_OK) return TCL_ERROR;
    words = elems;
  }
  size_t row = p.view->rows();
  // The row is added before any value is set and removed again if a pair fails, so a failed append
  // leaves the row count as it was.
  p.view->insertRows(row, 1);
  p.Touch();
  // The list may be shared with objv[3]; keep it alive while setting.
  Tcl_Obj *hold = objc == 4 ? objv[3] : nullptr;
  if (hold) Tcl_IncrRefCount(hold);
  int rc = SetPairs(interp, &p, row, n, words);
  if (hold) Tcl_DecrRefCount(hold);
  if (rc != TCL_OK) {
    if (row < p.view->rows()) p.view->removeRows(row, 1);
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, p.CursorObj(static_cast<long>(row)));
  return TCL_OK;
}

int OptionalCount(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int at, long *count) {
  *count = 1;
  if (objc > at) return Tcl_GetLongFromObj(interp, objv[at], count);
  return TCL_OK;
}

int Delete(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  if (!p.HasRow(p.row)) return Fail(interp, "view index is out of range");
  long count;
  if (OptionalCount(interp, objc, objv, 3, &count) != TCL_OK) return TCL_ERROR;
  // The count is clamped to the rows from the cursor onward. With 5 rows, a cursor on row 3 and a
  // count of 10, rows 3 and 4 are removed. A count of zero or less removes nothing.
  size_t left = p.view->rows() - static_cast<size_t>(p.row);
  if (count > 0) {
    size_t n = static_cast<unsigned long>(count) < left ? static_cast<size_t>(count) : left;
    p.view->removeRows(static_cast<size_t>(p.row), n);
    p.Touch();
  }
  Tcl_SetObjResult(interp, objv[2]);
  return TCL_OK;
}

int Insert(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  if (p.row < 0) return Fail(interp, "view index is negative");
  if (CheckWritable(ws, interp, p) != TCL_OK) return TCL_ERROR;
  // The row may equal the row count, which inserts at the end.
  if (static_cast<size_t>(p.row) > p.view->rows()) return Fail(interp, "view index is too large");
  long count;
  if (OptionalCount(interp, objc, objv, 3, &count) != TCL_OK) return TCL_ERROR;
  if (count > 0) {
    // The new total may not exceed kMaxRows.
    if (static_cast<unsigned long>(count) > kMaxRows - p.view->rows()) return Fail(interp, "view index is too large");
    p.view->insertRows(static_cast<size_t>(p.row), static_cast<size_t>(count));
    p.Touch();
    // With a source row, the new rows become copies of it. If copying fails, the inserted rows
    // stay.
    if (objc > 4 &&
        CopyRows(interp, ws, &p, static_cast<size_t>(p.row), static_cast<size_t>(count), objv[4]) != TCL_OK) {
      return TCL_ERROR;
    }
  }
  Tcl_SetObjResult(interp, objv[2]);
  return TCL_OK;
}

int Replace(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  Path p;
  Resolve(ws, objv[2], &p);
  if (!p.HasRow(p.row)) return Fail(interp, "view index is out of range");
  size_t row = static_cast<size_t>(p.row);
  if (objc > 3) {
    if (CopyRows(interp, ws, &p, row, 1, objv[3]) != TCL_OK) return TCL_ERROR;
  } else {
    // Without a source, the row is overwritten from a one-row blank view with the same layout.
    mk::View blank(p.view->layout());
    blank.insertRows(0, 1);
    p.view->copyRow(row, blank, 0);
    p.Touch();
  }
  Tcl_SetObjResult(interp, objv[2]);
  return TCL_OK;
}

int Create(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  long id = ws->NewTemp();
  std::string cursor = "._!" + std::to_string(id) + "._!0";
  Path p;
  Resolve(ws, cursor, &p);
  // The pairs are set on row 0 of a fresh temporary. With no pairs, only the cursor is returned.
  if (SetPairs(interp, &p, 0, objc - 2, objv + 2) != TCL_OK) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewStringObj(cursor.c_str(), -1));
  return TCL_OK;
}

}  // namespace

int RowCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  const char usage[] = "mk::row option ?cursor ...?";
  if (objc < 2) return WrongArgs(interp, usage);
  static const char *const options[] = {"create", "append", "delete", "insert", "replace", nullptr};
  int idx;
  if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
  // Create needs no cursor, so it is dispatched before the argument count is checked.
  if (idx == 0) return Create(ws, interp, objc, objv);
  if (objc < 3) return WrongArgs(interp, usage);
  switch (idx) {
    case 1:
      return Append(ws, interp, objc, objv);
    case 2:
      return Delete(ws, interp, objc, objv);
    case 3:
      return Insert(ws, interp, objc, objv);
    default:
      return Replace(ws, interp, objc, objv);
  }
}

int GetCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc < 2) return WrongArgs(interp, "mk::get cursor ?prop ...?");
  return Get(static_cast<Workspace *>(cd), interp, objc, objv);
}

int SetCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 3) return WrongArgs(interp, "mk::set cursor prop ?value prop value ...?");
  // With one property and no value, set reads like mk::get and returns that value alone.
  if (objc == 3) return Get(ws, interp, objc, objv);
  Path p;
  Resolve(ws, objv[1], &p);
  if (p.row < 0) return Fail(interp, "view index is negative");
  if (CheckWritable(ws, interp, p) != TCL_OK) return TCL_ERROR;
  if (static_cast<unsigned long>(p.row) >= kMaxRows) return Fail(interp, "view index is too large");
  size_t row = static_cast<size_t>(p.row), old = p.view->rows();
  // Setting past the end grows the view. With 2 rows, a cursor on row 5 first inserts rows 2
  // through 5.
  if (row >= old) p.view->insertRows(old, row + 1 - old);
  if (SetPairs(interp, &p, row, objc - 2, objv + 2) != TCL_OK) {
    // On failure, the rows added here are removed again. Values already set by earlier pairs on an
    // existing row stay.
    if (row >= old && p.view->rows() > old) p.view->removeRows(old, p.view->rows() - old);
    return TCL_ERROR;
  }
  if (row >= old) p.Touch();
  Tcl_SetObjResult(interp, objv[1]);
  return TCL_OK;
}

}  // namespace mk4tcl
