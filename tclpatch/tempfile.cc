// The interpreter library's temporary files, named /tmp/ksXXXXXX.
//
// The library makes them in two routines of tclUnixPipe.o, both replaced
// here through --wrap because their callers sit in other object files:
//   TclpCreateTempFile          called by the pipeline code (tclPipe.o) for
//                               `<<` input text and for the error file, and
//                               listed in the internal stubs table;
//   TclpTempFileNameForLibrary  called by `load` (tclIOUtil.o) for the local
//                               copy of a shared library that sits in a
//                               filesystem the platform loader cannot read.
// `file tempfile` has its own routine in tclUnixFCmd.o and keeps the
// library's template.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <tcl.h>

#include "dstring.h"
#include "sysio/sysio.h"

namespace {

// The directory "/tmp" (it needs no "/" of its own) and the name template.
constexpr char kTempTemplate[] = "/tmp/ksXXXXXX";

// Creates and opens a fresh file from the template, close-on-exec, and
// removes its name at once. Returns the descriptor, or -1 with errno set;
// `name` receives the name that was used.
int OpenUnlinkedTemp(char (&name)[sizeof kTempTemplate]) {
  memcpy(name, kTempTemplate, sizeof kTempTemplate);
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  unlink(name);
  return fd;
}

}  // namespace

extern "C" {

// The library's handle for a descriptor (TclFile in its private header):
// the descriptor plus one, so that descriptor 0 is not a null handle.
typedef struct TclFile_ *TclFile;

// Returns an open temporary file that has no name, holding `contents`
// (UTF-8, converted to the system encoding) from offset 0, or null with
// errno set. Null `contents` gives an empty file.
TclFile __wrap_TclpCreateTempFile(const char *contents) {
  char name[sizeof kTempTemplate];
  int fd = OpenUnlinkedTemp(name);
  if (fd < 0) return nullptr;
  if (contents != nullptr) {
    DString native;
    Tcl_UtfToExternalDString(nullptr, contents, -1, &native.ds);
    // Short writes are retried: a pipeline must never read a truncated text.
    if (!sysio::writeAll(fd, Tcl_DStringValue(&native.ds),
                         static_cast<size_t>(Tcl_DStringLength(&native.ds)))) {
      int err = errno;
      close(fd);
      errno = err;
      return nullptr;
    }
    lseek(fd, 0, SEEK_SET);
  }
  return reinterpret_cast<TclFile>(static_cast<intptr_t>(fd) + 1);
}

// Returns a fresh path under the template that exists no more, for `load`
// to copy a shared library to; null with a message in `interp` (when given)
// if no file could be created.
Tcl_Obj *__wrap_TclpTempFileNameForLibrary(Tcl_Interp *interp, Tcl_Obj *) {
  char name[sizeof kTempTemplate];
  int fd = OpenUnlinkedTemp(name);
  if (fd < 0) {
    if (interp != nullptr) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't create temporary file: %s",
                                             Tcl_PosixError(interp)));
    }
    return nullptr;
  }
  DString utf;
  Tcl_ExternalToUtfDString(nullptr, name, -1, &utf.ds);
  Tcl_Obj *path = Tcl_NewStringObj(Tcl_DStringValue(&utf.ds), Tcl_DStringLength(&utf.ds));
  close(fd);
  return path;
}

}  // extern "C"
