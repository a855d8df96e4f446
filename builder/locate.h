// Where the archive and the tail section sit in an installer, found the way
// the runtime's locator finds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace builder {

// The text that starts a tail section, and the window at the end of the
// installer in which the locator looks for it.
constexpr std::string_view kTailMarker = "kestova-lzma-4.0";
constexpr size_t kMarkerWindow = 32768;

struct Placement {
  uint64_t archiveStart = 0;
  uint64_t archiveLength = 0;  // header to trailer inclusive
  uint64_t tailLength = 0;     // 0 when there is no tail section
};

// Finds the tail section and the archive's trailer in `end`, the last bytes
// of a file of `fileSize` bytes (all of them, or at least kMarkerWindow +
// 16), and from the trailer where the archive starts. The archive's header
// is not looked at. Returns false with a message when there is no trailer.
bool FindTrailer(std::string_view end, uint64_t fileSize, Placement *out, std::string *error);

// Finds the archive in the bytes of an installer: the first marker text in
// the last kMarkerWindow bytes starts the tail, the 16 bytes before the tail
// (or the end) are the archive's trailer, which gives its length, and the
// archive begins with "JL" or "LJ". Returns false with a message otherwise.
bool LocateArchive(std::string_view file, Placement *out, std::string *error);

// Checks that the marker text occurs in the last kMarkerWindow bytes of
// `file` only where a tail section of `tailLength` bytes starts (nowhere
// when tailLength is 0). Returns false with a message otherwise. `file` may
// be just the end of the installer, which begins at offset `base`.
bool CheckMarkerWindow(std::string_view file, size_t tailLength, std::string *error, size_t base = 0);

}  // namespace builder
