// The channel of an opened kit file (see channel.h).
#include "kitfs/channel.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kitfs {
namespace {

// One open file: its whole contents and the read position, which a seek may leave past the end.
struct Open {
  std::string bytes;
  Tcl_WideInt pos = 0;
};

int Close(ClientData data, Tcl_Interp *) {
  delete static_cast<Open *>(data);
  return 0;
}

int Input(ClientData data, char *buf, int toRead, int *errorCode) {
  Open *o = static_cast<Open *>(data);
  *errorCode = 0;
  Tcl_WideInt left = Tcl_WideInt(o->bytes.size()) - o->pos;
  // A position at or past the end reads as end of file.
  if (left <= 0 || toRead <= 0) return 0;
  int n = int(std::min<Tcl_WideInt>(left, toRead));
  std::memcpy(buf, o->bytes.data() + o->pos, size_t(n));
  o->pos += n;
  return n;
}

int Output(ClientData, const char *, int, int *errorCode) {
  *errorCode = EBADF;
  return -1;
}

Tcl_WideInt WideSeek(ClientData data, Tcl_WideInt offset, int mode, int *errorCode) {
  Open *o = static_cast<Open *>(data);
  // SEEK_SET, like any other mode, counts from 0.
  Tcl_WideInt base = mode == SEEK_CUR ? o->pos : mode == SEEK_END ? Tcl_WideInt(o->bytes.size()) : 0;
  // base is at most a file's size: no overflow on the way to a refusal.
  if ((offset > 0 && base > std::numeric_limits<Tcl_WideInt>::max() - offset) || base + offset < 0) {
    *errorCode = EINVAL;
    return -1;
  }
  o->pos = base + offset;
  *errorCode = 0;
  return o->pos;
}

int Seek(ClientData data, long offset, int mode, int *errorCode) {
  return int(WideSeek(data, offset, mode, errorCode));
}

// The bytes are always ready, so there is nothing to watch and no operating-system handle to give.
void Watch(ClientData, int) {}

int GetHandle(ClientData, int, ClientData *) { return TCL_ERROR; }

// These are the positional slots of a version 5 channel type; Seek fills the narrow seek slot,
// WideSeek the wide one, and the unused slots stay null.
const Tcl_ChannelType kType = {
    "velmoxkit", TCL_CHANNEL_VERSION_5, Close, Input, Output, Seek, nullptr, nullptr, Watch, GetHandle,
    nullptr,     nullptr,               nullptr, nullptr, WideSeek, nullptr, nullptr,
};

}  // namespace

Tcl_Channel OpenBytesChannel(std::string bytes) {
  Open *o = new Open{std::move(bytes), 0};
  size_t size = o->bytes.size();
  char name[32];
  // The Open's address makes the name unique among the open channels.
  std::snprintf(name, sizeof name, "velmoxkit%p", static_cast<void *>(o));
  Tcl_Channel chan = Tcl_CreateChannel(&kType, name, o, TCL_READABLE);
  Tcl_SetChannelOption(nullptr, chan, "-encoding", "utf-8");
  // Whole files in few reads.
  size_t buffer = std::min<size_t>(std::max<size_t>(size + 1, 4096), 1 << 20);
  Tcl_SetChannelBufferSize(chan, int(buffer));
  return chan;
}

}  // namespace kitfs
