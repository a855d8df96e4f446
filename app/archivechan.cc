// ::velmox::archive (see archivechan.h).
#include "app/archivechan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kitfs/findarchive.h"

namespace {

// The channel's state: the file and the part of it still to deliver.
struct Slice {
  int fd;
  int64_t pos, left;
};

int Close(ClientData data, Tcl_Interp *) {
  Slice *s = static_cast<Slice *>(data);
  close(s->fd);
  delete s;
  return 0;
}

int Input(ClientData data, char *buf, int toRead, int *errorCode) {
  Slice *s = static_cast<Slice *>(data);
  *errorCode = 0;
  // A damaged trailer can announce a negative length: that is plain end
  // of data, not a read error.
  int64_t n = std::min<int64_t>(toRead, s->left);
  if (n <= 0) return 0;
  ssize_t got;
  do {
    got = pread(s->fd, buf, size_t(n), off_t(s->pos));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    *errorCode = errno;
    return -1;
  }
  s->pos += got;
  s->left -= got;
  return int(got);
}

int Output(ClientData, const char *, int, int *errorCode) {
  *errorCode = EBADF;
  return -1;
}

void Watch(ClientData, int) {}

int GetHandle(ClientData, int, ClientData *) { return TCL_ERROR; }

const Tcl_ChannelType kSliceType = {
    "velmoxarchive", TCL_CHANNEL_VERSION_5, Close, Input, Output, nullptr, nullptr, nullptr, Watch, GetHandle,
    nullptr,         nullptr,               nullptr, nullptr, nullptr, nullptr, nullptr,
};

int Fail(Tcl_Interp *interp, const char *path, int err) {
  Tcl_SetErrno(err);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read \"%s\": %s", path, Tcl_PosixError(interp)));
  return TCL_ERROR;
}

int ArchiveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  const char *path = Tcl_GetString(objv[1]);
  Tcl_DString native;
  Tcl_UtfToExternalDString(nullptr, path, -1, &native);
  int fd = open(Tcl_DStringValue(&native), O_RDONLY | O_CLOEXEC);
  Tcl_DStringFree(&native);
  if (fd < 0) return Fail(interp, path, errno);
  kitfs::ArchivePlace place;
  int found = kitfs::FindArchive(fd, &place);
  if (found < 0) {
    int err = errno;
    close(fd);
    return Fail(interp, path, err);
  }
  if (found > 0) {
    Slice *s = new Slice{fd, place.start, place.length};
    char name[40];
    std::snprintf(name, sizeof name, "velmoxarchive%d", fd);
    Tcl_Channel chan = Tcl_CreateChannel(&kSliceType, name, s, TCL_READABLE);
    Tcl_RegisterChannel(interp, chan);
    // Pieces that the storage's reader copies on at once: larger ones
    // only cost fresh memory (page faults) for large archives.
    Tcl_SetChannelBufferSize(chan, s->left > (1 << 20) ? 65536 : 16384);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
  }
  close(fd);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

}  // namespace

void ArchiveCommandInit(Tcl_Interp *interp) {
  Tcl_CreateObjCommand(interp, "::velmox::archive", ArchiveObjCmd, nullptr, nullptr);
}
