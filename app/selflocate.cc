#include "app/selflocate.h"

#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tcl.h>

#include "tclpatch/dstring.h"

namespace {

constexpr char kSelf[] = "/proc/self/exe";

bool NamesExecutedFile(const char *utfName, const struct stat &executed) {
  if (utfName == nullptr || *utfName == '\0') return false;
  DString native;
  Tcl_UtfToExternalDString(nullptr, utfName, -1, &native.ds);
  struct stat st;
  return stat(Tcl_DStringValue(&native.ds), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == executed.st_dev && st.st_ino == executed.st_ino;
}

}  // namespace

void CheckSelfLocation() {
  // The runtime is linked dynamically, so the kernel loads an interpreter
  // for it and says where (AT_BASE); with none, the kernel executed the
  // loader itself, which took the runtime's path from its arguments.
  if (getauxval(AT_BASE) == 0) return;
  struct stat executed;
  if (stat(kSelf, &executed) != 0) return;
  if (NamesExecutedFile(Tcl_GetNameOfExecutable(), executed)) return;
  char path[PATH_MAX];
  ssize_t n = readlink(kSelf, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  Tcl_FindExecutable(path);
}
