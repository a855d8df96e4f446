#include "oneshot.h"

#include <climits>
#include <zlib.h>

#include "inflate_ceiling.h"
#include "zerror.h"

namespace {

constexpr int kMemLevel = 9;  // the library's largest, for the best ratio

}  // namespace

int ZlibCompressBound(int len) {
  const int64_t bound = int64_t(len) + len / 1000 + 12;
  return bound > INT_MAX ? INT_MAX : int(bound);
}

int ZlibCompress(Tcl_Interp *interp, Tcl_Obj *out, const unsigned char *data, int len,
                 int level, int windowBits) {
  const int bound = ZlibCompressBound(len);
  z_stream zs{};  // null zalloc/zfree/opaque: the library's own allocator
  zs.next_out = Tcl_SetByteArrayLength(out, bound);
  zs.avail_out = uInt(bound);
  zs.next_in = const_cast<Bytef *>(data);
  zs.avail_in = uInt(len);
  int code = deflateInit2_(&zs, level, Z_DEFLATED, windowBits, kMemLevel, Z_DEFAULT_STRATEGY,
                           ZLIB_VERSION, int(sizeof zs));
  if (code != Z_OK) return ZlibFail(interp, code);
  code = deflate(&zs, Z_FINISH);
  if (code == Z_STREAM_END) {
    code = deflateEnd(&zs);
    if (code != Z_OK) return ZlibFail(interp, code);
    Tcl_SetByteArrayLength(out, int(zs.total_out));
    return TCL_OK;
  }
  deflateEnd(&zs);  // its code says nothing more than deflate's
  // Z_OK from Z_FINISH means the output did not fit in the bound.
  return ZlibFail(interp, code == Z_OK ? Z_BUF_ERROR : code);
}

namespace {

// An inflate stream that is ended whichever way the call returns.
class Inflater {
 public:
  ~Inflater() {
    if (live_) inflateEnd(&zs);
  }
  int Init(int windowBits) {
    int code = inflateInit2_(&zs, windowBits, ZLIB_VERSION, int(sizeof zs));
    live_ = code == Z_OK;
    return code;
  }
  int End() {
    live_ = false;
    return inflateEnd(&zs);
  }
  z_stream zs{};  // null zalloc/zfree/opaque: the library's own allocator

 private:
  bool live_ = false;
};

}  // namespace

int ZlibDecompress(Tcl_Interp *interp, Tcl_Obj *out, const unsigned char *data, int len,
                   int windowBits, int32_t bufSize, int32_t maxBuffer) {
  if (bufSize <= 0) return ZlibFailMsg(interp, "invalid buffer size");
  const int64_t ceiling = ZlibInflateCeiling(len);
  bool useCeiling = true;
  Inflater inf;
  z_stream &zs = inf.zs;
  zs.next_in = const_cast<Bytef *>(data);
  zs.avail_in = uInt(len);
  int code = inf.Init(windowBits);
  if (code != Z_OK) return ZlibFail(interp, code);
  for (;;) {
    // The buffer sizes are those of a fresh start with each size in turn
    // (the doubling, capped at what the input can expand to); only the
    // inflating goes on from where the full buffer stopped it, into the
    // same value grown. The output is the same: the stream keeps its state
    // and its window, and everything before stays in place.
    const int size = useCeiling && bufSize > ceiling ? int(ceiling) : bufSize;
    unsigned char *base = Tcl_SetByteArrayLength(out, size);
    zs.next_out = base + zs.total_out;
    zs.avail_out = uInt(size - int(zs.total_out));
    code = inflate(&zs, Z_FINISH);
    if (code == Z_STREAM_END) {
      code = inf.End();
      if (code != Z_OK) return ZlibFail(interp, code);
      Tcl_SetByteArrayLength(out, int(zs.total_out));  // bytes after the stream are ignored
      return TCL_OK;
    }
    if (code == Z_OK) code = Z_BUF_ERROR;
    // Buffer error with space left: the input ended before the stream did.
    if (code != Z_BUF_ERROR || zs.avail_out != 0) return ZlibFail(interp, code);
    if (size < bufSize) {
      useCeiling = false;  // the ceiling proved too low: the size asked for
      continue;
    }
    if (bufSize > maxBuffer / 2) {
      Tcl_SetByteArrayLength(out, 0);
      Tcl_SetObjResult(interp, Tcl_ObjPrintf(
          "decompressed data too large: buffer would exceed %d bytes", int(maxBuffer)));
      return TCL_ERROR;
    }
    bufSize *= 2;
  }
}
