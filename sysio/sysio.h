// Plain POSIX file I/O for code that has no Tcl at hand: a descriptor that
// closes itself, and loops that finish what a read or write did in part or
// what a signal interrupted. The functions that can fail return false (or
// -1) with errno set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace sysio {

// Owns a file descriptor and closes it on destruction; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Appends everything `fd` delivers from its current position to its end
// (any kind of file: a pipe, a device). Fails with EFBIG as soon as more
// than `limit` bytes came, having appended no more than that. Allocation
// failures throw.
bool readAll(int fd, std::string *out, uint64_t limit = UINT64_MAX);
// The whole file at `path`.
bool readFile(const std::string &path, std::string *out);

// Writes all `len` bytes; a write that stores nothing fails with ENOSPC.
bool writeAll(int fd, const void *data, size_t len);
// The same at offset `at`, leaving the file position alone.
bool pwriteAll(int fd, const void *data, size_t len, uint64_t at);
// Reads `len` bytes at offset `at`. Returns how many were read, fewer only
// where the file ends first, or -1 on an error.
ssize_t preadFull(int fd, void *data, size_t len, uint64_t at);

}  // namespace sysio
