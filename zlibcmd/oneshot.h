#pragma once
// One-shot compression and decompression written straight into a Tcl value.
#include <tcl.h>
#include <cstdint>

// Largest buffer a decompression attempt may use: a byte array's length is an int.
constexpr int32_t kZlibMaxBuffer = INT32_MAX;

// Output space given to the single deflate call for len input bytes:
// len + len/1000 + 12, clamped to the largest byte array.
int ZlibCompressBound(int len);

// Compresses data[0..len) with one deflate(Z_FINISH) call into out, which
// must be unshared; windowBits 15 writes the zlib format, -15 raw deflate.
// On failure returns TCL_ERROR with zError's text as interp's result, and
// out's contents are unspecified.
int ZlibCompress(Tcl_Interp *interp, Tcl_Obj *out, const unsigned char *data, int len,
                 int level, int windowBits);

// Decompresses data[0..len) into out (unshared), starting with a buffer of
// bufSize bytes and doubling it while the output fills it; inflating goes on
// into the grown buffer instead of starting again. Fails with "invalid
// buffer size" for bufSize <= 0, and with a message naming the limit when a
// doubled size would pass maxBuffer (a parameter so that tests can lower
// it). No buffer is larger than the input could possibly expand to.
int ZlibDecompress(Tcl_Interp *interp, Tcl_Obj *out, const unsigned char *data, int len,
                   int windowBits, int32_t bufSize, int32_t maxBuffer = kZlibMaxBuffer);
