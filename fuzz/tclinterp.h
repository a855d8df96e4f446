// An interpreter for the fuzz targets that run real script commands: created
// once per process, without library scripts, with the named static packages
// of the runtime loaded.
#pragma once
#include <tcl.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace fuzz {

struct StaticPackage {
  const char *name;
  Tcl_PackageInitProc *init;
};

Tcl_Interp *makeInterp(const char *argv0, std::initializer_list<StaticPackage> packages);

// Evaluates the words as one command; returns the Tcl code and leaves the
// result in the interpreter.
int call(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words);

Tcl_Obj *bytesObj(const void *data, size_t size);
Tcl_Obj *strObj(const std::string &s);
Tcl_Obj *intObj(long v);

}  // namespace fuzz
