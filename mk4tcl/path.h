// Paths and cursors: "tag.view!N.sub!M". Paths are read as scripts write them:
// names are runs of letters, digits, '_', '%', ':' and bytes >= 0x80, one
// separator after a name is skipped, a subview step is taken only through a
// subview property, and text after the final row number is ignored.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mk/model.h"
#include "values.h"
#include "workspace.h"

namespace mk4tcl {

struct Path {
  std::string text;          // the word as given
  size_t used = 0;           // length of the part that names the view
  long row = -1;             // the cursor's row number; -1 when none
  Entry *entry = nullptr;    // the storage, or null
  long temp = 0;             // a temporary row's id, or 0
  // Steps from the root: (column, row) pairs; empty for the root itself.
  std::vector<std::pair<size_t, size_t>> steps;
  bool topLevelOnly = false;  // the text is exactly "tag.view"
  mk::View *view = nullptr;   // never null after Resolve
  std::unique_ptr<mk::View> scratch;  // the empty view of an unknown path

  bool detached() const { return !entry && !temp; }
  // Whether row r exists.
  bool HasRow(long r) const { return r >= 0 && static_cast<size_t>(r) < view->rows(); }
  // The cursor text for row r of this view ("path!r", or the path alone).
  std::string Cursor(long r) const;
  Tcl_Obj *CursorObj(long r) const;
  // Marks the storage as changed.
  void Touch() const {
    if (entry) entry->dirty = true;
  }
};

// Reads a path. Unknown tags and unreachable views give an empty detached
// view; a top-level view that does not exist is created, empty.
void Resolve(Workspace *ws, std::string_view text, Path *out);
// The same for a value, which may also carry a negative row (NewCursorObj).
void Resolve(Workspace *ws, Tcl_Obj *obj, Path *out);

// A cursor value for row r of the path's view. A negative row is written as
// the bare path and also kept inside the value, so that stepping on from it
// counts from there: `mk::cursor incr c -2` then `incr c 2` is back at the
// first row. A copy of the text alone reads as row -1.
Tcl_Obj *NewCursorObj(const Path &p, long r);

// The leading name of a word (a storage tag).
std::string_view LeadingName(std::string_view text);

// Finds a property of the path's view by name, adding it as a run-time
// property (type from the suffix, else S) when it is missing. Returns the
// column; the path is walked again when the layout changed.
int FindOrAddProperty(Path *p, const PropDecl &decl);

// Replaces the layout of the path's view (and of every view that shares
// it) and restructures the data. The path is walked again afterwards.
void ChangeLayout(Path *p, mk::LayoutPtr layout);

// Walks the path's steps again after a layout change.
void Rewalk(Path *p);

}  // namespace mk4tcl
