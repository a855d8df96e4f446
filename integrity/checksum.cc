#include "integrity/checksum.h"

// The whole implementation is inlined here; nothing else in the program
// sees its symbols.
#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__i386__)
extern "C" unsigned long long VelmoxChecksumSse2(const void *data, size_t size);
#endif

namespace integrity {

uint64_t Checksum(const void *data, size_t size) {
#if defined(__i386__)
  static const bool sse2 = __builtin_cpu_supports("sse2");
  if (sse2) return VelmoxChecksumSse2(data, size);
#endif
  return XXH3_64bits(data, size);
}

std::string ChecksumText(uint64_t value) { return std::to_string(int64_t(value)); }

RecordText &RecordText::Field(std::string_view text) {
  text_.append(text);
  text_.push_back('\0');
  return *this;
}

RecordText &RecordText::Field(int64_t number) { return Field(std::to_string(number)); }

}  // namespace integrity
