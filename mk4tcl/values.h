// Conversions between Tcl values and the typed cells of a view, and the
// comparison rules that selection, sorting and locate share.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "mk/model.h"

namespace mk4tcl {

// A property as a script names it: "name" or "name:T".
struct PropDecl {
  std::string name;
  mk::Type type = mk::Type::kString;
  bool typed = false;  // a suffix was given
  bool memo = false;   // the suffix was M (stored as B)
  char letter = 0;     // a letter the format does not define (an I column)
  mk::LayoutPtr sub;   // for a subview copied from elsewhere: its layout
};

// Splits "name:T". Fails (message in interp) on an empty name, a name the
// structure string cannot hold, or a suffix that is no letter.
bool ParsePropDecl(Tcl_Interp *interp, std::string_view word, PropDecl *out);

// The "name" / "name:T" form a property is listed with.
std::string PropertyLabel(const mk::Property &p, bool showString);
// The same with the name's process-wide spelling (mk::view info).
std::string ListedLabel(const mk::Property &p);

// A Tcl value converted to one property type, ready to store or compare.
struct Cell {
  mk::Type type = mk::Type::kString;
  int64_t i = 0;
  double d = 0;
  std::string s;  // S and B
};

// Converts obj to what a column of type t holds (I is cut to 32 bits, F is
// rounded to single precision). Leaves Tcl's message in interp on failure.
bool ToCell(Tcl_Interp *interp, mk::Type t, Tcl_Obj *obj, Cell *out);

// Stores a converted cell (same type as the column).
void StoreCell(mk::View &v, size_t row, size_t col, Cell &&c);

// Converts and stores in one step; TCL_OK or TCL_ERROR with the message.
int SetValue(Tcl_Interp *interp, mk::View &v, size_t row, size_t col, Tcl_Obj *obj);

// A new Tcl value for one cell (a subview gives its row count).
Tcl_Obj *GetValue(const mk::View &v, size_t row, size_t col);
// The value a missing property reads as.
Tcl_Obj *DefaultValue(mk::Type t);
// What `mk::get -size` reports for one cell.
Tcl_Obj *GetSize(const mk::View &v, size_t row, size_t col);

// ASCII-only case-insensitive comparison of bytes (unsigned above 0x7F).
int CompareNoCase(std::string_view a, std::string_view b);
// Numeric order, in which NaN is smaller than every number and equal to any
// other NaN: a total order, so that sorting, searching and -min/-max agree.
int CompareReal(double a, double b);
// Compares a cell of the view with a converted value by the property's rules.
int CompareCell(const mk::View &v, size_t row, size_t col, const Cell &c);
// Compares two rows of one view on one property. Subviews compare by
// content: row by row, then the shorter one first.
int CompareRows(const mk::View &v, size_t a, size_t b, size_t col);
// Compares cell (rx, cx) of x with cell (ry, cy) of y by the rules of type t;
// a column of -1 reads as t's default. Columns given must have type t.
int CompareTyped(mk::Type t, const mk::View *x, size_t rx, int cx, const mk::View *y, size_t ry, int cy);
// Two views by content: row by row on the first view's properties (matched
// by name in the second; a missing one reads as its default), then the one
// with fewer rows first.
int CompareViews(const mk::View &a, const mk::View &b);

}  // namespace mk4tcl
