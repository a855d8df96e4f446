// The channel type of pieces.
#include "piece/piece_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "integrity/checksum.h"

namespace piece {
namespace {

// Stored bytes are read in pieces of this size (compressed pieces, and the
// stretch skipped by a seek that must be checked after all).
constexpr size_t kRead = 256 << 10;
// Deflate cannot expand one byte to more than 1032 bytes.
constexpr uint64_t kMaxExpansion = 1032;

// Checksum of the stored bytes' prefix read so far: bytes read again after
// a seek back are not counted twice, bytes beyond a gap wait.
class PrefixSum {
 public:
  void Feed(uint64_t at, const char *p, size_t n) {
    if (at > done_ || at + n <= done_) return;
    size_t skip = size_t(done_ - at);
    sum_.Update(p + skip, n - skip);
    done_ += n - skip;
  }
  uint64_t done() const { return done_; }
  uint64_t Digest() { return sum_.Digest(); }

 private:
  integrity::Hasher sum_;
  uint64_t done_ = 0;
};

class Piece {
 public:
  Piece(int fd, uint64_t start, const PieceRef &ref, Tcl_Interp *interp, DamageNote note)
      : fd_(fd), start_(start), ref_(ref), interp_(interp), note_(note) {
    if (interp_ != nullptr) Tcl_Preserve(interp_);
  }
  ~Piece() {
    if (timer_ != nullptr) Tcl_DeleteTimerHandler(timer_);
    if (zOpen_) inflateEnd(&z_);
    close(fd_);
    if (interp_ != nullptr) Tcl_Release(interp_);
  }
  Piece(const Piece &) = delete;
  Piece &operator=(const Piece &) = delete;

  void SetChannel(Tcl_Channel chan) { chan_ = chan; }
  bool compressed() const { return ref_.stored != ref_.length; }

  int Input(char *buf, int toRead, int *errorCode) {
    if (damaged_) return Fail(errorCode);
    if (toRead <= 0 || pos_ >= ref_.length) return 0;
    size_t want = size_t(std::min<uint64_t>(uint64_t(toRead), ref_.length - pos_));
    int got = compressed() ? Expand(buf, want, errorCode) : Copy(buf, want, errorCode);
    if (got < 0) return got;
    pos_ += uint64_t(got);
    if (pos_ == ref_.length && !Finish()) return Fail(errorCode);
    return got;
  }

  Tcl_WideInt Seek(Tcl_WideInt offset, int mode, int *errorCode) {
    Tcl_WideInt base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? Tcl_WideInt(pos_) : Tcl_WideInt(ref_.length);
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
      *errorCode = EINVAL;
      return -1;
    }
    pos_ = uint64_t(base + offset);
    return Tcl_WideInt(pos_);
  }

  // Damage found but not yet reported to a reader: reported at close.
  int Close(Tcl_Interp *interp) {
    if (!damaged_ || reported_) return 0;
    if (interp != nullptr) Tcl_SetChannelErrorInterp(interp, DamageError());
    Note();
    return EIO;
  }

  void Watch(int mask) {
    mask_ = mask;
    if ((mask & TCL_READABLE) && timer_ == nullptr) {
      timer_ = Tcl_CreateTimerHandler(0, Ready, this);
    } else if (!(mask & TCL_READABLE) && timer_ != nullptr) {
      Tcl_DeleteTimerHandler(timer_);
      timer_ = nullptr;
    }
  }

 private:
  static void Ready(ClientData data) {
    Piece *p = static_cast<Piece *>(data);
    p->timer_ = nullptr;
    if (!(p->mask_ & TCL_READABLE)) return;
    p->timer_ = Tcl_CreateTimerHandler(0, Ready, p);
    Tcl_NotifyChannel(p->chan_, TCL_READABLE);
  }

  // Plain stored bytes: read where they are.
  int Copy(char *buf, size_t want, int *errorCode) {
    if (!ReadStored(pos_, buf, want)) return Fail(errorCode);
    sum_.Feed(pos_, buf, want);
    return int(want);
  }

  // Compressed: expanded from the start, or from where the last read
  // ended; a seek back starts over.
  int Expand(char *buf, size_t want, int *errorCode) {
    if ((!zOpen_ || pos_ < out_) && !Restart()) return Fail(errorCode);
    // Reaching a position further on: expand and drop what lies before it.
    std::vector<char> scratch;
    while (out_ < pos_) {
      scratch.resize(size_t(std::min<uint64_t>(kRead, pos_ - out_)));
      if (!Inflate(&scratch[0], scratch.size())) return Fail(errorCode);
    }
    if (!Inflate(buf, want)) return Fail(errorCode);
    return int(want);
  }

  bool Restart() {
    if (ref_.length > ref_.stored * kMaxExpansion + 64) return Damage();
    if (zOpen_) {
      inflateReset(&z_);
    } else {
      z_ = z_stream{};
      if (inflateInit(&z_) != Z_OK) return Damage();
      zOpen_ = true;
    }
    in_.resize(size_t(std::min<uint64_t>(kRead, ref_.stored)));
    inAt_ = 0;
    out_ = 0;
    ended_ = false;
    z_.avail_in = 0;
    return true;
  }

  // Fills buf with exactly `want` expanded bytes (the caller keeps within
  // the length), reading stored bytes as needed.
  bool Inflate(char *buf, size_t want) {
    z_.next_out = reinterpret_cast<Bytef *>(buf);
    z_.avail_out = uInt(want);
    while (z_.avail_out > 0) {
      if (ended_) return Damage();  // shorter than its length
      if (z_.avail_in == 0 && !Refill()) return false;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return Damage();
      }
    }
    out_ += want;
    return true;
  }

  bool Refill() {
    // The stored bytes end before their expansion does.
    if (inAt_ >= ref_.stored) return Damage();
    size_t n = size_t(std::min<uint64_t>(in_.size(), ref_.stored - inAt_));
    if (!ReadStored(inAt_, &in_[0], n)) return false;
    sum_.Feed(inAt_, in_.data(), n);
    inAt_ += n;
    z_.next_in = reinterpret_cast<Bytef *>(&in_[0]);
    z_.avail_in = uInt(n);
    return true;
  }

  // The file's last byte was read: the rest of the stored bytes must be
  // the end of its zlib form, and their check must hold. Stored bytes that
  // were skipped by a seek are read now.
  bool Finish() {
    if (verified_) return true;
    if (compressed()) {
      char extra[64];
      while (!ended_) {
        if (z_.avail_in == 0 && !Refill()) return false;
        z_.next_out = reinterpret_cast<Bytef *>(extra);
        z_.avail_out = sizeof extra;
        int rc = inflate(&z_, Z_NO_FLUSH);
        if (z_.avail_out != sizeof extra) return Damage();  // longer than its length
        if (rc == Z_STREAM_END) {
          ended_ = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
          return Damage();
        }
      }
      if (z_.avail_in != 0 || inAt_ != ref_.stored) return Damage();
    }
    std::vector<char> gap;
    while (sum_.done() < ref_.stored) {
      uint64_t at = sum_.done();
      gap.resize(size_t(std::min<uint64_t>(kRead, ref_.stored - at)));
      if (!ReadStored(at, &gap[0], gap.size())) return Damage();
      sum_.Feed(at, gap.data(), gap.size());
    }
    if (ref_.hasCheck && sum_.Digest() != ref_.check) return Damage();
    verified_ = true;
    return true;
  }

  // False with ioError_ set, or (for a file cut short since it was
  // opened) as damage.
  bool ReadStored(uint64_t at, char *p, size_t n) {
    uint64_t pos = start_ + at;
    while (n > 0) {
      ssize_t r = pread(fd_, p, n, off_t(pos));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ioError_ = errno;
        return false;
      }
      if (r == 0) return Damage();
      p += r;
      pos += uint64_t(r);
      n -= size_t(r);
    }
    return true;
  }

  bool Damage() {
    damaged_ = true;
    return false;
  }

  // The error that a read reports: the damage message with its error code.
  Tcl_Obj *DamageError() {
    Tcl_Obj *code[] = {Tcl_NewStringObj("VELMOX", -1), Tcl_NewStringObj("CORRUPT", -1),
                       Tcl_NewStringObj(ref_.shownPath.c_str(), -1)};
    Tcl_Obj *items[] = {Tcl_NewStringObj("-code", -1), Tcl_NewIntObj(TCL_ERROR),
                        Tcl_NewStringObj("-level", -1), Tcl_NewIntObj(0),
                        Tcl_NewStringObj("-errorcode", -1), Tcl_NewListObj(3, code),
                        Tcl_NewStringObj(ref_.message.c_str(), -1)};
    return Tcl_NewListObj(7, items);
  }

  void Note() {
    if (note_ != nullptr && interp_ != nullptr && !Tcl_InterpDeleted(interp_)) {
      note_(interp_, Tcl_NewStringObj(ref_.message.c_str(), -1));
    }
  }

  int Fail(int *errorCode) {
    if (damaged_) {
      if (chan_ != nullptr) Tcl_SetChannelError(chan_, DamageError());
      reported_ = true;
      Note();
    }
    *errorCode = damaged_ || ioError_ == 0 ? EIO : ioError_;
    ioError_ = 0;
    return -1;
  }

  int fd_;
  uint64_t start_;  // the stored bytes' offset in the installer
  PieceRef ref_;
  Tcl_Interp *interp_;
  DamageNote note_;
  Tcl_Channel chan_ = nullptr;
  Tcl_TimerToken timer_ = nullptr;
  int mask_ = 0;
  int ioError_ = 0;
  uint64_t pos_ = 0;  // read position in the file
  PrefixSum sum_;
  bool damaged_ = false, reported_ = false, verified_ = false;
  // Expansion state: stored bytes read up to inAt_, expanded up to out_.
  z_stream z_{};
  bool zOpen_ = false, ended_ = false;
  std::vector<char> in_;
  uint64_t inAt_ = 0, out_ = 0;
};

int CloseProc(ClientData data, Tcl_Interp *interp) {
  Piece *p = static_cast<Piece *>(data);
  int rc = p->Close(interp);
  delete p;
  return rc;
}

int Close2Proc(ClientData data, Tcl_Interp *interp, int flags) {
  if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
  return CloseProc(data, interp);
}

int InputProc(ClientData data, char *buf, int toRead, int *errorCode) {
  return static_cast<Piece *>(data)->Input(buf, toRead, errorCode);
}

int OutputProc(ClientData, const char *, int, int *errorCode) {
  *errorCode = EBADF;
  return -1;
}

Tcl_WideInt WideSeekProc(ClientData data, Tcl_WideInt offset, int mode, int *errorCode) {
  return static_cast<Piece *>(data)->Seek(offset, mode, errorCode);
}

int SeekProc(ClientData data, long offset, int mode, int *errorCode) {
  Tcl_WideInt at = WideSeekProc(data, offset, mode, errorCode);
  if (at > Tcl_WideInt(LONG_MAX)) {
    *errorCode = EOVERFLOW;
    return -1;
  }
  return int(at);
}

// A piece is always ready to be read, like a file: interest in reading is
// answered at once, from the event loop.
void WatchProc(ClientData data, int mask) { static_cast<Piece *>(data)->Watch(mask); }

int GetHandleProc(ClientData, int, ClientData *) { return TCL_ERROR; }

int BlockModeProc(ClientData, int) { return 0; }

const Tcl_ChannelType kPieceType = {
    "velmoxpiece",
    TCL_CHANNEL_VERSION_5,
    CloseProc,
    InputProc,
    OutputProc,
    SeekProc,
    nullptr,  // set option
    nullptr,  // get option
    WatchProc,
    GetHandleProc,
    Close2Proc,
    BlockModeProc,
    nullptr,  // flush
    nullptr,  // handler
    WideSeekProc,
    nullptr,  // thread action
    nullptr,  // truncate
};

}  // namespace

Tcl_Channel OpenPiece(Tcl_Interp *interp, const PieceRef &ref, DamageNote note) {
  int fd = open(ref.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (interp != nullptr) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot read \"%s\": %s", ref.file.c_str(), Tcl_ErrnoMsg(errno)));
      Tcl_SetErrorCode(interp, "POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(errno), nullptr);
    }
    return nullptr;
  }
  uint64_t archive = 0;
  // The stored bytes lie before the archive; a row that says otherwise, or
  // a length its stored bytes cannot hold, is damage.
  bool sound = ArchiveStart(fd, &archive) && ref.at <= archive && ref.stored <= ref.at &&
               (ref.stored == ref.length || ref.length <= ref.stored * kMaxExpansion + 64);
  if (!sound) {
    close(fd);
    if (interp != nullptr) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(ref.message.c_str(), -1));
      Tcl_SetErrorCode(interp, "VELMOX", "CORRUPT", ref.shownPath.c_str(), nullptr);
      if (note != nullptr) note(interp, Tcl_NewStringObj(ref.message.c_str(), -1));
    }
    Tcl_SetErrno(EIO);
    return nullptr;
  }
  Piece *p = new Piece(fd, archive - ref.at, ref, interp, note);
  char name[40];
  static_assert(sizeof(void *) <= 8, "channel names hold a pointer");
  snprintf(name, sizeof name, "piece%p", static_cast<void *>(p));
  Tcl_Channel chan = Tcl_CreateChannel(&kPieceType, name, p, TCL_READABLE);
  p->SetChannel(chan);
  // Large reads: fewer calls for a copy.
  Tcl_SetChannelBufferSize(chan, 256 << 10);
  return chan;
}

}  // namespace piece
