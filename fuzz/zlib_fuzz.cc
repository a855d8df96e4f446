// Fuzz target of the zlib command's decompression: the real `zlib decompress`
// / `zlib inflate` and a streaming command made by `zlib sdecompress` /
// `zlib sinflate`, run in an interpreter, are compared with the compression
// library called directly over the same bytes.
//
// Input: byte 0 picks the format (bit 0: raw deflate), the one-shot buffer
// size (bits 1-3) and whether the stream creation gets a fourth word (bit 4);
// byte 1 picks the drain count; byte 2 holds n (low 3 bits) and the next n
// bytes are the sizes of the pieces given to `fill` (each byte + 1, in turn);
// the rest is the compressed data.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/tclinterp.h"
#include "zlibcmd.h"

namespace {

Tcl_Interp *interp;

struct Reference {
  int code;          // Z_STREAM_END when the data decompressed whole
  std::string out;   // everything the library produced, also before an error
  size_t trailing;   // input bytes after the end of the stream
};

Reference inflateDirectly(const uint8_t *data, size_t size, int windowBits) {
  Reference r{Z_OK, {}, 0};
  z_stream z{};
  FUZZ_CHECK(inflateInit2(&z, windowBits) == Z_OK, "inflateInit2");
  z.next_in = const_cast<Bytef *>(data);
  z.avail_in = static_cast<uInt>(size);
  static std::vector<char> buf(1 << 16);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef *>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    r.out.append(buf.data(), buf.size() - z.avail_out);
    if (rc == Z_OK && z.avail_out == 0) continue;
    // Progress stopped with room left: the input ended before the stream.
    r.code = (rc == Z_OK) ? Z_BUF_ERROR : rc;
    break;
  }
  r.trailing = z.avail_in;
  inflateEnd(&z);
  return r;
}

std::string resultBytes() {
  int len = 0;
  unsigned char *p = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &len);
  return std::string(reinterpret_cast<char *>(p), len);
}

void oneShot(bool raw, int sizeSel, const uint8_t *data, size_t size, const Reference &ref) {
  static const long kSizes[] = {0, 1, 2, 7, 100, 16384, -5, 0};
  std::vector<Tcl_Obj *> words = {fuzz::strObj("zlib"), fuzz::strObj(raw ? "inflate" : "decompress"),
                                  fuzz::bytesObj(data, size)};
  bool invalid = sizeSel >= 6;
  if (sizeSel != 0) words.push_back(fuzz::intObj(kSizes[sizeSel]));
  int code = fuzz::call(interp, words);
  std::string msg = Tcl_GetStringResult(interp);
  if (invalid) {
    FUZZ_CHECK(code == TCL_ERROR && msg == "invalid buffer size", "buffer size not refused");
  } else if (ref.code == Z_STREAM_END) {
    FUZZ_CHECK(code == TCL_OK, "one-shot refuses data the library decompresses");
    FUZZ_CHECK(resultBytes() == ref.out, "one-shot output differs from the library's");
  } else {
    FUZZ_CHECK(code == TCL_ERROR, "one-shot accepts data the library refuses");
    FUZZ_CHECK(msg == zError(ref.code), "one-shot reports another error than the library");
  }
  Tcl_ResetResult(interp);
}

void streaming(bool raw, bool fourth, size_t count, const std::vector<size_t> &pieces,
               const uint8_t *data, size_t size, const Reference &ref) {
  std::vector<Tcl_Obj *> create = {fuzz::strObj("zlib"), fuzz::strObj(raw ? "sinflate" : "sdecompress"),
                                   fuzz::strObj("::fuzzStream")};
  if (fourth) create.push_back(fuzz::intObj(7));
  FUZZ_CHECK(fuzz::call(interp, create) == TCL_OK, "stream creation failed");

  std::string out;
  std::string error;
  size_t pos = 0, lastStart = 0, piece = 0, drains = 0;
  bool gaveUp = false;
  while (error.empty() && !gaveUp && (pos < size || piece == 0)) {
    size_t n = size - pos;
    if (!pieces.empty()) n = std::min(n, pieces[piece % pieces.size()]);
    piece++;
    lastStart = pos;
    FUZZ_CHECK(fuzz::call(interp, {fuzz::strObj("::fuzzStream"), fuzz::strObj("fill"),
                                   fuzz::bytesObj(data + pos, n)}) == TCL_OK, "fill failed");
    pos += n;
    for (;;) {
      if (++drains > 4000) { gaveUp = true; break; }
      if (fuzz::call(interp, {fuzz::strObj("::fuzzStream"), fuzz::strObj("drain"),
                              fuzz::intObj(static_cast<long>(count))}) != TCL_OK) {
        std::string msg = Tcl_GetStringResult(interp);
        // No progress possible is how a drain reports that it wants input.
        if (msg != "buffer error") error = msg;
        break;
      }
      std::string got = resultBytes();
      FUZZ_CHECK(got.size() <= count, "drain returned more than asked");
      out += got;
      if (got.size() < count) break;
    }
  }
  long pending = -1;
  if (fuzz::call(interp, {fuzz::strObj("::fuzzStream"), fuzz::strObj("fill")}) == TCL_OK)
    Tcl_GetLongFromObj(nullptr, Tcl_GetObjResult(interp), &pending);
  fuzz::call(interp, {fuzz::strObj("rename"), fuzz::strObj("::fuzzStream"), fuzz::strObj("")});
  Tcl_ResetResult(interp);
  if (gaveUp) return;

  FUZZ_CHECK(out.size() <= ref.out.size() && ref.out.compare(0, out.size(), out) == 0,
             "streamed output is not what the library produces");
  if (ref.code == Z_STREAM_END) {
    FUZZ_CHECK(error.empty(), "streaming refuses data the library decompresses");
    FUZZ_CHECK(out == ref.out, "streamed output is incomplete");
    size_t end = size - ref.trailing;
    FUZZ_CHECK(pending == static_cast<long>(size - std::max(lastStart, end)),
               "bytes after the stream are not left pending");
  } else if (ref.code == Z_BUF_ERROR) {
    FUZZ_CHECK(error.empty(), "streaming reports an error on data that only ends early");
    FUZZ_CHECK(out == ref.out, "streaming held back output of data that ends early");
  } else {
    FUZZ_CHECK(error == zError(ref.code), "streaming reports another error than the library");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  interp = fuzz::makeInterp((*argv)[0], {{"zlib", ZlibInit}});
  // Tcl has a zlib command of its own; make sure the package replaced it.
  if (Tcl_Eval(interp, "zlib sinflate ::probe; rename ::probe {}") != TCL_OK) {
    std::fprintf(stderr, "zlib_fuzz: the zlib package is not in place: %s\n", Tcl_GetStringResult(interp));
    std::exit(2);
  }
  (void)argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  bool raw = data[0] & 1;
  int sizeSel = (data[0] >> 1) & 7;
  bool fourth = data[0] & 0x10;
  static const size_t kCounts[] = {1, 3, 64, 1000, 16384, 70000, 5, 300};
  size_t count = kCounts[data[1] & 7];
  size_t n = std::min<size_t>(data[2] & 7, size - 3);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < n; i++) pieces.push_back(size_t(data[3 + i]) + 1);
  const uint8_t *body = data + 3 + n;
  size_t bodySize = size - 3 - n;

  Reference ref = inflateDirectly(body, bodySize, raw ? -15 : 15);
  oneShot(raw, sizeSel, body, bodySize, ref);
  // Tiny drains over a large output only cost time.
  if (ref.out.size() / count < 2000) streaming(raw, fourth, count, pieces, body, bodySize, ref);
  return 0;
}
