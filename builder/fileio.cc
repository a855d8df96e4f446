#include "builder/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/signals.h"

namespace builder {

bool ReadWholeFile(const std::string &path, std::string *out, std::string *error, uint64_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) > limit) {
      *error = "cannot read " + path + ": it has " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(limit) + " allowed here";
      close(fd);
      return false;
    }
    out->reserve(size_t(st.st_size));
  }
  out->clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (out->size() + size_t(n) > limit) {
      *error = "cannot read " + path + ": it has more than the " + std::to_string(limit) + " bytes allowed here";
      close(fd);
      return false;
    }
    out->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

bool MappedFile::Open(const std::string &path, std::string *error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file");
    close(fd);
    return false;
  }
  size_t size = size_t(st.st_size);
  if (uint64_t(size) != uint64_t(st.st_size)) {
    *error = "cannot read " + path + ": too large for this program";
    close(fd);
    return false;
  }
  if (size == 0) {
    close(fd);
    keep_ = std::make_shared<int>(0);
    bytes_ = std::string_view();
    return true;
  }
  void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int err = errno;
  close(fd);
  if (p == MAP_FAILED) {
    *error = "cannot read " + path + ": " + strerror(err);
    return false;
  }
  keep_ = std::shared_ptr<const void>(p, [size](const void *q) { munmap(const_cast<void *>(q), size); });
  bytes_ = std::string_view(static_cast<const char *>(p), size);
  return true;
}

AsideFile::~AsideFile() {
  if (fd_ >= 0) close(fd_);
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
  std::string t = path + ".tmpXXXXXX";
  fd_ = mkostemp(&t[0], O_CLOEXEC);
  if (fd_ < 0) return Fail(error);
  temp_ = t;
  RemoveOnSignal(temp_.c_str());
  return true;
}

bool AsideFile::Write(const char *data, size_t len, std::string *error) {
  if (!WriteAt(end_, data, len, error)) return false;
  return true;
}

bool AsideFile::WriteAt(uint64_t pos, const char *data, size_t len, std::string *error) {
  while (len > 0) {
    ssize_t n = pwrite(fd_, data, len, off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(error);
    data += n;
    pos += uint64_t(n);
    len -= size_t(n);
  }
  if (pos > end_) end_ = pos;
  return true;
}

bool AsideFile::ReadAt(uint64_t pos, char *data, size_t len, std::string *error) {
  while (len > 0) {
    ssize_t n = pread(fd_, data, len, off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot read back " + temp_ + ": " + (n == 0 ? "it is shorter than written" : strerror(errno));
      return false;
    }
    data += n;
    pos += uint64_t(n);
    len -= size_t(n);
  }
  return true;
}

bool AsideFile::Commit(uint64_t size, unsigned mode, std::string *error) {
  if (ftruncate(fd_, off_t(size)) != 0 || fchmod(fd_, mode) != 0 || fsync(fd_) != 0) return Fail(error);
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0 || rename(temp_.c_str(), path_.c_str()) != 0) return Fail(error);
  RemoveOnSignal(nullptr);
  temp_.clear();
  return true;
}

bool MakeDirs(const std::string &dir, std::string *error) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = "cannot create folder " + dir + ": a file is in the way";
    return false;
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), error)) return false;
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = "cannot create folder " + dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace builder
