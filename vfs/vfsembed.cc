// The "vfs" static package: tclvfs's own initialisation, taken from the
// library image that the build embedded. The library is loaded once per
// process and stays loaded, since it registers a filesystem with Tcl.
#include "vfsembed.h"

#include <dlfcn.h>

#include <string>

#include "elfmap.h"
#include "memload.h"

extern const unsigned char vfsLibraryImage[];
extern const size_t vfsLibraryImageSize;

namespace {

using InitProc = int (*)(Tcl_Interp *);

TCL_DECLARE_MUTEX(vfsLoadMutex)
// Set once under the mutex, never reset.
InitProc vfsInitProc = nullptr;

// Returns Vfs_Init of the embedded library, loading it on first use; null
// with a message in *error when it cannot be loaded.
InitProc FindInit(std::string *error) {
  Tcl_MutexLock(&vfsLoadMutex);
  if (vfsInitProc == nullptr) {
    // Mapped straight from the image: no file is written (so neither a
    // file size limit nor a missing /proc or /tmp stops an installer), and
    // it costs a fraction of a load through a file. A library the mapping
    // does not handle goes through a memory file or a temporary file and
    // the platform loader.
    std::string mapError;
    vfsInitProc = reinterpret_cast<InitProc>(
        vfsembed::MapLibraryImage(vfsLibraryImage, vfsLibraryImageSize, "Vfs_Init", &mapError));
    if (vfsInitProc == nullptr) {
      void *h = vfsembed::LoadLibraryImage(vfsLibraryImage, vfsLibraryImageSize, error);
      if (h != nullptr) {
        vfsInitProc = reinterpret_cast<InitProc>(dlsym(h, "Vfs_Init"));
        if (vfsInitProc == nullptr) *error = "the library has no Vfs_Init";
      }
      if (vfsInitProc == nullptr) *error = mapError + "; " + *error;
    }
  }
  InitProc init = vfsInitProc;
  Tcl_MutexUnlock(&vfsLoadMutex);
  return init;
}

}  // namespace

extern "C" int VfsEmbeddedInit(Tcl_Interp *interp) {
  std::string error;
  InitProc init = FindInit(&error);
  if (init == nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot load the vfs library: %s", error.c_str()));
    Tcl_SetErrorCode(interp, "VELMOX", "VFS", "LOAD", nullptr);
    return TCL_ERROR;
  }
  return init(interp);
}
