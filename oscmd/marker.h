// The marker that begins an installer's tail section, kept scrambled: its
// text must not stand in the runtime's own bytes, which the archive
// locator's window covers in small installers.
#pragma once

#include <string>

namespace velmoxos {

inline std::string TailMarker() {
  static const unsigned char kScrambled[] = {0x31, 0x3f, 0x29, 0x2e, 0x35, 0x2c, 0x3b, 0x77,
                                             0x36, 0x20, 0x37, 0x3b, 0x77, 0x6e, 0x74, 0x6a};
  std::string m;
  for (unsigned char c : kScrambled) m += char(c ^ 0x5a);
  return m;
}

}  // namespace velmoxos
