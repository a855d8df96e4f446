// Fuzz target of the datafile reader: the same bytes go to readFile, to
// readStream from a buffer and to readStream from a source that hands them
// out in pieces of fuzzer-chosen sizes. The three must agree, and whatever
// reads back must survive a write and a second read unchanged.
//
// Input: byte 0 holds n (its low 3 bits), the next n bytes are the piece
// sizes (each byte + 1, used in turn), the rest is the datafile.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "mk/datafile.h"

namespace {

class PieceSource : public mk::Source {
 public:
  PieceSource(std::string_view bytes, std::vector<size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)) {}
  long read(char *buf, size_t len) override {
    size_t n = std::min(len, bytes_.size() - pos_);
    if (!pieces_.empty()) n = std::min(n, pieces_[next_++ % pieces_.size()]);
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    return static_cast<long>(n);
  }
  size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// A storage read back must write an image that reads back. Reading a stream
// packs integers to their smallest width (reading a file keeps the widths it
// found), so from the second write on the image must stay the same.
void checkRoundTrip(const mk::Storage &s) {
  mk::Storage again;
  FUZZ_CHECK(mk::readStream(mk::writeStream(s), &again).ok(), "a written image does not read back");
  // A stream read always comes out in the machine's byte order.
  again.bigEndian = s.bigEndian;
  std::string image = mk::writeStream(again);
  mk::Storage third;
  FUZZ_CHECK(mk::readStream(image, &third).ok(), "a written image does not read back");
  third.bigEndian = s.bigEndian;
  FUZZ_CHECK(mk::writeStream(third) == image, "write, read, write changes the image");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t n = std::min<size_t>(data[0] & 7, size - 1);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < n; i++) pieces.push_back(size_t(data[1 + i]) + 1);
  std::string_view bytes(reinterpret_cast<const char *>(data) + 1 + n, size - 1 - n);

  mk::Storage fromFile;
  mk::Location loc;
  if (mk::readFile(bytes, &fromFile, &loc).ok()) {
    FUZZ_CHECK(!loc.found || (loc.start <= loc.end && loc.end <= bytes.size()),
               "readFile located data outside its input");
    checkRoundTrip(fromFile);
  }

  mk::Storage fromBuffer;
  bool bufferOk = mk::readStream(bytes, &fromBuffer).ok();
  if (bufferOk) checkRoundTrip(fromBuffer);

  PieceSource src(bytes, pieces);
  mk::Storage fromSource;
  bool sourceOk = mk::readStream(&src, &fromSource).ok();
  FUZZ_CHECK(src.consumed() <= bytes.size(), "source overrun");
  if (bufferOk) {
    FUZZ_CHECK(sourceOk, "a buffer that reads fails when read in pieces");
    FUZZ_CHECK(src.consumed() == bytes.size(), "piecewise read stopped early");
    FUZZ_CHECK(mk::writeStream(fromSource) == mk::writeStream(fromBuffer),
               "piecewise read gives another storage");
  }
  if (sourceOk) {
    // What the source consumed is exactly one stream.
    mk::Storage exact;
    FUZZ_CHECK(mk::readStream(bytes.substr(0, src.consumed()), &exact).ok(),
               "the bytes a piecewise read consumed do not read as a buffer");
    FUZZ_CHECK(mk::writeStream(exact) == mk::writeStream(fromSource),
               "piecewise and buffer reads disagree");
  }
  return 0;
}
