#include "builder/printable.h"

#include <cstdint>
#include <cstdio>

namespace builder {
namespace {

// Length of the UTF-8 sequence at `p` (its code point in *cp), or 0.
size_t Utf8Sequence(std::string_view s, size_t at, uint32_t *cp) {
  uint8_t c = uint8_t(s[at]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  uint32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    uint8_t b = uint8_t(s[at + i]);
    if ((b & 0xC0) != 0x80) return 0;
    v = v << 6 | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
      ++i;
      continue;
    }
    if (c == '\\' || c == '\n' || c == '\t') {
      out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\t";
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = c >= 0x80 ? Utf8Sequence(text, i, &cp) : 0;
    if (n > 0 && cp >= 0xA0) {
      out.append(text.data() + i, n);
      i += n;
      continue;
    }
    // A control character, or a byte that starts no valid sequence.
    size_t bytes = n > 0 ? n : 1;
    for (size_t k = 0; k < bytes; ++k) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", uint8_t(text[i + k]));
      out += hex;
    }
    i += bytes;
  }
  return out;
}

}  // namespace builder
