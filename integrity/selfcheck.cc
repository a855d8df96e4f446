#include "integrity/selfcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "integrity/signature.h"

namespace integrity {

bool InstallerSignatureHolds(const char *path, uint64_t runtimeLength) {
  if (path == nullptr) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Read in pieces: only the block is read unless the check is asked for,
  // and an installer of any size is checked whole, on i386 too.
  auto read = [fd](uint64_t pos, char *data, size_t len) {
    while (len > 0) {
      ssize_t n = pread(fd, data, len, off_t(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      pos += uint64_t(n);
      len -= size_t(n);
    }
    return true;
  };
  struct stat st;
  char raw[kSignatureBlockSize];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) < runtimeLength + kSignatureBlockSize || !read(runtimeLength, raw, sizeof raw)) {
    return true;
  }
  SignatureBlock block;
  if (!ParseSignatureBlock(std::string_view(raw, sizeof raw), &block) || (block.flags & kRequireSignature) == 0) {
    return true;
  }
  // Asked for: a file that cannot be read to its end does not pass.
  return VerifyFileSignature(read, runtimeLength, uint64_t(st.st_size), block);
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
