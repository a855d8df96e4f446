/*
 * Unscrambles each embedded script by XORing every byte with a key taken from its position, and
 * decodes each script only once, on first use.
 */
#include "app/scripttext.h"

#include <string>

namespace {

std::string Decode(const ScriptText &t) {
  // The string is sized from the stored length rather than a terminator, so NUL bytes inside the
  // text are kept.
  std::string s(t.length, '\0');
  for (size_t i = 0; i < t.length; i++) {
    // Key stream: must match app/embed.cmake.
    s[i] = static_cast<char>(t.bytes[i] ^ ((i * 167 + 61) & 255));
  }
  return s;
}

}  // namespace

const char *BootScript() {
  static const std::string text = Decode(BootScriptText);
  return text.c_str();
}

const char *StartupSelectScript() {
  static const std::string text = Decode(StartupSelectScriptText);
  return text.c_str();
}
