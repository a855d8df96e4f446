// mk::channel: a byte property of one row as a Tcl channel. The channel
// keeps the row's cursor text and finds the value again on every access, so
// it never holds on to data that a restructure, close or rollback replaced.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "commands.h"
#include "path.h"
#include "values.h"
#include "workspace.h"

namespace mk4tcl {

namespace {

std::atomic<long> channelCounter{0};

// A value is never larger than a datafile can hold.
constexpr Tcl_WideInt kMaxValue = 0x7FFFFFFF;

struct MemoChannel {
  std::weak_ptr<Workspace *> ws;  // gone once the interpreter is deleted
  std::string cursor;
  std::string prop;
  Tcl_WideInt pos = 0;
  Tcl_Channel chan = nullptr;
  int watchMask = 0;
  Tcl_TimerToken timer = nullptr;
};

// Finds the channel's row and property again; false (errno-style code in
// *err) when they are gone.
bool Find(MemoChannel *mc, int *err, Path *p, size_t *col) {
  auto ws = mc->ws.lock();
  if (!ws) {
    *err = EBADF;
    return false;
  }
  Resolve(*ws, mc->cursor, p);
  int c = p->view->find(mc->prop);
  if (!p->HasRow(p->row) || c < 0 || p->view->layout()->props[c].type != mk::Type::kBytes) {
    *err = EIO;
    return false;
  }
  *col = static_cast<size_t>(c);
  return true;
}

// The value to read. Channel procedures are called by Tcl, outside any
// command: a value of a damaged datafile becomes a read error here.
bool ReadValue(MemoChannel *mc, int *err, std::string_view *out) {
  try {
    Path p;
    size_t col;
    if (!Find(mc, err, &p, &col)) return false;
    *out = p.view->getBytes(static_cast<size_t>(p.row), col);
    return true;
  } catch (const std::bad_alloc &) {
    *err = ENOMEM;
  } catch (const std::exception &) {
    *err = EIO;
  }
  return false;
}

// The value to change, or null.
mk::Bytes *EditValue(MemoChannel *mc, int *err) {
  try {
    Path p;
    size_t col;
    if (!Find(mc, err, &p, &col)) return nullptr;
    p.Touch();
    return &p.view->column(col).bytes[static_cast<size_t>(p.row)];
  } catch (const std::bad_alloc &) {
    *err = ENOMEM;
  } catch (const std::exception &) {
    *err = EIO;
  }
  return nullptr;
}

int CloseProc(ClientData cd, Tcl_Interp *) {
  auto *mc = static_cast<MemoChannel *>(cd);
  if (mc->timer) Tcl_DeleteTimerHandler(mc->timer);
  delete mc;
  return 0;
}

int InputProc(ClientData cd, char *buf, int toRead, int *err) {
  auto *mc = static_cast<MemoChannel *>(cd);
  std::string_view v;
  if (!ReadValue(mc, err, &v)) return -1;
  Tcl_WideInt size = static_cast<Tcl_WideInt>(v.size());
  if (mc->pos >= size) return 0;
  int n = static_cast<int>(std::min<Tcl_WideInt>(toRead, size - mc->pos));
  std::memcpy(buf, v.data() + mc->pos, static_cast<size_t>(n));
  mc->pos += n;
  return n;
}

int OutputProc(ClientData cd, const char *buf, int toWrite, int *err) {
  auto *mc = static_cast<MemoChannel *>(cd);
  // Checked before the size_t arithmetic below, which is 32-bit on i386.
  if (mc->pos > kMaxValue - toWrite) {
    *err = EFBIG;
    return -1;
  }
  mk::Bytes *v = EditValue(mc, err);
  if (!v) return -1;
  size_t pos = static_cast<size_t>(mc->pos);
  std::string *s;
  try {
    s = &v->edit();
    if (s->size() < pos + static_cast<size_t>(toWrite)) s->resize(pos + static_cast<size_t>(toWrite), '\0');
  } catch (const std::exception &) {
    *err = ENOMEM;
    return -1;
  }
  std::memcpy(&(*s)[pos], buf, static_cast<size_t>(toWrite));
  mc->pos += toWrite;
  return toWrite;
}

Tcl_WideInt WideSeekProc(ClientData cd, Tcl_WideInt offset, int mode, int *err) {
  auto *mc = static_cast<MemoChannel *>(cd);
  Tcl_WideInt base = 0;
  if (mode == SEEK_CUR) base = mc->pos;
  if (mode == SEEK_END) {
    std::string_view v;
    if (!ReadValue(mc, err, &v)) return -1;
    base = static_cast<Tcl_WideInt>(v.size());
  }
  if (offset < -base || offset > std::numeric_limits<Tcl_WideInt>::max() - base) {
    *err = EINVAL;
    return -1;
  }
  mc->pos = base + offset;
  return mc->pos;
}

int SeekProc(ClientData cd, long offset, int mode, int *err) {
  return static_cast<int>(WideSeekProc(cd, offset, mode, err));
}

// Memo channels are always ready: while someone watches, a timer keeps
// telling the channel so.
void Poll(ClientData cd) {
  auto *mc = static_cast<MemoChannel *>(cd);
  mc->timer = nullptr;
  if (!mc->watchMask) return;
  mc->timer = Tcl_CreateTimerHandler(1, Poll, mc);
  // The handlers may close the channel; nothing of mc is used after this.
  Tcl_NotifyChannel(mc->chan, mc->watchMask);
}

void WatchProc(ClientData cd, int mask) {
  auto *mc = static_cast<MemoChannel *>(cd);
  mc->watchMask = mask;
  if (mask && !mc->timer) mc->timer = Tcl_CreateTimerHandler(0, Poll, mc);
  if (!mask && mc->timer) {
    Tcl_DeleteTimerHandler(mc->timer);
    mc->timer = nullptr;
  }
}

int GetHandleProc(ClientData, int, ClientData *) { return TCL_ERROR; }
int BlockModeProc(ClientData, int) { return 0; }

Tcl_ChannelType memoChannelType = {
    "mkchannel",         TCL_CHANNEL_VERSION_5,
    CloseProc,           InputProc,
    OutputProc,          SeekProc,
    nullptr,             nullptr,
    WatchProc,           GetHandleProc,
    nullptr,             BlockModeProc,
    nullptr,             nullptr,
    WideSeekProc,        nullptr,
    nullptr,
};

}  // namespace

int ChannelCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 3 || objc > 4) return WrongArgs(interp, "mk::channel path prop ?mode?");
  Path p;
  Resolve(ws, objv[1], &p);
  // A missing row is reported before a bad mode.
  if (!p.HasRow(p.row)) return Fail(interp, "view index is out of range");
  static const char *const modes[] = {"read", "write", "append", nullptr};
  int mode = 0;
  if (objc == 4 && Tcl_GetIndexFromObj(interp, objv[3], modes, "option", 0, &mode) != TCL_OK) return TCL_ERROR;
  PropDecl decl;
  if (!ParsePropDecl(interp, Tcl_GetString(objv[2]), &decl)) return TCL_ERROR;
  if (!decl.typed) decl.type = mk::Type::kBytes;
  int col = FindOrAddProperty(&p, decl);
  if (p.view->layout()->props[col].type != mk::Type::kBytes) return Fail(interp, "unsupported property type");

  size_t row = static_cast<size_t>(p.row);
  Tcl_WideInt pos = 0;
  if (mode == 1) {
    p.view->setBytes(row, static_cast<size_t>(col), mk::Bytes());
    p.Touch();
  }
  if (mode == 2) pos = static_cast<Tcl_WideInt>(p.view->getBytes(row, static_cast<size_t>(col)).size());

  auto *mc = new MemoChannel;
  mc->ws = ws->Token();
  mc->cursor = p.Cursor(p.row);
  mc->prop = p.view->layout()->props[col].name;
  mc->pos = pos;
  int mask = mode == 0 ? TCL_READABLE : mode == 1 ? TCL_WRITABLE : (TCL_READABLE | TCL_WRITABLE);
  std::string name = "mk" + std::to_string(++channelCounter);
  mc->chan = Tcl_CreateChannel(&memoChannelType, name.c_str(), mc, mask);
  Tcl_RegisterChannel(interp, mc->chan);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name.c_str(), -1));
  return TCL_OK;
}

}  // namespace mk4tcl
