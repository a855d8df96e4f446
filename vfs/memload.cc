#include "memload.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vfsembed {
namespace {

// Closes a descriptor at scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const unsigned char *p, size_t n, std::string *error) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *error = std::string("write failed: ") + strerror(errno);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void *Open(const std::string &path, std::string *error) {
  // RTLD_LOCAL: the library's symbols stay private; it reaches Tcl through
  // the stubs table of the interpreter it is initialised in.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char *msg = dlerror();
    *error = msg != nullptr ? msg : "dlopen failed";
  }
  return h;
}

}  // namespace

void *LoadViaMemfd(const unsigned char *image, size_t size, std::string *error) {
  Fd fd(memfd_create("libvfs", MFD_CLOEXEC));
  if (fd.get() < 0) {
    *error = std::string("memfd_create failed: ") + strerror(errno);
    return nullptr;
  }
  if (!WriteAll(fd.get(), image, size, error)) return nullptr;
  // The loader maps the file while the descriptor is open; the mapping
  // keeps the memory file alive after it is closed.
  return Open("/proc/self/fd/" + std::to_string(fd.get()), error);
}

void *LoadViaTempFile(const unsigned char *image, size_t size, std::string *error) {
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string path = std::string(dir) + "/ksXXXXXX";
  Fd fd(mkstemp(&path[0]));
  if (fd.get() < 0) {
    *error = "cannot create a temporary file in " + std::string(dir) + ": " + strerror(errno);
    return nullptr;
  }
  void *h = nullptr;
  if (WriteAll(fd.get(), image, size, error)) h = Open(path, error);
  unlink(path.c_str());
  return h;
}

void *LoadLibraryImage(const unsigned char *image, size_t size, std::string *error) {
  std::string first;
  if (void *h = LoadViaMemfd(image, size, &first)) return h;
  std::string second;
  if (void *h = LoadViaTempFile(image, size, &second)) return h;
  *error = "from memory: " + first + "; from a temporary file: " + second;
  return nullptr;
}

}  // namespace vfsembed
