// The running program's archive, mapped (see archivemap.h).
#include "kitfs/archivemap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace kitfs {
namespace {

bool IsRunningProgram(int fd) {
  struct stat self, file;
  return stat("/proc/self/exe", &self) == 0 && fstat(fd, &file) == 0 && self.st_dev == file.st_dev &&
         self.st_ino == file.st_ino;
}

}  // namespace

std::shared_ptr<const void> MapRunningArchive(int fd, const ArchivePlace &place, std::string_view *bytes) {
  if (place.start < 0 || place.length <= 0 || !IsRunningProgram(fd)) return nullptr;
  const int64_t page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return nullptr;
  // mmap needs a page-aligned offset: with 4096-byte pages and the archive at 10000, the mapping
  // starts at 8192 and the view skips its first 1808 bytes.
  const int64_t base = place.start - place.start % page;
  const uint64_t span = uint64_t(place.start - base) + uint64_t(place.length);
  // Where size_t is 32 bits, a span too large for it is not mapped, and the caller reads the file
  // instead.
  if (span > SIZE_MAX) return nullptr;
  void *at = mmap(nullptr, size_t(span), PROT_READ, MAP_PRIVATE, fd, off_t(base));
  if (at == MAP_FAILED) return nullptr;
  *bytes = std::string_view(static_cast<const char *>(at) + (place.start - base), size_t(place.length));
  // The deleter keeps the mapped length, which munmap needs, and the mapping lasts as long as any
  // copy of the returned pointer.
  return std::shared_ptr<const void>(at, [span](const void *p) { munmap(const_cast<void *>(p), size_t(span)); });
}

}  // namespace kitfs
