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

// The scalar form serves pieces too: only the builder hashes in pieces,
// and the value does not depend on the form.
struct Hasher::State {
  XXH3_state_t s;
};

Hasher::Hasher() : state_(new State) { Reset(); }
Hasher::~Hasher() = default;
void Hasher::Reset() { XXH3_64bits_reset(&state_->s); }
void Hasher::Update(const void *data, size_t size) { XXH3_64bits_update(&state_->s, data, size); }
uint64_t Hasher::Digest() const { return XXH3_64bits_digest(&state_->s); }

std::string ChecksumText(uint64_t value) { return std::to_string(int64_t(value)); }

RecordText &RecordText::Field(std::string_view text) {
  text_.append(text);
  text_.push_back('\0');
  return *this;
}

RecordText &RecordText::Field(int64_t number) { return Field(std::to_string(number)); }

}  // namespace integrity
