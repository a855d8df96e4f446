// ::velmox::archive (see archivechan.h). The search follows
// velmoxMkFindBeginning step by step, so that the boot finds the same
// archive a payload's own call finds: the tail marker's first occurrence in
// the last 32 KiB, the 16-byte trailer before it, the header's magic.
#include "app/archivechan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "oscmd/marker.h"

namespace {

constexpr int64_t kWindow = 32768;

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

bool ReadAt(int fd, int64_t pos, size_t n, std::string *out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, &(*out)[got], n - got, off_t(pos + int64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  out->resize(got);
  return got == n;
}

uint32_t BigEndian(const std::string &b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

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
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Fail(interp, path, err);
  }
  const int64_t size = st.st_size;
  const int64_t window = std::min(kWindow, size);
  std::string data, trailer, magic;
  int64_t tail = 0;
  bool found = false;
  if (ReadAt(fd, size - window, size_t(window), &data)) {
    std::string marker = velmoxos::TailMarker();
    size_t at = data.find(marker);
    if (at != std::string::npos) tail = window - int64_t(at);
    // A marker too close to the start leaves no room for a trailer: the
    // seek before it fails.
    if (tail + 16 > size) {
      close(fd);
      return Fail(interp, path, EINVAL);
    }
    if (ReadAt(fd, size - tail - 16, 16, &trailer) && BigEndian(trailer, 0) == 0x80000000u &&
        (BigEndian(trailer, 8) >> 24) == 0x80) {
      int64_t length = int32_t(BigEndian(trailer, 4));
      int64_t start = size - 16 - length - tail;
      if (start < 0) {
        close(fd);
        return Fail(interp, path, EINVAL);
      }
      found = ReadAt(fd, start, 2, &magic) && (magic == "JL" || magic == "LJ");
      if (found) {
        Slice *s = new Slice{fd, start, size - tail - start};
        char name[40];
        std::snprintf(name, sizeof name, "velmoxarchive%d", fd);
        Tcl_Channel chan = Tcl_CreateChannel(&kSliceType, name, s, TCL_READABLE);
        Tcl_RegisterChannel(interp, chan);
        // Few, large reads: an archive is read whole.
        Tcl_SetChannelBufferSize(chan, s->left > (1 << 20) ? 65536 : 16384);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
        return TCL_OK;
      }
    }
  }
  close(fd);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

}  // namespace

void ArchiveCommandInit(Tcl_Interp *interp) {
  Tcl_CreateObjCommand(interp, "::velmox::archive", ArchiveObjCmd, nullptr, nullptr);
}
