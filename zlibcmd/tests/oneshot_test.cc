// The size arithmetic of one-shot (de)compression, with the buffer limit
// lowered so that running out of it needs no gigabytes.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <zlib.h>

#include "oneshot.h"

namespace {

class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    out_ = Tcl_NewObj();
    Tcl_IncrRefCount(out_);
  }
  void TearDown() override {
    Tcl_DecrRefCount(out_);
    Tcl_DeleteInterp(interp_);
  }
  // zlib format of n bytes 'x' followed by 'y' (so 100 bytes need a 128-byte buffer).
  std::string Packed(int n) {
    std::string plain(n - 1, 'x');
    plain += 'y';
    uLongf size = compressBound(uLong(plain.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef *>(&packed[0]), &size,
             reinterpret_cast<const Bytef *>(plain.data()), uLong(plain.size()));
    packed.resize(size);
    return packed;
  }
  int Decompress(const std::string &packed, int32_t bufSize, int32_t maxBuffer) {
    return ZlibDecompress(interp_, out_, reinterpret_cast<const unsigned char *>(packed.data()),
                          int(packed.size()), MAX_WBITS, bufSize, maxBuffer);
  }
  std::string Result() { return Tcl_GetStringResult(interp_); }
  Tcl_Interp *interp_;
  Tcl_Obj *out_;
};

TEST(CompressBound, IsLengthPlusAPermillePlusTwelveClampedToAnInt) {
  EXPECT_EQ(ZlibCompressBound(0), 12);
  EXPECT_EQ(ZlibCompressBound(999), 1011);
  EXPECT_EQ(ZlibCompressBound(1000), 1013);
  EXPECT_EQ(ZlibCompressBound(16 << 20), (16 << 20) + (16 << 20) / 1000 + 12);
  EXPECT_EQ(ZlibCompressBound(INT_MAX - 100), INT_MAX);
  EXPECT_EQ(ZlibCompressBound(INT_MAX), INT_MAX);
}

TEST_F(OneShot, DoublesUpToTheLimitInclusive) {
  const std::string packed = Packed(100);
  // 1, 2, ... 128: the last doubling lands exactly on the limit.
  ASSERT_EQ(Decompress(packed, 1, 128), TCL_OK) << Result();
  int len;
  Tcl_GetByteArrayFromObj(out_, &len);
  EXPECT_EQ(len, 100);
  ASSERT_EQ(Decompress(packed, 100, 100), TCL_OK) << Result();
}

TEST_F(OneShot, FailsWhenADoubledBufferWouldPassTheLimit) {
  const std::string packed = Packed(100);
  struct Case { int32_t start, limit; } cases[] = {{1, 127}, {1, 64}, {64, 127}, {99, 197}, {99, 99}};
  for (const Case &c : cases) {
    EXPECT_EQ(Decompress(packed, c.start, c.limit), TCL_ERROR) << c.start << " " << c.limit;
    EXPECT_EQ(Result(), "decompressed data too large: buffer would exceed " +
                            std::to_string(c.limit) + " bytes");
  }
  // The real limit: the largest start value cannot be doubled at all.
  const std::string big = Packed(1 << 20);
  EXPECT_EQ(Decompress(big, (1 << 30) + 1, INT32_MAX), TCL_OK) << Result();
  EXPECT_EQ(Decompress(big, 1 << 19, (1 << 20) - 1), TCL_ERROR);
}

}  // namespace
