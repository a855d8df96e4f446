/*
 * Converts a Tcl structure list into an mk::Layout, recursing into nested lists for subview
 * structures and failing with a message once nesting passes mk::kMaxDepth. Each declared name is
 * also recorded with NoteSpelling.
 */
#include "layoutlist.h"

#include <memory>
#include <string_view>

#include "spelling.h"
#include "values.h"

namespace mk4tcl {

bool ParseLayoutList(Tcl_Interp *interp, Tcl_Obj *list, mk::LayoutPtr *out, int depth) {
  // Callers start at depth 0 and each nested structure list adds one, so this bounds the recursion
  // on deeply nested input.
  if (depth > mk::kMaxDepth) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("structure nests too deeply", -1));
    return false;
  }
  int n;
  Tcl_Obj **elems;
  if (Tcl_ListObjGetElements(interp, list, &n, &elems) != TCL_OK) return false;
  auto layout = std::make_shared<mk::Layout>();
  for (int i = 0; i < n; ++i) {
    int m;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, elems[i], &m, &items) != TCL_OK) return false;
    // An empty element declares nothing and is skipped.
    if (m == 0) continue;
    PropDecl decl;
    if (!ParsePropDecl(interp, Tcl_GetString(items[0]), &decl)) return false;
    NoteSpelling(decl.name);
    mk::Property prop;
    prop.name = decl.name;
    prop.type = decl.type;
    prop.letter = decl.letter;
    // "{name {}}" has no structure to give: a plain property.
    int subItems = 1;
    // subItems stays 1 when only the name is given, so only an empty second element drops m to 1.
    if (m >= 2 && Tcl_ListObjLength(interp, items[1], &subItems) != TCL_OK) return false;
    if (subItems == 0) m = 1;
    if (m >= 2 && std::string_view(Tcl_GetString(items[1])) == "^") {
      // A subview with the structure of the view that holds it.
      prop.type = mk::Type::kView;
      prop.recursive = true;
    } else if (m >= 2) {
      prop.type = mk::Type::kView;
      if (!ParseLayoutList(interp, items[1], &prop.sub, depth + 1)) return false;
    } else if (decl.type == mk::Type::kView) {
      // A "name:V" without a structure gets an empty sub-layout rather than none.
      prop.sub = std::make_shared<mk::Layout>();
    }
    if (layout->find(prop.name) >= 0) continue;  // the first definition wins
    layout->props.push_back(std::move(prop));
  }
  *out = layout;
  return true;
}

}  // namespace mk4tcl
