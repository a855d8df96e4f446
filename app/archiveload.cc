// ::velmox::loadarchive (see archiveload.h).
#include "app/archiveload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "kitfs/archivemap.h"
#include "kitfs/findarchive.h"
#include "mk4tcl/loadimage.h"
#include "sysio/sysio.h"

namespace {

int Fail(Tcl_Interp *interp, const char *path, int err) {
  Tcl_SetErrno(err);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read \"%s\": %s", path, Tcl_PosixError(interp)));
  return TCL_ERROR;
}

// The archive's bytes read into memory of their own, for a kit file that
// is not the running program. Null with errno set on failure.
std::shared_ptr<const void> ReadArchive(int fd, const kitfs::ArchivePlace &place, std::string_view *bytes) {
  if (uint64_t(place.length) > SIZE_MAX) {
    errno = EFBIG;
    return nullptr;
  }
  std::shared_ptr<char> buf(static_cast<char *>(std::malloc(size_t(place.length) + 1)), std::free);
  if (!buf) {
    errno = ENOMEM;
    return nullptr;
  }
  ssize_t got = sysio::preadFull(fd, buf.get(), size_t(place.length), uint64_t(place.start));
  if (got < 0) return nullptr;
  // A file that shrank since the archive was found delivers less, which
  // the load reports as an archive cut short.
  *bytes = std::string_view(buf.get(), size_t(got));
  return buf;
}

int LoadArchiveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "tag path");
    return TCL_ERROR;
  }
  const char *path = Tcl_GetString(objv[2]);
  Tcl_DString native;
  Tcl_UtfToExternalDString(nullptr, path, -1, &native);
  sysio::Fd fd(open(Tcl_DStringValue(&native), O_RDONLY | O_CLOEXEC));
  Tcl_DStringFree(&native);
  if (!fd.valid()) return Fail(interp, path, errno);
  kitfs::ArchivePlace place;
  int found = kitfs::FindArchive(fd.get(), &place);
  if (found < 0) return Fail(interp, path, errno);
  if (found == 0) {
    Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
    return TCL_OK;
  }
  // A damaged trailer can announce a negative length: that is plain end
  // of data, an archive of no bytes, which the load reports as damaged.
  if (place.length < 0) place.length = 0;
  std::string_view bytes;
  std::shared_ptr<const void> keep = kitfs::MapRunningArchive(fd.get(), place, &bytes);
  if (!keep && !(keep = ReadArchive(fd.get(), place, &bytes))) return Fail(interp, path, errno);
  if (mk4tcl::LoadImage(interp, Tcl_GetString(objv[1]), bytes, std::move(keep)) != TCL_OK) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
  return TCL_OK;
}

}  // namespace

void ArchiveCommandInit(Tcl_Interp *interp) {
  Tcl_CreateObjCommand(interp, "::velmox::loadarchive", LoadArchiveObjCmd, nullptr, nullptr);
}
