/*
 * Encodes and decodes the datafile's low-level values: sign-prefixed varints, 64-bit words and
 * fixed-width entries in either byte order, and the 8-byte header and tail marks. The column
 * helpers work together: widthFor gives the bits one value needs, packedSize turns a row count and
 * width into a byte size, and a reader recovers the width from row count and byte size with
 * widthFromSize before reading entries with getEntry. The padded sizes packedSize gives short 1-,
 * 2- and 4-bit columns map back to the same width through widthFromSize's table.
 */
#include "mk/format.h"

namespace mk {
namespace fmt {

// Example: 300 needs two groups and becomes 02 AC (the high group 2, then the low group 44 with
// the stop bit); -1 becomes 00 80 (the sign byte, then the complemented value 0).
void putVarint(std::string *out, int32_t v) {
  uint32_t u = uint32_t(v);
  if (v < 0) {
    out->push_back('\0');
    // The complement turns every negative value into a nonnegative one: -1 gives 0 and the most
    // negative int32 gives 0x7FFFFFFF, so the magnitude loop below never sees a sign bit.
    u = ~u;
  }
  // Counts the 7-bit groups needed; five groups cover 35 bits, enough for any 32-bit value.
  int groups = 1;
  while (groups < 5 && (u >> (7 * groups)) != 0) ++groups;
  for (int g = groups - 1; g > 0; --g) out->push_back(char((u >> (7 * g)) & 0x7F));
  out->push_back(char((u & 0x7F) | 0x80));
}

// Any number of leading 00 bytes set the sign; each further byte adds 7 bits until one carries
// 0x80. *pp moves only on success, so a failed decode leaves the position at the start of the
// varint.
bool getVarint(const uint8_t **pp, const uint8_t *end, int32_t *v) {
  const uint8_t *p = *pp;
  bool negative = false;
  while (p < end && *p == 0) {
    negative = true;
    ++p;
  }
  uint64_t value = 0;
  for (;;) {
    if (p >= end) return false;
    uint8_t b = *p++;
    value = value * 128 + (b & 0x7F);
    // Checked after every byte with a 64-bit accumulator, so it cannot overflow before the test;
    // 0x7FFFFFFF as a negative gives -0x7FFFFFFF - 1, the most negative int32.
    if (value > 0x7FFFFFFFu) return false;
    if (b & 0x80) break;
  }
  *v = negative ? int32_t(-int64_t(value) - 1) : int32_t(value);
  *pp = p;
  return true;
}

uint64_t get64(const uint8_t *p, bool bigEndian) {
  uint64_t v = 0;
  // Byte i of the result comes from p[i] in little-endian order, or from p[7 - i] in big-endian
  // order.
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[bigEndian ? 7 - i : i]) << (8 * i);
  return v;
}

void put64(std::string *out, uint64_t v, bool bigEndian) {
  for (int i = 0; i < 8; ++i) out->push_back(char(v >> (8 * (bigEndian ? 7 - i : i))));
}

// Example: 5 needs 4 bits, 200 needs 16 (above the signed 8-bit maximum of 127), -1 needs 8 and
// -40000 needs 32.
int widthFor(int32_t v) {
  if (v == 0) return 0;
  if (v < 0) return v >= -128 ? 8 : v >= -32768 ? 16 : 32;
  if (v <= 1) return 1;
  if (v <= 3) return 2;
  if (v <= 15) return 4;
  if (v <= 127) return 8;
  if (v <= 32767) return 16;
  return 32;
}

namespace {

// Sizes of 1-4 rows of 1-, 2- and 4-bit entries: [rows - 1][w = 1, 2, 4].
const uint8_t kPadded[4][3] = {{3, 5, 6}, {3, 5, 1}, {4, 1, 2}, {5, 1, 2}};

// Width of n <= 7 rows in s = 1..6 bytes (0: impossible): [n - 1][s - 1].
const uint8_t kSmall[7][6] = {
    {8, 16, 1, 32, 2, 4}, {4, 8, 1, 16, 2, 0}, {2, 4, 8, 1, 0, 16}, {2, 4, 0, 8, 1, 0},
    {1, 2, 4, 0, 8, 0},   {1, 2, 4, 0, 0, 8},  {1, 2, 0, 4, 0, 0},
};

}  // namespace

size_t packedSize(size_t n, int w) {
  // Example beyond the padded table: 10 entries of 4 bits take (40 + 7) / 8 = 5 bytes, and 3
  // entries of 8 bits take 3.
  if (w == 0 || n == 0) return 0;
  if (n <= 4 && w <= 4) return kPadded[n - 1][w == 1 ? 0 : w == 2 ? 1 : 2];
  return size_t((uint64_t(n) * unsigned(w) + 7) / 8);
}

int widthFromSize(size_t n, size_t size) {
  if (size == 0) return 0;
  if (n == 0) return -1;
  if (n <= 7 && size <= 6) {
    int w = kSmall[n - 1][size - 1];
    return w ? w : -1;
  }
  // Large sizes cannot fit the 32-bit width; this also keeps 8 * size safe.
  if (size / 4 > n) return -1;
  // The division truncates: 100 rows in 1 byte give width 0 (read as all zero), and 10 rows in 5
  // bytes give 4.
  uint64_t w = 8 * uint64_t(size) / n;
  switch (w) {
    case 0: case 1: case 2: case 4: case 8: case 16: case 32:
      return int(w);
    default:
      return -1;
  }
}

// Sub-byte entries are packed from the least significant bit of each byte: with w = 2, entry 5 is
// bits 2-3 of byte 1. Widths 8, 16 and 32 are sign-extended through the signed casts, so 0xFF
// reads as -1.
int32_t getEntry(const uint8_t *base, size_t i, int w, bool bigEndian) {
  switch (w) {
    case 1: return (base[i >> 3] >> (i & 7)) & 1;
    case 2: return (base[i >> 2] >> ((i & 3) * 2)) & 3;
    case 4: return (base[i >> 1] >> ((i & 1) * 4)) & 15;
    case 8: return int8_t(base[i]);
    case 16: {
      const uint8_t *e = base + 2 * i;
      return int16_t(bigEndian ? (e[0] << 8 | e[1]) : (e[1] << 8 | e[0]));
    }
    case 32: {
      const uint8_t *e = base + 4 * i;
      uint32_t v = bigEndian ? getBE32(e)
                             : uint32_t(e[3]) << 24 | uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
      return int32_t(v);
    }
    // Width 0 yields 0, which is the value of every row of an all-zero column.
    default: return 0;
  }
}

void putMark(uint8_t *p, uint8_t flag, uint32_t count, uint32_t offset) {
  p[0] = flag;
  // Only the low 24 bits of count fit; higher bits are not stored.
  p[1] = uint8_t(count >> 16), p[2] = uint8_t(count >> 8), p[3] = uint8_t(count);
  putBE32(p + 4, offset);
}

void putHeader(uint8_t *p, bool bigEndian, uint8_t kind, uint32_t length) {
  // The letter pair records the byte order; locate reads the first letter back to set bigEndian.
  p[0] = bigEndian ? 'L' : 'J';
  p[1] = bigEndian ? 'J' : 'L';
  p[2] = kind;
  p[3] = 0;
  putBE32(p + 4, length);
}

}  // namespace fmt
}  // namespace mk
