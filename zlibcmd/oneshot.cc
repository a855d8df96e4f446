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

int ZlibDecompress(Tcl_Interp *interp, Tcl_Obj *out, const unsigned char *data, int len,
                   int windowBits, int32_t bufSize, int32_t maxBuffer) {
  if (bufSize <= 0) return ZlibFailMsg(interp, "invalid buffer size");
  const int64_t ceiling = ZlibInflateCeiling(len);
  bool useCeiling = true;
  for (;;) {
    const int size = useCeiling && bufSize > ceiling ? int(ceiling) : bufSize;
    z_stream zs{};
    zs.next_out = Tcl_SetByteArrayLength(out, size);
    zs.avail_out = uInt(size);
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = uInt(len);
    int code = inflateInit2_(&zs, windowBits, ZLIB_VERSION, int(sizeof zs));
    if (code != Z_OK) return ZlibFail(interp, code);
    code = inflate(&zs, Z_FINISH);
    if (code == Z_STREAM_END) {
      code = inflateEnd(&zs);
      if (code != Z_OK) return ZlibFail(interp, code);
      Tcl_SetByteArrayLength(out, int(zs.total_out));  // bytes after the stream are ignored
      return TCL_OK;
    }
    inflateEnd(&zs);
    if (code == Z_OK) code = Z_BUF_ERROR;
    // Buffer error with space left: the input ended before the stream did.
    if (code != Z_BUF_ERROR || zs.avail_out != 0) return ZlibFail(interp, code);
    Tcl_SetByteArrayLength(out, 0);
    if (size < bufSize) {
      useCeiling = false;  // the ceiling proved too low: retry with the size asked for
      continue;
    }
    if (bufSize > maxBuffer / 2) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf(
          "decompressed data too large: buffer would exceed %d bytes", int(maxBuffer)));
      return TCL_ERROR;
    }
    bufSize *= 2;  // start again from the beginning with twice the space
  }
}
