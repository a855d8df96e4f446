// mk::cursor and mk::loop: cursors as plain values in variables.
#include "commands.h"
#include "path.h"
#include "workspace.h"

namespace mk4tcl {

namespace {

// A row index: an integer by Tcl's rules, or "end" (the last row).
int GetIndex(Tcl_Interp *interp, Tcl_Obj *obj, const Path &p, long *out) {
  // On an empty view, "end" yields -1. The step of incr uses this same parser, so "end" is
  // accepted there too and means the row count minus one.
  if (std::string_view(Tcl_GetString(obj)) == "end") {
    *out = static_cast<long>(p.view->rows()) - 1;
    return TCL_OK;
  }
  return Tcl_GetLongFromObj(interp, obj, out);
}

// The value is held during the assignment, so a fresh object with no references survives a failed
// set and is released here. The command result is the object Tcl returns as the variable's new
// value.
int Store(Tcl_Interp *interp, Tcl_Obj *var, Tcl_Obj *value) {
  Tcl_IncrRefCount(value);
  Tcl_Obj *r = Tcl_ObjSetVar2(interp, var, nullptr, value, TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(value);
  if (!r) return TCL_ERROR;
  Tcl_SetObjResult(interp, r);
  return TCL_OK;
}

}  // namespace

int CursorCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 3 || objc > 5) return WrongArgs(interp, "mk::cursor option cursorname ?...?");
  static const char *const options[] = {"create", "position", "incr", nullptr};
  int idx;
  if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
  Path p;
  if (idx == 0) {
    if (objc == 3) {
      // Without a path, the cursor is built in the same form that mk::row create returns, on row 0
      // of a new temporary from NewTemp.
      std::string cursor = "._!" + std::to_string(ws->NewTemp()) + "._!0";
      return Store(interp, objv[2], Tcl_NewStringObj(cursor.c_str(), -1));
    }
    Resolve(ws, objv[3], &p);
    long index = 0;
    if (objc == 5 && GetIndex(interp, objv[4], p, &index) != TCL_OK) return TCL_ERROR;
    return Store(interp, objv[2], NewCursorObj(p, index));
  }
  Tcl_Obj *cur = Tcl_ObjGetVar2(interp, objv[2], nullptr, TCL_LEAVE_ERR_MSG);
  if (!cur) return TCL_ERROR;
  Resolve(ws, cur, &p);
  if (idx == 1) {
    if (objc == 3) {
      Tcl_SetObjResult(interp, Tcl_NewLongObj(p.row));
      return TCL_OK;
    }
    long index;
    if (GetIndex(interp, objv[3], p, &index) != TCL_OK) return TCL_ERROR;
    return Store(interp, objv[2], NewCursorObj(p, index));
  }
  long step = 1;
  // No bound is checked: for a cursor on row 3 stepped by -5, NewCursorObj is asked for row -2.
  if (objc > 3 && GetIndex(interp, objv[3], p, &step) != TCL_OK) return TCL_ERROR;
  return Store(interp, objv[2], NewCursorObj(p, p.row + step));
}

// A continue ends only the current pass. An error gets the command name and the body's line
// appended to errorInfo. Other codes go back to the caller unchanged.
int LoopBody(Tcl_Interp *interp, Tcl_Obj *body, const char *name) {
  int rc = Tcl_EvalObjEx(interp, body, 0);
  if (rc == TCL_CONTINUE) return TCL_OK;
  if (rc == TCL_ERROR) {
    Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n  (\"%s\" body line %d)", name, Tcl_GetErrorLine(interp)));
  }
  return rc;
}

int LoopCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 3 || objc > 7) return WrongArgs(interp, "mk::loop cursor ?path first limit incr? {cmds}");
  Tcl_Obj *var = objv[1];
  Tcl_Obj *body = objv[objc - 1];
  Path p;
  if (objc >= 4) {
    // With a path, the variable is set to the path itself before any expression is evaluated.
    // Without one, the variable's current value names the view to loop over.
    if (!Tcl_ObjSetVar2(interp, var, nullptr, objv[2], TCL_LEAVE_ERR_MSG)) return TCL_ERROR;
    Resolve(ws, objv[2], &p);
  } else {
    Tcl_Obj *cur = Tcl_ObjGetVar2(interp, var, nullptr, TCL_LEAVE_ERR_MSG);
    if (!cur) return TCL_ERROR;
    Resolve(ws, cur, &p);
  }
  // The limit defaults to the row count and is exclusive in the direction of the step.
  long first = 0, limit = static_cast<long>(p.view->rows()), step = 1;
  if (objc >= 5 && Tcl_ExprLongObj(interp, objv[3], &first) != TCL_OK) return TCL_ERROR;
  if (objc >= 6 && Tcl_ExprLongObj(interp, objv[4], &limit) != TCL_OK) return TCL_ERROR;
  if (objc >= 7 && Tcl_ExprLongObj(interp, objv[5], &step) != TCL_OK) return TCL_ERROR;
  if (step == 0) return Fail(interp, "increment must be nonzero");

  // For rows 0 and up, the cursor text is built by appending the index to p.Cursor(-1) plus '!'.
  // Negative rows go through NewCursorObj instead.
  std::string prefix = p.Cursor(-1);
  size_t base = prefix.size();
  prefix += '!';
  Tcl_IncrRefCount(body);
  int rc = TCL_OK;
  for (long i = first;; i += step) {
    Tcl_Obj *value;
    if (i >= 0) {
      prefix.resize(base + 1);
      prefix += std::to_string(i);
      value = Tcl_NewStringObj(prefix.data(), static_cast<int>(prefix.size()));
    } else {
      value = NewCursorObj(p, i);
    }
    if (!Tcl_ObjSetVar2(interp, var, nullptr, value, TCL_LEAVE_ERR_MSG)) {
      rc = TCL_ERROR;
      break;
    }
    // The variable is set before the limit is tested, so after a normal end it holds the first row
    // not visited. For example, first 0, limit 3 and step 1 leave it on row 3.
    if (!((step > 0 && i < limit) || (step < 0 && i > limit))) break;
    rc = LoopBody(interp, body, "mk::loop");
    if (rc != TCL_OK) {
      // Break ends the loop without error, while return and error codes are passed on.
      if (rc == TCL_BREAK) rc = TCL_OK;
      break;
    }
  }
  Tcl_DecrRefCount(body);
  if (rc == TCL_OK) Tcl_ResetResult(interp);
  return rc;
}

}  // namespace mk4tcl
