#include "builder/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace builder {

bool ReadWholeFile(const std::string &path, std::string *out, std::string *error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out->reserve(size_t(st.st_size));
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
    out->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

AsideFile::~AsideFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

bool AsideFile::Open(const std::string &path, std::string *error) {
  path_ = path;
  std::string t = path + ".tmpXXXXXX";
  fd_ = mkstemp(&t[0]);
  if (fd_ < 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  temp_ = t;
  return true;
}

bool AsideFile::Write(const char *data, size_t len, std::string *error) {
  while (len > 0) {
    ssize_t n = write(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot write " + path_ + ": " + strerror(errno);
      return false;
    }
    data += n;
    len -= size_t(n);
  }
  return true;
}

bool AsideFile::Commit(unsigned mode, std::string *error) {
  if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) {
    *error = "cannot write " + path_ + ": " + strerror(errno);
    return false;
  }
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0 || rename(temp_.c_str(), path_.c_str()) != 0) {
    *error = "cannot write " + path_ + ": " + strerror(errno);
    return false;
  }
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
