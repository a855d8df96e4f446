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
    void *h = vfsembed::LoadLibraryImage(vfsLibraryImage, vfsLibraryImageSize, error);
    if (h != nullptr) {
      vfsInitProc = reinterpret_cast<InitProc>(dlsym(h, "Vfs_Init"));
      if (vfsInitProc == nullptr) *error = "the library has no Vfs_Init";
    } else {
      // No file could be written or loaded (a file size limit below the
      // library's size, no writable place, no /proc): an installer must
      // start all the same, so the library is mapped from memory.
      std::string mapError;
      vfsInitProc = reinterpret_cast<InitProc>(
          vfsembed::MapLibraryImage(vfsLibraryImage, vfsLibraryImageSize, "Vfs_Init", &mapError));
      if (vfsInitProc == nullptr) *error += "; " + mapError;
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
