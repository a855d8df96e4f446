// View objects: `mk::view open` and `mk::view new` make a command that holds
// a view, with subcommands to read and change it and to derive new views.
//
// An object made by `open` is the live view of a storage: it keeps the
// path and reaches the view again at every call, as a cursor does. It
// follows restructures, commits and rollbacks; once its storage is closed
// every call fails with "no storage with this name", and a storage opened
// again under the same tag is reached again. A subview object keeps its
// parent row's position, as a cursor does. Objects made by `new`, and the
// views derived from others, hold data of their own, belonging to no
// storage. Derived views are snapshots: those that are copies (copy, dup,
// clone, select) can be changed; the others are read-only, so that a
// change never goes silently to a copy when the source was meant.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mk/model.h"
#include "path.h"
#include "workspace.h"

namespace mk4tcl {

struct ViewObject {
  std::weak_ptr<Workspace *> ws;  // gone once the interpreter is deleted
  // A live view of a storage: its path ("tag.view!N.sub"), or empty.
  std::string path;
  // A view of its own, and the steps (row, subview property) from it.
  std::shared_ptr<mk::View> owned;
  std::vector<std::pair<size_t, std::string>> steps;
  bool readonly = false;
  Tcl_Command token = nullptr;
};

// mk::view open PATH ?NAME? and mk::view new ?NAME? (objv as mk::view got it).
int ViewOpen(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ViewNew(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// ---- shared by the object's subcommands (viewobj.cc, viewops.cc)

// The view the object refers to now, in *p (p->view is set on success).
int Reach(Tcl_Interp *interp, ViewObject *o, Path *p);
// The object of a command name, or null (with a message) when the name is
// no view object.
ViewObject *FindObject(Tcl_Interp *interp, Tcl_Obj *name);
// Makes a command for an unattached view; its name becomes the result.
int MakeSnapshot(Tcl_Interp *interp, Workspace *ws, mk::View &&v, bool readonly);
// `$obj view OP ...`: the derived views.
int ViewOps(Tcl_Interp *interp, ViewObject *o, int objc, Tcl_Obj *const objv[]);
// "wrong # args: should be \"$obj USAGE\"".
int WrongObjArgs(Tcl_Interp *interp, const std::string &usage);

}  // namespace mk4tcl
