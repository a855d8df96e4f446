#include "integrity/selfcheck.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "integrity/signature.h"

namespace integrity {

bool InstallerSignatureHolds(const char *path, uint64_t runtimeLength) {
  if (path == nullptr) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st;
  void *map = MAP_FAILED;
  // Mapped, not read: unless the check is asked for, only the page of the
  // block is touched.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= runtimeLength + kSignatureBlockSize) {
    map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return true;
  std::string_view file(static_cast<const char *>(map), size_t(st.st_size));
  bool holds = true;
  SignatureBlock block;
  if (ParseSignatureBlock(file.substr(size_t(runtimeLength), kSignatureBlockSize), &block) &&
      (block.flags & kRequireSignature) != 0) {
    SignedParts parts{file.substr(0, size_t(runtimeLength)), {file.substr(size_t(runtimeLength) + kSignatureBlockSize), {}}};
    holds = VerifySignature(parts, block);
  }
  munmap(map, size_t(st.st_size));
  return holds;
}

}  // namespace integrity

// libsodium's BLAKE2b and Ed25519 verification refer to its misuse handler
// and its random bytes, which live with its start-up code; that code picks
// an implementation for every primitive of the library and so would bring
// all of them into the runtime (about 200 KiB). Verification calls
// neither; these stand-ins keep the rest out. (The builder, which signs,
// links the library whole.)
extern "C" void sodium_misuse(void) { abort(); }
extern "C" void randombytes_buf(void *const, const size_t) { abort(); }
