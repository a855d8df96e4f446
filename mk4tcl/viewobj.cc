// View object commands: making them, reaching their view, and the
// subcommands that read and change rows.
#include "viewobj.h"

#include <atomic>
#include <string_view>

#include "commands.h"
#include "rows.h"
#include "values.h"

namespace mk4tcl {

namespace {

// Numbers the objects of the whole process: view0, view1, ...
std::atomic<long> objectCounter{0};

// Declared ahead because MakeObject registers Guarded<ObjectCmd> as each object's procedure, and
// FindObject recognises view objects by that same pointer.
int ObjectCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// Tcl calls this when the command is deleted. It frees the ViewObject that MakeObject handed to
// Tcl as client data.
void DeleteObject(ClientData cd) { delete static_cast<ViewObject *>(cd); }

// Makes the command; an empty name takes the next free "viewN".
int MakeObject(Tcl_Interp *interp, std::unique_ptr<ViewObject> o, std::string name) {
  // The counter is shared by every interpreter in the process and advances on each try. A name
  // that already names a command here is skipped: with view3 taken, the next try is view4.
  if (name.empty()) {
    Tcl_CmdInfo info;
    do {
      name = "view" + std::to_string(objectCounter++);
    } while (Tcl_GetCommandInfo(interp, name.c_str(), &info));
  }
  // From here Tcl owns the object. The token is kept so that close deletes this very command, even
  // after it has been renamed.
  ViewObject *raw = o.release();
  raw->token = Tcl_CreateObjCommand(interp, name.c_str(), Guarded<ObjectCmd>, raw, DeleteObject);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name.c_str(), -1));
  return TCL_OK;
}

int ReadOnly(Tcl_Interp *interp) { return Fail(interp, "view is read-only"); }

// A row number: an integer, or "end" (the last row; the size for insert).
int RowIndex(Tcl_Interp *interp, Tcl_Obj *word, size_t size, bool insert, long *out) {
  // "end" is the last row when reading (5 rows give 4, an empty view gives -1) and one past it
  // when inserting (5 rows give 5, an append). Any other word must be an integer and is not
  // range-checked here.
  if (std::string_view(Tcl_GetString(word)) == "end") {
    *out = static_cast<long>(size) - (insert ? 0 : 1);
    return TCL_OK;
  }
  return Tcl_GetLongFromObj(interp, word, out);
}

// Accepts a cursor word only when Path::HasRow confirms the row, so callers get a usable unsigned
// row number.
int RowOf(Tcl_Interp *interp, const Path &p, Tcl_Obj *word, size_t *row) {
  long r;
  if (RowIndex(interp, word, p.view->rows(), false, &r) != TCL_OK) return TCL_ERROR;
  if (!p.HasRow(r)) return Fail(interp, "view index is out of range");
  *row = static_cast<size_t>(r);
  return TCL_OK;
}

int BadPairs(Tcl_Interp *interp) { return Fail(interp, "bad args: must be prop value pairs"); }

int Properties(Tcl_Interp *interp, const Path &p) {
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  for (const mk::Property &prop : p.view->layout()->props) {
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(ListedLabel(prop).c_str(), -1));
  }
  Tcl_SetObjResult(interp, list);
  return TCL_OK;
}

// With a third word the view is resized first, after the read-only check. The result is the row
// count after any change.
int Size(Tcl_Interp *interp, ViewObject *o, Path &p, int objc, Tcl_Obj *const objv[]) {
  if (objc == 3) {
    if (o->readonly) return ReadOnly(interp);
    if (Resize(interp, &p, objv[2]) != TCL_OK) return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(p.view->rows())));
  return TCL_OK;
}

// With only a cursor, the row's values are returned. With pairs, an odd pair count is reported
// before the read-only check, and a successful change leaves an empty result.
int Set(Tcl_Interp *interp, ViewObject *o, Path &p, int objc, Tcl_Obj *const objv[]) {
  size_t row;
  if (RowOf(interp, p, objv[2], &row) != TCL_OK) return TCL_ERROR;
  if (objc == 3) {
    Tcl_SetObjResult(interp, RowValues(*p.view, row, false));
    return TCL_OK;
  }
  if ((objc - 3) % 2) return BadPairs(interp);
  if (o->readonly) return ReadOnly(interp);
  if (SetPairs(interp, &p, row, objc - 3, objv + 3) != TCL_OK) return TCL_ERROR;
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// Checks run in this order: the position must lie in 0..rows, the object must be writable, and the
// view must hold fewer than kMaxRows rows. The empty row is inserted and the path touched before
// SetPairs writes into it.
int Insert(Tcl_Interp *interp, ViewObject *o, Path &p, int objc, Tcl_Obj *const objv[]) {
  long pos;
  if (RowIndex(interp, objv[2], p.view->rows(), true, &pos) != TCL_OK) return TCL_ERROR;
  if (pos < 0) return Fail(interp, "view index is negative");
  if (static_cast<size_t>(pos) > p.view->rows()) return Fail(interp, "view index is too large");
  if (o->readonly) return ReadOnly(interp);
  if (p.view->rows() >= kMaxRows) return Fail(interp, "view index is too large");
  size_t row = static_cast<size_t>(pos);
  p.view->insertRows(row, 1);
  p.Touch();
  int rc = (objc - 3) % 2 ? BadPairs(interp) : SetPairs(interp, &p, row, objc - 3, objv + 3);
  // Removal is guarded by the current row count instead of assuming the inserted row is still
  // there.
  if (rc != TCL_OK) {
    // The row goes again with the error.
    if (row < p.view->rows()) p.view->removeRows(row, 1);
    return TCL_ERROR;
  }
  // The result is the position used, so "end" on a 5-row view answers 5.
  Tcl_SetObjResult(interp, Tcl_NewLongObj(pos));
  return TCL_OK;
}

// Removes the inclusive range first..last, or one row with a single cursor; "delete 2 4" removes
// three rows. A second cursor below the first is an empty range that returns OK before the
// read-only check, so even a read-only object accepts it.
int Delete(Tcl_Interp *interp, ViewObject *o, Path &p, int objc, Tcl_Obj *const objv[]) {
  size_t first, last;
  if (RowOf(interp, p, objv[2], &first) != TCL_OK) return TCL_ERROR;
  last = first;
  if (objc == 4) {
    long r;
    if (RowIndex(interp, objv[3], p.view->rows(), false, &r) != TCL_OK) return TCL_ERROR;
    if (r >= static_cast<long>(p.view->rows())) return Fail(interp, "view index is out of range");
    if (r < static_cast<long>(first)) return TCL_OK;  // an empty range
    last = static_cast<size_t>(r);
  }
  if (o->readonly) return ReadOnly(interp);
  p.view->removeRows(first, last - first + 1);
  p.Touch();
  return TCL_OK;
}

// The column of a property named "name" or "name:T", or -1.
int ColumnOf(const mk::View &v, Tcl_Obj *name) {
  // Only the part before the first colon is looked up, so "age:I" and "age:S" both find column age
  // whatever its type. A word without a colon is used whole.
  std::string_view w = Tcl_GetString(name);
  return v.find(w.substr(0, w.find(':')));
}

// Answers the first row that matches every pair under CompareCell's rules, and each value is
// converted once, before the scan. A property the view lacks passes only for an empty value;
// otherwise the search fails at once. With no pairs, a non-empty view answers 0.
int Find(Tcl_Interp *interp, Path &p, int objc, Tcl_Obj *const objv[]) {
  if ((objc - 2) % 2) return BadPairs(interp);
  const mk::View &v = *p.view;
  struct Key {
    int col;
    Cell cell;
  };
  std::vector<Key> keys;
  for (int i = 2; i < objc; i += 2) {
    Key k;
    k.col = ColumnOf(v, objv[i]);
    if (k.col < 0) {
      // A property the view lacks reads as an empty string.
      if (CompareNoCase("", Tcl_GetString(objv[i + 1])) != 0) return Fail(interp, "not found");
      continue;
    }
    if (!ToCell(interp, v.layout()->props[static_cast<size_t>(k.col)].type, objv[i + 1], &k.cell)) return TCL_ERROR;
    keys.push_back(std::move(k));
  }
  for (size_t r = 0; r < v.rows(); ++r) {
    bool all = true;
    for (const Key &k : keys) {
      if (CompareCell(v, r, static_cast<size_t>(k.col), k.cell) != 0) {
        all = false;
        break;
      }
    }
    if (all) {
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(r)));
      return TCL_OK;
    }
  }
  return Fail(interp, "not found");
}

// Binary search in a view sorted on the property: the row, or -1.
int Search(Tcl_Interp *interp, Path &p, Tcl_Obj *const objv[]) {
  const mk::View &v = *p.view;
  int col = ColumnOf(v, objv[2]);
  long found = -1;
  if (col >= 0) {
    Cell key;
    if (!ToCell(interp, v.layout()->props[static_cast<size_t>(col)].type, objv[3], &key)) return TCL_ERROR;
    size_t lo = 0, hi = v.rows();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (CompareCell(v, mid, static_cast<size_t>(col), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < v.rows() && CompareCell(v, lo, static_cast<size_t>(col), key) == 0) found = static_cast<long>(lo);
  }
  Tcl_SetObjResult(interp, Tcl_NewLongObj(found));
  return TCL_OK;
}

// The result is a new writable snapshot with one int property, index, holding the matching row
// numbers in the order SelectRows gave them.
int Select(Tcl_Interp *interp, ViewObject *o, Path &p, int objc, Tcl_Obj *const objv[]) {
  std::vector<size_t> rows;
  if (SelectRows(interp, *p.view, objc - 2, objv + 2, &rows) != TCL_OK) return TCL_ERROR;
  auto layout = std::make_shared<mk::Layout>();
  mk::Property index;
  index.name = "index";
  index.type = mk::Type::kInt;
  layout->props.push_back(index);
  mk::View result(layout);
  result.insertRows(0, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) result.setInt(i, 0, static_cast<int64_t>(rows[i]));
  // If the workspace is already gone, the snapshot is made without one.
  auto ws = o->ws.lock();
  return MakeSnapshot(interp, ws ? *ws : nullptr, std::move(result), false);
}

// The row count is read once; the body may change the view, or close the
// object, whose data is not used again.
int Loop(Tcl_Interp *interp, Path &p, int objc, Tcl_Obj *const objv[]) {
  // With three words, objv[2] is the body and no variable is set; otherwise objv[2] names the
  // variable and the body is last. The bounds are expressions and limit is exclusive: first 0,
  // limit 5, step 2 visits 0, 2 and 4. A negative step counts down while i stays above limit.
  Tcl_Obj *var = objc > 3 ? objv[2] : nullptr;
  Tcl_Obj *body = objv[objc - 1];
  long first = 0, limit = static_cast<long>(p.view->rows()), step = 1;
  if (objc >= 5 && Tcl_ExprLongObj(interp, objv[3], &first) != TCL_OK) return TCL_ERROR;
  if (objc >= 6 && Tcl_ExprLongObj(interp, objv[4], &limit) != TCL_OK) return TCL_ERROR;
  if (objc >= 7 && Tcl_ExprLongObj(interp, objv[5], &step) != TCL_OK) return TCL_ERROR;
  if (step == 0) return Fail(interp, "increment has to be nonzero");
  // References are held so the body and variable objects stay alive for the whole loop, whatever
  // the body does.
  Tcl_IncrRefCount(body);
  if (var) Tcl_IncrRefCount(var);
  int rc = TCL_OK;
  for (long i = first; (step > 0 && i < limit) || (step < 0 && i > limit);) {
    if (var && !Tcl_ObjSetVar2(interp, var, nullptr, Tcl_NewLongObj(i), TCL_LEAVE_ERR_MSG)) {
      rc = TCL_ERROR;
      break;
    }
    // A break ends the loop as success. Any other code but TCL_OK ends it and is passed on.
    rc = LoopBody(interp, body, "loop");
    if (rc != TCL_OK) {
      if (rc == TCL_BREAK) rc = TCL_OK;
      break;
    }
    // Stepping past the range of long ends the loop instead of wrapping to a value that could
    // still pass the test.
    if (__builtin_add_overflow(i, step, &i)) break;
  }
  if (var) Tcl_DecrRefCount(var);
  Tcl_DecrRefCount(body);
  if (rc == TCL_OK) Tcl_ResetResult(interp);
  return rc;
}

// The new object gets the same workspace and read-only flag. An object with its own data shares
// that data and gains one (row, name) step, so both objects change the same view. A live object
// gets a path: tag.name at a storage's top level, otherwise the parent path plus "!row.name", as
// in "db.people!3.addr".
int Open(Tcl_Interp *interp, ViewObject *o, Path &p, Tcl_Obj *const objv[]) {
  size_t row;
  if (RowOf(interp, p, objv[2], &row) != TCL_OK) return TCL_ERROR;
  int col = ColumnOf(*p.view, objv[3]);
  if (col < 0 || p.view->layout()->props[static_cast<size_t>(col)].type != mk::Type::kView) {
    return Fail(interp, "bad property: must be a view");
  }
  const std::string &name = p.view->layout()->props[static_cast<size_t>(col)].name;
  auto sub = std::make_unique<ViewObject>();
  sub->ws = o->ws;
  sub->readonly = o->readonly;
  if (o->owned) {
    sub->owned = o->owned;
    sub->steps = o->steps;
    sub->steps.emplace_back(row, name);
  } else if (p.entry && p.steps.empty()) {
    sub->path = std::string(LeadingName(o->path)) + "." + name;  // a top-level view
  } else {
    sub->path = o->path + "!" + std::to_string(row) + "." + name;
  }
  return MakeObject(interp, std::move(sub), {});
}

// The subs names, the enum and the words table are indexed alike and must stay in step. Their
// bounds count all of objv, including the command and option words.
int ObjectCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *o = static_cast<ViewObject *>(cd);
  if (objc < 2) return WrongObjArgs(interp, "option ?args?");
  static const char *const subs[] = {"close",  "delete", "exists", "find", "get",  "properties", "insert", "open",
                                     "search", "select", "set",    "size", "loop", "view",       "info",   nullptr};
  enum { kClose, kDelete, kExists, kFind, kGet, kProperties, kInsert, kOpen,
         kSearch, kSelect, kSet, kSize, kLoop, kView, kInfo };
  struct Words {
    int min, max;  // max -1: no limit
    const char *usage;
  };
  static const Words words[] = {
      {2, 2, "close"},       {3, 4, "delete cursor ?cursor2?"},
      {3, -1, "exists cursor ?prop ...?"},  {2, -1, "find ?prop value ...?"},
      {3, -1, "get cursor ?prop ...?"},     {2, 2, "properties"},
      {3, -1, "insert cursor ?prop ...?"},  {4, 4, "open cursor prop"},
      {4, 4, "search prop value"},          {2, -1, "select ?..?"},
      {3, -1, "set cursor prop ?value prop value ...?"}, {2, 3, "size ?newsize?"},
      {3, -1, "loop cursor ?first? ?limit? ?step? body"}, {3, -1, "view option ?args?"},
      {2, 2, "info"},
  };
  int idx;
  if (Tcl_GetIndexFromObj(interp, objv[1], subs, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
  const Words &w = words[idx];
  if (objc < w.min || (w.max >= 0 && objc > w.max)) return WrongObjArgs(interp, w.usage);
  // close runs before the view is reached, so an object whose storage has gone can still be
  // closed. Deleting the command runs DeleteObject.
  if (idx == kClose) {
    Tcl_DeleteCommandFromToken(interp, o->token);
    return TCL_OK;
  }
  Path p;
  if (Reach(interp, o, &p) != TCL_OK) return TCL_ERROR;
  switch (idx) {
    case kDelete:
      return Delete(interp, o, p, objc, objv);
    case kExists: {
      // exists answers 0 for an out-of-range cursor instead of failing.
      long r;
      if (RowIndex(interp, objv[2], p.view->rows(), false, &r) != TCL_OK) return TCL_ERROR;
      Tcl_SetObjResult(interp, Tcl_NewBooleanObj(p.HasRow(r)));
      return TCL_OK;
    }
    case kFind:
      return Find(interp, p, objc, objv);
    case kGet: {
      size_t row;
      if (RowOf(interp, p, objv[2], &row) != TCL_OK) return TCL_ERROR;
      Tcl_SetObjResult(interp, GetValues(*p.view, row, objc - 3, objv + 3, false));
      return TCL_OK;
    }
    case kInsert:
      return Insert(interp, o, p, objc, objv);
    case kOpen:
      return Open(interp, o, p, objv);
    case kSearch:
      return Search(interp, p, objv);
    case kSelect:
      return Select(interp, o, p, objc, objv);
    case kSet:
      return Set(interp, o, p, objc, objv);
    case kSize:
      return Size(interp, o, p, objc, objv);
    case kLoop:
      return Loop(interp, p, objc, objv);
    case kView:
      return ViewOps(interp, o, objc, objv);
    // Only properties and info reach here, and both list the properties.
    default:
      return Properties(interp, p);
  }
}

}  // namespace

// The usage is prefixed with the literal text $obj, and the error code is TCL WRONGARGS.
int WrongObjArgs(Tcl_Interp *interp, const std::string &usage) {
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"$obj %s\"", usage.c_str()));
  Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
  return TCL_ERROR;
}

// An object with its own data walks its steps from the root on every call. Each step needs a
// view-typed property of that name and a row inside the current view. If the parent row is deleted
// or the property dropped, the object fails with the range message. The storage fields of p are
// cleared first.
int Reach(Tcl_Interp *interp, ViewObject *o, Path *p) {
  if (o->owned) {
    p->entry = nullptr;
    p->temp = 0;
    p->row = -1;
    p->steps.clear();
    p->scratch.reset();
    mk::View *v = o->owned.get();
    for (const auto &step : o->steps) {
      int c = v->find(step.second);
      if (c < 0 || v->layout()->props[static_cast<size_t>(c)].type != mk::Type::kView || step.first >= v->rows()) {
        return Fail(interp, "view index is out of range");
      }
      v = &v->subview(step.first, static_cast<size_t>(c));
    }
    p->view = v;
    return TCL_OK;
  }
  // A live object resolves its path again. If p ends detached, a leading tag that no longer names
  // a storage gives the storage message; otherwise the row or property is out of range.
  auto ws = o->ws.lock();
  if (!ws) return Fail(interp, "no storage with this name");
  Resolve(*ws, o->path, p);
  if (!p->detached()) return TCL_OK;
  std::string_view tag = LeadingName(o->path);
  if (!tag.empty() && !(*ws)->Find(tag)) return Fail(interp, "no storage with this name");
  return Fail(interp, "view index is out of range");
}

// Objects are recognised by their command procedure, so an ordinary command of the same name is
// rejected.
ViewObject *FindObject(Tcl_Interp *interp, Tcl_Obj *name) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info) && info.objProc == Guarded<ObjectCmd>) {
    return static_cast<ViewObject *>(info.objClientData);
  }
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a view", Tcl_GetString(name)));
  return nullptr;
}

// Snapshots have no path. The view is moved into shared ownership, and a workspace is recorded
// only when one is given.
int MakeSnapshot(Tcl_Interp *interp, Workspace *ws, mk::View &&v, bool readonly) {
  auto o = std::make_unique<ViewObject>();
  if (ws) o->ws = ws->Token();
  o->owned = std::make_shared<mk::View>(std::move(v));
  o->readonly = readonly;
  return MakeObject(interp, std::move(o), {});
}

// Resolves the path word, keeps it without its row number, then reaches it once so that a bad path
// fails here.
int ViewOpen(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 4) return Fail(interp, "wrong number of args");
  auto o = std::make_unique<ViewObject>();
  o->ws = ws->Token();
  Path p;
  Resolve(ws, objv[2], &p);
  // The path without its row number.
  o->path = p.Cursor(-1);
  if (Reach(interp, o.get(), &p) != TCL_OK) return TCL_ERROR;
  // The root view of a storage keeps its one row.
  o->readonly = p.entry && p.steps.empty();
  return MakeObject(interp, std::move(o), objc == 4 ? Tcl_GetString(objv[3]) : "");
}

// Starts an empty view of its own, tied to the workspace only through its token.
int ViewNew(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return Fail(interp, "wrong number of args");
  auto o = std::make_unique<ViewObject>();
  o->ws = ws->Token();
  o->owned = std::make_shared<mk::View>();
  return MakeObject(interp, std::move(o), objc == 3 ? Tcl_GetString(objv[2]) : "");
}

}  // namespace mk4tcl
