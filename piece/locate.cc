// Where the archive starts in an installer. The runtime's own locator finds
// the archive from the file's end; pieces are placed relative to that start,
// so the same search finds them however the installer was found.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "piece/piece_channel.h"

namespace piece {
namespace {

constexpr size_t kWindow = 32768;

// The tail marker, scrambled: its text must not stand in the runtime's own
// bytes, which the locator's window covers in small installers.
std::string Marker() {
  static const unsigned char kScrambled[] = {0x31, 0x3f, 0x29, 0x2e, 0x35, 0x2c, 0x3b, 0x77,
                                             0x36, 0x20, 0x37, 0x3b, 0x77, 0x6e, 0x74, 0x6a};
  std::string m;
  for (unsigned char c : kScrambled) m += char(c ^ 0x5a);
  return m;
}

bool ReadAll(int fd, uint64_t pos, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, off_t(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    pos += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

uint32_t Be32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

bool ArchiveStart(int fd, uint64_t *start) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  uint64_t size = uint64_t(st.st_size);
  std::string end(size_t(size < kWindow + 16 ? size : kWindow + 16), '\0');
  if (!ReadAll(fd, size - end.size(), &end[0], end.size())) return false;
  size_t window = end.size() < kWindow ? end.size() : kWindow;
  size_t marker = end.find(Marker(), end.size() - window);
  size_t tail = marker == std::string::npos ? 0 : end.size() - marker;
  if (end.size() < tail + 16) return false;
  size_t trailer = end.size() - tail - 16;
  if (Be32(end, trailer) != 0x80000000u || uint8_t(end[trailer + 8]) != 0x80) return false;
  uint64_t length = Be32(end, trailer + 4);
  uint64_t trailerAt = size - end.size() + trailer;
  if (length > 0x7fffffff || length > trailerAt) return false;
  *start = trailerAt - length;
  return true;
}

}  // namespace piece
