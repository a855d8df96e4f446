// `load` of a library that lies in a filesystem the platform loader cannot
// open, such as the kit the boot record mounts over the runtime's own file.
//
// The library's own way copies the library to a temporary name, opens that
// name again to write it (without O_EXCL or O_NOFOLLOW), changes its mode
// and loads it, all by name: a local user who wins a race can have an
// installer run as root overwrite a file or load their own code, a kill
// leaves the copy behind, and a /tmp mounted noexec makes the load fail.
//
// Its callers reach Tcl_LoadFile across object files, so the runtime links
// the library with --wrap=Tcl_LoadFile (and Tcl_FSLoadFile, which calls it
// from within its own object file). Libraries that the native filesystem
// holds go to the library's routine unchanged. Any other is copied into a
// file made exclusively as /tmp/ksXXXXXX (mode 0600, its name removed at
// once) and written only through that descriptor; when /tmp cannot take it
// or cannot map it (read-only, full, noexec), into an anonymous memory file.
// The library's routine then loads the copy through /proc/self/fd/N, a
// native path, and so makes no copy of its own.
#include <errno.h>
#include <unistd.h>

#include <string>

#include <tcl.h>

#include "memload.h"
#include "sysio/sysio.h"

namespace {

constexpr char kTempDir[] = "/tmp";

// A channel closed on every path out.
struct Channel {
  Tcl_Channel chan;
  explicit Channel(Tcl_Channel c) : chan(c) {}
  ~Channel() {
    if (chan != nullptr) Tcl_Close(nullptr, chan);
  }
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
};

// A copy: its descriptor, and its name while the loader cannot reach the
// descriptor itself (no /proc). The descriptor of a loaded copy is kept
// open for the rest of the process (see memload.h).
struct Copy {
  int fd = -1;
  std::string keptName;
  ~Copy() { Drop(); }
  void Drop() {
    if (!keptName.empty()) unlink(keptName.c_str());
    keptName.clear();
    if (fd >= 0) close(fd);
    fd = -1;
  }
  Copy() = default;
  Copy(const Copy &) = delete;
  Copy &operator=(const Copy &) = delete;
};

// Copies the bytes of path into copy.fd. False with errno set (EIO when
// reading the source failed).
bool Fill(Tcl_Interp *interp, Tcl_Obj *path, const Copy &copy) {
  Channel in(Tcl_FSOpenFileChannel(interp, path, "rb", 0));
  if (in.chan == nullptr) {
    errno = Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
    return false;
  }
  vfsembed::FileSizeLimitLift lift;
  char buffer[65536];
  for (;;) {
    int n = Tcl_Read(in.chan, buffer, sizeof buffer);
    if (n < 0) {
      errno = Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
      return false;
    }
    if (n == 0) return true;
    if (!sysio::writeAll(copy.fd, buffer, static_cast<size_t>(n))) return false;
  }
}

// Makes a temporary or (memory true) an anonymous copy of path. False with
// errno set.
bool MakeCopy(Tcl_Interp *interp, Tcl_Obj *path, bool memory, Copy *copy) {
  copy->fd = memory ? vfsembed::NewMemoryFile("tclload") : vfsembed::NewTempFile(kTempDir, &copy->keptName);
  if (copy->fd < 0) return false;
  if (Fill(interp, path, *copy)) return true;
  int err = errno;
  copy->Drop();
  errno = err;
  return false;
}

}  // namespace

extern "C" {

int __real_Tcl_LoadFile(Tcl_Interp *interp, Tcl_Obj *pathPtr, const char *const symbols[],
                        int flags, void *procPtrs, Tcl_LoadHandle *handlePtr);

int __wrap_Tcl_LoadFile(Tcl_Interp *interp, Tcl_Obj *pathPtr, const char *const symbols[],
                        int flags, void *procPtrs, Tcl_LoadHandle *handlePtr) {
  if (Tcl_FSGetFileSystemForPath(pathPtr) == nullptr || Tcl_FSGetNativePath(pathPtr) != nullptr) {
    return __real_Tcl_LoadFile(interp, pathPtr, symbols, flags, procPtrs, handlePtr);
  }
  if (Tcl_FSAccess(pathPtr, R_OK) != 0) {
    if (interp != nullptr) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't load library \"%s\": %s",
                                             Tcl_GetString(pathPtr), Tcl_PosixError(interp)));
    }
    return TCL_ERROR;
  }
  // The temporary file first; the memory file when /tmp cannot hold the
  // copy, or the copy cannot be loaded from there. When both fail, the
  // first failure is the one reported.
  Tcl_Obj *firstError = nullptr;
  int rc = TCL_ERROR;
  for (bool memory : {false, true}) {
    Copy copy;
    if (!MakeCopy(interp, pathPtr, memory, &copy)) {
      if (firstError == nullptr) {
        firstError = Tcl_ObjPrintf("couldn't create temporary file: %s", Tcl_ErrnoMsg(errno));
        Tcl_IncrRefCount(firstError);
      }
      continue;
    }
    Tcl_Obj *loaderPath = Tcl_NewStringObj(vfsembed::LoaderPath(copy.fd, copy.keptName).c_str(), -1);
    Tcl_IncrRefCount(loaderPath);
    rc = __real_Tcl_LoadFile(interp, loaderPath, symbols, flags, procPtrs, handlePtr);
    Tcl_DecrRefCount(loaderPath);
    if (rc == TCL_OK) {
      if (!copy.keptName.empty()) unlink(copy.keptName.c_str());
      copy.keptName.clear();
      copy.fd = -1;  // stays open with the library
      break;
    }
    if (firstError == nullptr && interp != nullptr) {
      firstError = Tcl_GetObjResult(interp);
      Tcl_IncrRefCount(firstError);
    }
  }
  if (rc != TCL_OK && interp != nullptr && firstError != nullptr) Tcl_SetObjResult(interp, firstError);
  if (rc == TCL_OK && interp != nullptr) Tcl_ResetResult(interp);
  if (firstError != nullptr) Tcl_DecrRefCount(firstError);
  return rc;
}

// The older interface, which the library implements through Tcl_LoadFile
// inside its own object file, where the wrapper above does not reach.
int __wrap_Tcl_FSLoadFile(Tcl_Interp *interp, Tcl_Obj *pathPtr, const char *sym1, const char *sym2,
                          Tcl_PackageInitProc **proc1Ptr, Tcl_PackageInitProc **proc2Ptr,
                          Tcl_LoadHandle *handlePtr, Tcl_FSUnloadFileProc **) {
  const char *symbols[] = {sym1, sym2, nullptr};
  void *procPtrs[2] = {nullptr, nullptr};
  int res = __wrap_Tcl_LoadFile(interp, pathPtr, symbols, 0, procPtrs, handlePtr);
  *proc1Ptr = res == TCL_OK ? reinterpret_cast<Tcl_PackageInitProc *>(procPtrs[0]) : nullptr;
  *proc2Ptr = res == TCL_OK ? reinterpret_cast<Tcl_PackageInitProc *>(procPtrs[1]) : nullptr;
  return res;
}

}  // extern "C"
