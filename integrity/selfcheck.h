// The check that a signed installer built with --require-signature makes of
// itself when it starts.
#pragma once

#include <cstdint>

namespace integrity {

// False when the installer at `path`, whose runtime is `runtimeLength`
// bytes long, carries right after the runtime a signature block that asks
// for the check, and its signature does not match its bytes. Anything else
// passes: an installer without such a block, a file that cannot be read or
// is too short (the boot reports those).
bool InstallerSignatureHolds(const char *path, uint64_t runtimeLength);

}  // namespace integrity
