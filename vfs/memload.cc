/*
 * Loads a shared-library image by copying it into a file that only this process can reach and
 * handing that file to dlopen. LoadLibraryImage tries an anonymous memory file first, then a
 * temporary file. Both paths go through WriteAndOpen, which writes the image under a lifted file
 * size limit, opens it via LoaderPath, removes any kept name and keeps the descriptor on success.
 */
#include "memload.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sysio/sysio.h"

namespace vfsembed {
namespace {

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

// Writes the image into fd and loads it from there; fd stays open when the
// load succeeds (see the header).
void *WriteAndOpen(sysio::Fd &fd, const std::string &keptName, const unsigned char *image,
                   size_t size, std::string *error) {
  bool written;
  {
    // The lift lasts only for the write; the dlopen after it runs under the caller's limits again.
    FileSizeLimitLift lift;
    written = sysio::writeAll(fd.get(), image, size);
  }
  void *h = nullptr;
  if (!written) {
    *error = std::string("write failed: ") + strerror(errno);
  } else {
    h = Open(LoaderPath(fd.get(), keptName), error);
  }
  // Removed whether the load succeeded or failed, so the temporary file's name never outlives this
  // call.
  if (!keptName.empty()) unlink(keptName.c_str());
  // Released from fd on success so its destructor leaves the descriptor open; on failure it is
  // closed.
  if (h != nullptr) fd.release();
  return h;
}

}  // namespace

FileSizeLimitLift::FileSizeLimitLift() {
  // When the limit cannot be read or is already unlimited, changed_ stays false and the destructor
  // restores nothing.
  if (getrlimit(RLIMIT_FSIZE, &saved_) != 0 || saved_.rlim_cur == RLIM_INFINITY) return;
  changed_ = true;
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &savedAction_);
  struct rlimit lifted = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &lifted) != 0) {
    // A process that may not raise its hard limit gets the soft limit raised to the hard one
    // instead.
    lifted = {saved_.rlim_max, saved_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lifted);
  }
}

FileSizeLimitLift::~FileSizeLimitLift() {
  if (!changed_) return;
  setrlimit(RLIMIT_FSIZE, &saved_);
  sigaction(SIGXFSZ, &savedAction_, nullptr);
}

int NewMemoryFile(const char *name) { return memfd_create(name, MFD_CLOEXEC); }

int NewTempFile(const std::string &dir, std::string *keptName) {
  keptName->clear();
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += "ksXXXXXX";
  // mkstemp creates the file with O_EXCL and mode 0600: nobody else can
  // have made it or open it.
  int fd = mkostemp(&path[0], O_CLOEXEC);
  if (fd < 0) return -1;
  // LoaderPath with an empty kept name gives the /proc path, so fd 5 is probed as /proc/self/fd/5.
  if (access(LoaderPath(fd, "").c_str(), F_OK) == 0) {
    unlink(path.c_str());
  } else {
    *keptName = path;
  }
  return fd;
}

std::string LoaderPath(int fd, const std::string &keptName) {
  return keptName.empty() ? "/proc/self/fd/" + std::to_string(fd) : keptName;
}

void *LoadViaMemfd(const unsigned char *image, size_t size, std::string *error) {
  sysio::Fd fd(NewMemoryFile("libvfs"));
  if (fd.get() < 0) {
    *error = std::string("memfd_create failed: ") + strerror(errno);
    return nullptr;
  }
  return WriteAndOpen(fd, "", image, size, error);
}

void *LoadViaTempFile(const unsigned char *image, size_t size, std::string *error) {
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string kept;
  sysio::Fd fd(NewTempFile(dir, &kept));
  if (fd.get() < 0) {
    *error = "cannot create a temporary file in " + std::string(dir) + ": " + strerror(errno);
    return nullptr;
  }
  return WriteAndOpen(fd, kept, image, size, error);
}

void *LoadLibraryImage(const unsigned char *image, size_t size, std::string *error) {
  std::string first;
  // Each attempt writes its own message, so both failures can be reported together.
  if (void *h = LoadViaMemfd(image, size, &first)) return h;
  std::string second;
  if (void *h = LoadViaTempFile(image, size, &second)) return h;
  *error = "from memory: " + first + "; from a temporary file: " + second;
  return nullptr;
}

}  // namespace vfsembed
