/*
 * Finds an installer's archive from the end of its bytes: the first marker text in the last
 * kMarkerWindow bytes starts the tail section, the 16 bytes before it (or before the end) are the
 * trailer, and the trailer's big-endian length counts back to the archive's two-byte header.
 * LocateArchive runs FindTrailer on a whole file and then checks that header. CheckMarkerWindow
 * checks that the marker appears first exactly where the tail starts.
 */
#include "builder/locate.h"

#include <cstdint>

#include "mk/format.h"

namespace builder {
namespace {

// Offset of the first marker text in the window at the end of `file`, or npos.
size_t FirstMarker(std::string_view file) {
  size_t window = file.size() < kMarkerWindow ? file.size() : kMarkerWindow;
  size_t i = file.substr(file.size() - window).find(kTailMarker);
  return i == std::string_view::npos ? i : file.size() - window + i;
}

}  // namespace

bool FindTrailer(std::string_view end, uint64_t fileSize, Placement *out, std::string *error) {
  size_t marker = FirstMarker(end);
  size_t tail = marker == std::string_view::npos ? 0 : end.size() - marker;
  if (end.size() < tail + 16) {
    *error = "no archive: the file is too short";
    return false;
  }
  size_t trailer = end.size() - tail - 16;
  const uint8_t *t = reinterpret_cast<const uint8_t *>(end.data() + trailer);
  int32_t length = int32_t(mk::fmt::getBE32(t + 4));
  if (mk::fmt::getBE32(t) != 0x80000000u || t[8] != 0x80) {
    *error = "no archive: the file does not end with an archive trailer";
    return false;
  }
  uint64_t trailerAt = fileSize - end.size() + trailer;
  // The length counts back from the trailer, whose offset in the whole file is trailerAt. The
  // start may not fall before offset 0 and must leave two bytes for the header. For example, with
  // fileSize 1000, no tail, the trailer at 984 and length 900, the start is 84 and archiveLength
  // is 916.
  if (length < 0 || uint64_t(length) > trailerAt || trailerAt - uint64_t(length) + 2 > fileSize) {
    *error = "no archive: the trailer's length points outside the file";
    return false;
  }
  out->archiveStart = trailerAt - uint64_t(length);
  out->archiveLength = uint64_t(length) + 16;
  out->tailLength = tail;
  return true;
}

bool LocateArchive(std::string_view file, Placement *out, std::string *error) {
  if (!FindTrailer(file, file.size(), out, error)) return false;
  std::string_view magic = file.substr(size_t(out->archiveStart), 2);
  if (magic != "JL" && magic != "LJ") {
    *error = "no archive: no archive header where the trailer points";
    return false;
  }
  return true;
}

bool CheckMarkerWindow(std::string_view file, size_t tailLength, std::string *error, size_t base) {
  size_t first = FirstMarker(file);
  // FirstMarker reports the first occurrence. For tailLength 100 in 5000 bytes, that occurrence
  // must be at 4900.
  size_t expected = tailLength == 0 ? std::string_view::npos : file.size() - tailLength;
  if (first == expected) return true;
  if (first == std::string_view::npos) {
    *error = "the tail section does not start with the marker text";
  } else {
    *error = "the marker text \"" + std::string(kTailMarker) + "\" occurs at offset " +
             std::to_string(base + first) + ", inside the last " + std::to_string(kMarkerWindow) +
             " bytes but not where a tail section starts: the runtime would take it for the tail";
  }
  return false;
}

}  // namespace builder
