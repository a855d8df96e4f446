// The archive's place in a kit file (see findarchive.h).
#include "kitfs/findarchive.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "oscmd/marker.h"

namespace kitfs {
namespace {

constexpr int64_t kWindow = 32768;

bool ReadAt(int fd, int64_t pos, size_t n, char *out) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out + got, n - got, off_t(pos + int64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  return got == n;
}

// The first place of `what` in [data, data + n), or null. The window holds
// compressed bytes, where the marker's first letter is rare: memchr finds
// the candidates several times faster than memmem looks at every byte.
const char *FirstOf(const char *data, size_t n, const std::string &what) {
  const char *end = data + n;
  for (const char *p = data; static_cast<size_t>(end - p) >= what.size(); ++p) {
    p = static_cast<const char *>(std::memchr(p, what[0], size_t(end - p) - what.size() + 1));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, what.data(), what.size()) == 0) return p;
  }
  return nullptr;
}

uint32_t BigEndian(const char *b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

}  // namespace

int FindArchive(int fd, ArchivePlace *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const int64_t size = st.st_size;
  const int64_t window = std::min(kWindow, size);
  // Not zeroed first: it is read over at once.
  std::unique_ptr<char[]> data(new char[size_t(window)]);
  char trailer[16], magic[2];
  if (!ReadAt(fd, size - window, size_t(window), data.get())) return 0;
  std::string marker = velmoxos::TailMarker();
  const char *hit = FirstOf(data.get(), size_t(window), marker);
  int64_t tail = hit == nullptr ? 0 : window - (hit - data.get());
  // The locator seeks to the trailer before the tail: before the file's
  // start, that seek fails.
  if (tail + 16 > size) {
    errno = EINVAL;
    return -1;
  }
  if (!ReadAt(fd, size - tail - 16, 16, trailer) || BigEndian(trailer, 0) != 0x80000000u ||
      (BigEndian(trailer, 8) >> 24) != 0x80) {
    return 0;
  }
  int64_t start = size - 16 - int64_t(int32_t(BigEndian(trailer, 4))) - tail;
  if (start < 0) {
    errno = EINVAL;
    return -1;
  }
  if (!ReadAt(fd, start, 2, magic) || !(std::memcmp(magic, "JL", 2) == 0 || std::memcmp(magic, "LJ", 2) == 0)) {
    return 0;
  }
  out->start = start;
  out->length = size - tail - start;
  return 1;
}

}  // namespace kitfs
