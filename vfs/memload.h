// Loading shared libraries whose bytes are not in a file the platform loader
// can open: an image held in memory (the embedded tclvfs), or a file inside
// a virtual filesystem (`load` from the kit).
//
// The bytes go into a file that only this process can reach: an anonymous
// memory file, or a temporary file created exclusively and removed at once.
// The loader opens it through its descriptor (/proc/self/fd/N), never by a
// name that someone else could replace. A descriptor that a loaded library
// came through stays open for the rest of the process: the loader knows
// objects by path, and a reused descriptor number would make it hand out
// the earlier library again.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace vfsembed {

// While alive, a file size limit (ulimit -f) does not stop this process
// from writing such copies: the soft limit is raised to the hard one, and
// the hard one too where the process may raise it; a write the limit still
// refuses fails with EFBIG rather than ending the process with SIGXFSZ.
// Both are restored when it goes.
class FileSizeLimitLift {
 public:
  FileSizeLimitLift();
  ~FileSizeLimitLift();
  FileSizeLimitLift(const FileSizeLimitLift &) = delete;
  FileSizeLimitLift &operator=(const FileSizeLimitLift &) = delete;

 private:
  struct rlimit saved_;
  bool changed_ = false;
  struct sigaction savedAction_;
};

// A new anonymous memory file, close-on-exec; -1 with errno set.
int NewMemoryFile(const char *name);

// A new empty file made exclusively from dir + "/ksXXXXXX" (mode 0600,
// close-on-exec). Its name is removed at once when the loader can reach the
// file through /proc/self/fd; otherwise *keptName receives the name, which
// the caller removes once the library is loaded. -1 with errno set.
int NewTempFile(const std::string &dir, std::string *keptName);

// The path through which the loader reaches the file open as fd.
std::string LoaderPath(int fd, const std::string &keptName);

// Opens the library image through an anonymous memory file. Returns the
// dlopen handle, or null with a message in *error.
void *LoadViaMemfd(const unsigned char *image, size_t size, std::string *error);

// Opens the library image through a temporary file in $TMPDIR (or /tmp);
// nothing of it is left behind. Returns the handle, or null with a message.
void *LoadViaTempFile(const unsigned char *image, size_t size, std::string *error);

// The memory file first, the temporary file when that is not possible.
// Returns the handle, or null with a message naming both failures.
void *LoadLibraryImage(const unsigned char *image, size_t size, std::string *error);

}  // namespace vfsembed
