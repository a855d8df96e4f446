// velmox::tail ?PATH?: the bytes of an installer's tail section after its
// marker, or an empty string when it has none. PATH defaults to the kit
// path, the installer itself.
//
// The installer's own path leads into its mounted kit for every Tcl
// channel, so the file is read here with the system's calls. The runtime
// looks for the marker in the last 32 KiB; so does this, taking the first.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "oscmd/commands.h"
#include "oscmd/marker.h"

namespace {

constexpr size_t kWindow = 32768;

int Fail(Tcl_Interp *interp, const char *path, int err) {
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot read the tail section of \"%s\": %s", path, Tcl_ErrnoMsg(err)));
  Tcl_SetErrorCode(interp, "POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(err), nullptr);
  return TCL_ERROR;
}

}  // namespace

int VelmoxTailObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "?path?");
    return TCL_ERROR;
  }
  const char *path = objc == 2 ? Tcl_GetString(objv[1]) : Tcl_GetVar(interp, "::tcl::kitpath", TCL_GLOBAL_ONLY);
  if (path == nullptr) return Fail(interp, "", ENOENT);
  Tcl_DString native;
  Tcl_UtfToExternalDString(nullptr, path, -1, &native);
  int fd = open(Tcl_DStringValue(&native), O_RDONLY | O_CLOEXEC);
  Tcl_DStringFree(&native);
  if (fd < 0) return Fail(interp, path, errno);
  struct stat st;
  std::string window;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else {
    size_t n = size_t(st.st_size) < kWindow ? size_t(st.st_size) : kWindow;
    window.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd, &window[got], n - got, off_t(st.st_size) - off_t(n) + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err = r < 0 ? errno : EIO;
        break;
      }
      got += size_t(r);
    }
  }
  close(fd);
  if (err != 0) return Fail(interp, path, err);
  std::string marker = velmoxos::TailMarker();
  size_t at = window.find(marker);
  const char *bytes = at == std::string::npos ? "" : window.data() + at + marker.size();
  size_t len = at == std::string::npos ? 0 : window.size() - at - marker.size();
  Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes), int(len)));
  return TCL_OK;
}
