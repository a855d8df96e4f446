/*
 * Creates the fuzz targets' Tcl interpreter and runs commands given as word objects. makeInterp
 * registers each static package and loads it with `load {} NAME`, exiting with status 2 and the
 * error text when one fails; call evaluates at global level.
 */
#include "fuzz/tclinterp.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

Tcl_Interp *makeInterp(const char *argv0, std::initializer_list<StaticPackage> packages) {
  Tcl_FindExecutable(argv0);
  Tcl_Interp *interp = Tcl_CreateInterp();
  for (const StaticPackage &p : packages) {
    Tcl_StaticPackage(nullptr, p.name, p.init, nullptr);
    std::string load = std::string("load {} ") + p.name;
    if (Tcl_Eval(interp, load.c_str()) != TCL_OK) {
      std::fprintf(stderr, "fuzz: %s: %s\n", load.c_str(), Tcl_GetStringResult(interp));
      std::exit(2);
    }
  }
  return interp;
}

int call(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words) {
  // Fresh objects from strObj, intObj and bytesObj start with no references; holding each across
  // the evaluation and releasing it afterwards frees them, while words the caller still holds keep
  // their count.
  for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
  int code = Tcl_EvalObjv(interp, static_cast<int>(words.size()),
                          const_cast<Tcl_Obj **>(words.data()), TCL_EVAL_GLOBAL);
  for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
  return code;
}

Tcl_Obj *bytesObj(const void *data, size_t size) {
  return Tcl_NewByteArrayObj(static_cast<const unsigned char *>(data), static_cast<int>(size));
}
Tcl_Obj *strObj(const std::string &s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }
Tcl_Obj *intObj(long v) { return Tcl_NewLongObj(v); }

}  // namespace fuzz
