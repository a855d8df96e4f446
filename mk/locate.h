// Finding a datafile inside a file or buffer by reading its tail marks from
// the end, and what the header and trailer say.
#pragma once

#include <cstdint>
#include <string_view>

#include "mk/datafile.h"

namespace mk {

struct Anatomy {
  Location loc;           // where the datafile is, in the searched bytes
  bool bigEndian = false;  // "LJ"
  uint8_t header[8] = {};
  uint32_t headerLength = 0;  // bytes 4-7 of the header
  uint32_t skipOffset = 0;    // offset field of the skip mark before the commit mark
  uint32_t rootPos = 0;       // root structure, from the commit mark
  uint32_t rootLen = 0;
};

// Bytes to search, read a few at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Copies the n <= 8 bytes at pos (pos + n <= size()); false when they
  // cannot be read.
  virtual bool get(uint64_t pos, size_t n, uint8_t *out) = 0;
};

// Follows the tail marks back from the end of `bytes`. When no datafile ends
// there, `out->loc.found` is false and the result is ok, unless the bytes
// hold an old-format datafile, which is reported as unsupported.
Status locate(std::string_view bytes, Anatomy *out);
Status locate(ByteSource *bytes, Anatomy *out);

// Checks the 8 bytes at `p` as a datafile header (not an extend mark).
bool isHeader(const uint8_t *p);

}  // namespace mk
