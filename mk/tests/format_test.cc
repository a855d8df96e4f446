/*
 * Unit tests for the mk::fmt encoding helpers: varints, the bit width an integer needs, packed
 * column sizes, packed entries and 64-bit values. Most tests write a value, compare the bytes with
 * an expected string built by bytes(), then read those bytes back and check the round trip. The
 * tests share no state.
 */
#include "mk/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace mk {
namespace fmt {
namespace {

// Builds a byte string from small ints; each is narrowed to char, so values above 127 become the
// matching raw byte whatever the signedness of char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

TEST(Varint, EncodesAndDecodesTheDocumentedTable) {
  struct {
    int32_t value;
    std::string encoded;
  } cases[] = {
      {0, bytes({0x80})},
      {1, bytes({0x81})},
      {127, bytes({0xFF})},
      {128, bytes({0x01, 0x80})},
      {300, bytes({0x02, 0xAC})},
      {10001, bytes({0x4E, 0x91})},
      {16384, bytes({0x01, 0x00, 0x80})},
      {2147483647, bytes({0x07, 0x7F, 0x7F, 0x7F, 0xFF})},
      {-1, bytes({0x00, 0x80})},
      {-2, bytes({0x00, 0x81})},
      {-2147483647 - 1, bytes({0x00, 0x07, 0x7F, 0x7F, 0x7F, 0xFF})},
  };
  // Each case checks both directions: the encoder must give exactly the listed bytes, and the
  // decoder must give back the value.
  for (const auto &c : cases) {
    std::string out;
    putVarint(&out, c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.encoded.data());
    int32_t v;
    // The end pointer bounds the read to the encoded bytes, so the decoder cannot run past a
    // case's last byte.
    ASSERT_TRUE(getVarint(&p, p + c.encoded.size(), &v)) << c.value;
    EXPECT_EQ(v, c.value);
  }
}

TEST(Varint, RejectsTruncationAndOverflow) {
  std::string cases[] = {
      "",
      bytes({0x01}),                          // no stop bit
      bytes({0x00, 0x00}),                    // only sign bytes
      bytes({0x08, 0x00, 0x00, 0x00, 0x80}),  // 2^31
      bytes({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}),
  };
  // Each case must fail to decode, whether it is empty, cut short or too large for int32_t.
  for (const std::string &c : cases) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.data());
    int32_t v;
    EXPECT_FALSE(getVarint(&p, p + c.size(), &v)) << c.size();
  }
}

TEST(Widths, SmallestWidthForValues) {
  struct {
    int32_t v;
    int w;
  } cases[] = {{0, 0},     {1, 1},       {2, 2},       {3, 2},     {4, 4},          {15, 4},
               {16, 8},    {127, 8},     {128, 16},    {-1, 8},    {-128, 8},       {-129, 16},
               {32767, 16}, {32768, 32}, {-32768, 16}, {-32769, 32}, {INT32_MIN, 32}};
  // The table shows that widths step through 0, 1, 2, 4, 8, 16 and 32, and that negative values
  // need at least 8.
  for (const auto &c : cases) EXPECT_EQ(widthFor(c.v), c.w) << c.v;
}

// widthFromSize must invert packedSize for every writer width from 1 to 40 rows.
TEST(Widths, PaddedSizesOfSmallColumnsRoundTrip) {
  // Every (rows, width) the writer produces must be recognised by the reader.
  for (size_t n = 1; n <= 40; ++n)
    for (int w : {1, 2, 4, 8, 16, 32}) EXPECT_EQ(widthFromSize(n, packedSize(n, w)), w) << n << "/" << w;
  struct {
    size_t n, size, w;
  } padded[] = {{1, 3, 1}, {1, 5, 2}, {1, 6, 4}, {2, 3, 1}, {2, 5, 2}, {2, 1, 4},
                {3, 4, 1}, {3, 1, 2}, {3, 2, 4}, {4, 5, 1}, {4, 1, 2}, {4, 2, 4}};
  // The table pins the exact sizes for 1 to 4 rows, where they differ from a plain rows times
  // width rounding.
  for (const auto &p : padded) EXPECT_EQ(packedSize(p.n, int(p.w)), p.size) << p.n << "/" << p.w;
}

TEST(Widths, ImpossibleSizesAreRejected) {
  struct {
    size_t n, size;
  } bad[] = {{2, 6}, {3, 5}, {4, 3}, {4, 6}, {7, 3}, {7, 5}, {8, 3}, {1, 7}, {1, 9}, {10, 50}};
  // -1 marks a size that no width yields for that row count.
  for (const auto &b : bad) EXPECT_EQ(widthFromSize(b.n, b.size), -1) << b.n << "/" << b.size;
  EXPECT_EQ(widthFromSize(100, 3), 0);  // stray bytes over many rows read as zeros
  // Zero rows with a nonzero size is rejected.
  EXPECT_EQ(widthFromSize(0, 1), -1);
  // A size of 2^31 bytes is out of range.
  EXPECT_EQ(widthFromSize(1, size_t(1) << 31), -1);
}

TEST(Entries, PackAndUnpackInBothByteOrders) {
  std::vector<int32_t> values = {0, 1, -1, 127, -128, 300, -32768, 70000, INT32_MIN};
  for (bool big : {false, true}) {
    for (int w : {1, 2, 4, 8, 16, 32}) {
      std::vector<int32_t> vs;
      // Only values whose widthFor fits w go in, so each one packed at w reads back unchanged.
      for (int32_t v : values)
        if (widthFor(v) <= w) vs.push_back(v);
      std::string out;
      packEntries(&out, vs.size(), w, big, [&](size_t i) { return vs[i]; });
      ASSERT_EQ(out.size(), packedSize(vs.size(), w));
      const uint8_t *p = reinterpret_cast<const uint8_t *>(out.data());
      // getEntry reads any row by index from the packed bytes, with no need to walk the earlier
      // rows.
      for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(getEntry(p, i, w, big), vs[i]) << w;
    }
  }
  // Documented examples: 3 rows of 2 bits, a 16-bit column in each order.
  std::string out;
  int32_t three[] = {0, 2, 3};
  packEntries(&out, 3, 2, false, [&](size_t i) { return three[i]; });
  EXPECT_EQ(out, bytes({0x38}));
  out.clear();
  // A single 4-bit row still takes the padded size that packedSize gives.
  packEntries(&out, 1, 4, false, [](size_t) { return 7; });
  EXPECT_EQ(out, bytes({0x07, 0, 0, 0, 0, 0}));
  for (bool big : {false, true}) {
    out.clear();
    // Row 0 holds 30 and row 1 holds 1000; the byte order changes only the order of bytes within
    // each 16-bit entry.
    packEntries(&out, 2, 16, big, [](size_t i) { return i ? 1000 : 30; });
    EXPECT_EQ(out, big ? bytes({0x00, 0x1E, 0x03, 0xE8}) : bytes({0x1E, 0x00, 0xE8, 0x03}));
  }
}

TEST(Entries, SixtyFourBitInBothOrders) {
  std::string le, be;
  // The same value written in each order must give byte-reversed strings, and get64 must read each
  // one back.
  put64(&le, 0x0102030405060708ull, false);
  put64(&be, 0x0102030405060708ull, true);
  EXPECT_EQ(le, bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(be, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(get64(reinterpret_cast<const uint8_t *>(le.data()), false), 0x0102030405060708ull);
  EXPECT_EQ(get64(reinterpret_cast<const uint8_t *>(be.data()), true), 0x0102030405060708ull);
}

}  // namespace
}  // namespace fmt
}  // namespace mk
