// The fixed failure message for C++ code that must print it itself. Its
// text is kept scrambled, with the key stream of the embedded scripts, so
// that it does not stand in the runtime's bytes.
#pragma once
#include <stddef.h>

namespace failure {

constexpr char kText[] =
    "Installer payload initialization failed. This is likely due to an incomplete or corrupt "
    "downloaded file.\n";
constexpr size_t kLength = sizeof kText - 1;

constexpr unsigned char Key(size_t i) { return static_cast<unsigned char>((i * 167 + 61) & 255); }

struct Scrambled {
  unsigned char bytes[kLength];
};

constexpr Scrambled Scramble() {
  Scrambled s{};
  for (size_t i = 0; i < kLength; ++i) s.bytes[i] = static_cast<unsigned char>(kText[i] ^ Key(i));
  return s;
}

// Writes the message with its newline into out[kLength].
// Always inlined: the early size check may call nothing outside its page.
inline __attribute__((always_inline)) void Unscramble(const Scrambled &s, unsigned char *out) {
  for (size_t i = 0; i < kLength; ++i) out[i] = static_cast<unsigned char>(s.bytes[i] ^ Key(i));
}

}  // namespace failure
