// A Tcl_DString released on every path out.
#pragma once
#include <tcl.h>

struct DString {
  Tcl_DString ds;
  DString() { Tcl_DStringInit(&ds); }
  ~DString() { Tcl_DStringFree(&ds); }
  DString(const DString &) = delete;
  DString &operator=(const DString &) = delete;
  const char *value() const { return Tcl_DStringValue(&ds); }
};
