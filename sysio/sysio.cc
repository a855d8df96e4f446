/*
 * Implements the descriptor holder and the transfer loops declared in sysio.h. Each loop restarts
 * a call that failed with EINTR and moves past a partial transfer. The read loops stop at end of
 * file, while the write loops treat a zero-byte write as ENOSPC. readFile opens the file
 * close-on-exec and lets Fd close it on every return.
 */
#include "sysio/sysio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sysio {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool readAll(int fd, std::string *out, uint64_t limit) {
  char buf[65536];
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Compared against limit - got rather than summing got + n, so nothing wraps when limit is
    // UINT64_MAX; got never exceeds limit. For example, with limit 10, got 8 and n 3, 3 > 2 fails.
    if (uint64_t(n) > limit - got) {
      errno = EFBIG;
      return false;
    }
    got += uint64_t(n);
    out->append(buf, size_t(n));
  }
}

bool readFile(const std::string &path, std::string *out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  out->clear();
  return readAll(fd.get(), out);
}

bool writeAll(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool pwriteAll(int fd, const void *data, size_t len, uint64_t at) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    at += uint64_t(n);
    len -= size_t(n);
  }
  return true;
}

ssize_t preadFull(int fd, void *data, size_t len, uint64_t at) {
  char *p = static_cast<char *>(data);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, p + got, len - got, off_t(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file returns the short count, but an error after some bytes arrived still returns -1.
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

}  // namespace sysio
