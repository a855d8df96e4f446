// Encoding primitives of the datafile format: varints, adaptive-width integer
// columns, fixed-width entries in either byte order, and the 8-byte marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mk {
namespace fmt {

// ---- varints: 7-bit groups, most significant first, stop bit 0x80 on the
// last; a leading 00 byte marks a negative value (stored complemented).

void putVarint(std::string *out, int32_t v);
// Decodes one varint at *p (not beyond `end`) and advances *p. Fails on
// truncation and on values outside the signed 32-bit range.
bool getVarint(const uint8_t **p, const uint8_t *end, int32_t *v);

// ---- fixed-width entries

inline uint32_t getBE32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void putBE32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint64_t get64(const uint8_t *p, bool bigEndian);
void put64(std::string *out, uint64_t v, bool bigEndian);

// ---- adaptive-width integer columns (widths 0, 1, 2, 4, 8, 16, 32)

// Smallest width that holds v: 1/2/4-bit entries are unsigned, wider ones
// signed, so any negative value needs 8 bits at least.
int widthFor(int32_t v);
// Byte size of n entries of width w, including the padded sizes that 1 to 4
// rows of 1-, 2- and 4-bit entries get so that the width can be recovered.
size_t packedSize(size_t n, int w);
// The width that n > 0 rows stored in `size` bytes have, or -1 when no width
// gives that size. 0 stands for "all zero" (size 0, or a few stray bytes
// over many rows, which other readers also read as zeros).
int widthFromSize(size_t n, size_t size);
// Entry i of a column of width w (w > 0) starting at `base`.
int32_t getEntry(const uint8_t *base, size_t i, int w, bool bigEndian);
// Appends n entries of width w (from `get(i)`), with padding bytes and bits 0.
template <class Get>
void packEntries(std::string *out, size_t n, int w, bool bigEndian, Get get);

// ---- marks

constexpr size_t kHeaderSize = 8;
constexpr size_t kMarkSize = 8;
// A tail mark: flag byte, 24-bit count, 32-bit offset (all big-endian).
void putMark(uint8_t *p, uint8_t flag, uint32_t count, uint32_t offset);
// A header: the byte-order letters ("JL" little-endian, "LJ" big), `kind`
// (1A for a datafile, 0A for a commit's extend mark), 0 and the length.
void putHeader(uint8_t *p, bool bigEndian, uint8_t kind, uint32_t length);

// ---- template implementation

template <class Get>
void packEntries(std::string *out, size_t n, int w, bool bigEndian, Get get) {
  size_t start = out->size();
  size_t size = packedSize(n, w);
  if (size == 0) return;
  out->resize(start + size, '\0');
  uint8_t *p = reinterpret_cast<uint8_t *>(&(*out)[start]);
  if (w < 8) {
    for (size_t i = 0; i < n; ++i) {
      size_t bit = i * size_t(w);
      p[bit / 8] |= uint8_t((uint32_t(get(i)) & ((1u << w) - 1)) << (bit % 8));
    }
    return;
  }
  // One loop per width and byte order, so that each entry is one store.
  switch (w) {
    case 8:
      for (size_t i = 0; i < n; ++i) p[i] = uint8_t(get(i));
      break;
    case 16:
      for (size_t i = 0; i < n; ++i, p += 2) {
        uint32_t v = uint32_t(get(i));
        if (bigEndian) {
          p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
        } else {
          p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
        }
      }
      break;
    default:
      for (size_t i = 0; i < n; ++i, p += 4) {
        uint32_t v = uint32_t(get(i));
        if (bigEndian) {
          putBE32(p, v);
        } else {
          p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
        }
      }
      break;
  }
}

}  // namespace fmt
}  // namespace mk
