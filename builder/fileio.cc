/*
 * Wraps POSIX file calls for the builder: ReadWholeFile reads a file into a string under a byte
 * limit, MappedFile maps a regular file read-only and ties the mapping's life to a shared pointer,
 * AsideFile writes into a temporary file beside its destination and renames it over the
 * destination on Commit, and MakeDirs creates a chain of folders. AsideFile calls go in the order
 * Open, then any Write, WriteAt or ReadAt, then Commit. Until Commit succeeds, the temporary path
 * stays registered with RemoveOnSignal and the destructor unlinks it. Each function reports
 * failure by returning false with a message naming the path in *error.
 */
#include "builder/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/signals.h"
#include "sysio/sysio.h"

namespace builder {

bool ReadWholeFile(const std::string &path, std::string *out, std::string *error, uint64_t limit) {
  sysio::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // The size is checked up front only for regular files, where fstat's size is meaningful. For
  // pipes and devices the limit is left to readAll, and the message below reads EFBIG from it as
  // going over the limit.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) > limit) {
      *error = "cannot read " + path + ": it has " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(limit) + " allowed here";
      return false;
    }
    // Reserving the known size avoids repeated regrowth; the clear below keeps that capacity while
    // dropping any earlier contents of *out.
    out->reserve(size_t(st.st_size));
  }
  out->clear();
  if (sysio::readAll(fd.get(), out, limit)) return true;
  *error = "cannot read " + path + ": " +
           (errno == EFBIG ? "it has more than the " + std::to_string(limit) + " bytes allowed here"
                           : std::string(strerror(errno)));
  return false;
}

bool MappedFile::Open(const std::string &path, std::string *error) {
  sysio::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file");
    return false;
  }
  size_t size = size_t(st.st_size);
  if (uint64_t(size) != uint64_t(st.st_size)) {
    *error = "cannot read " + path + ": too large for this program";
    return false;
  }
  // mmap refuses a zero length, so an empty file gets a non-null keep_ and an empty view instead,
  // and callers can treat keep() the same for every opened file.
  if (size == 0) {
    keep_ = std::make_shared<int>(0);
    bytes_ = std::string_view();
    return true;
  }
  // The mapping outlives the descriptor.
  void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  // The deleter captures size because munmap needs the length; the mapping is released when the
  // last copy of keep() is destroyed.
  keep_ = std::shared_ptr<const void>(p, [size](const void *q) { munmap(const_cast<void *>(q), size); });
  bytes_ = std::string_view(static_cast<const char *>(p), size);
  return true;
}

// The descriptor is closed before the unlink. After a successful Commit temp_ is empty, so only an
// uncommitted temporary file is removed, and it is unregistered from signal cleanup first.
AsideFile::~AsideFile() {
  fd_.reset();
  if (!temp_.empty()) {
    RemoveOnSignal(nullptr);
    unlink(temp_.c_str());
  }
}

bool AsideFile::Fail(std::string *error) {
  *error = "cannot write " + path_ + ": " + strerror(errno);
  return false;
}

bool AsideFile::Open(const std::string &path, std::string *error) {
  path_ = path;
  // mkostemp replaces the six X's in place, so out.bin becomes something like out.bin.tmpAb12Cd in
  // the same folder, which keeps the later rename within one file system.
  std::string t = path + ".tmpXXXXXX";
  fd_.reset(mkostemp(&t[0], O_CLOEXEC));
  if (!fd_.valid()) return Fail(error);
  temp_ = t;
  // Registered only once temp_ holds the final name, so a signal arriving from here on finds the
  // path to remove.
  RemoveOnSignal(temp_.c_str());
  return true;
}

bool AsideFile::Write(const char *data, size_t len, std::string *error) {
  if (!WriteAt(end_, data, len, error)) return false;
  return true;
}

bool AsideFile::WriteAt(uint64_t pos, const char *data, size_t len, std::string *error) {
  if (!sysio::pwriteAll(fd_.get(), data, len, pos)) return Fail(error);
  // end_ tracks the highest byte written: after a 50-byte Write, WriteAt(100, ..., 20) moves end_
  // to 120, and the next Write continues at 120.
  if (pos + len > end_) end_ = pos + len;
  return true;
}

bool AsideFile::ReadAt(uint64_t pos, char *data, size_t len, std::string *error) {
  ssize_t n = sysio::preadFull(fd_.get(), data, len, pos);
  if (n < 0 || size_t(n) < len) {
    *error = "cannot read back " + temp_ + ": " + (n >= 0 ? "it is shorter than written" : strerror(errno));
    return false;
  }
  return true;
}

bool AsideFile::Commit(uint64_t size, unsigned mode, std::string *error) {
  int fd = fd_.get();
  // Truncating lets a caller that wrote past the wanted size cut the file back. fsync runs before
  // the rename, so the data is on disk by the time the new name appears.
  if (ftruncate(fd, off_t(size)) != 0 || fchmod(fd, mode) != 0 || fsync(fd) != 0) return Fail(error);
  // Closed here rather than by fd_, for its outcome: a write can fail as late as that.
  int rc = close(fd_.release());
  if (rc != 0 || rename(temp_.c_str(), path_.c_str()) != 0) return Fail(error);
  // The temporary name no longer exists after the rename, so it is dropped from signal cleanup and
  // cleared, and the destructor then unlinks nothing.
  RemoveOnSignal(nullptr);
  temp_.clear();
  return true;
}

bool MakeDirs(const std::string &dir, std::string *error) {
  struct stat st;
  // stat follows links, so a link to an existing folder counts as the folder being present.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = "cannot create folder " + dir + ": a file is in the way";
    return false;
  }
  size_t slash = dir.find_last_of('/');
  // Parents are made first, recursively; slash > 0 stops at a leading slash, so /a/b makes /a and
  // then /a/b and never asks for the empty path.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), error)) return false;
  // EEXIST is accepted because the folder may have appeared between the stat above and this call.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = "cannot create folder " + dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace builder
