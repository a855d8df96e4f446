// The runtime's own length, for the early size check (earlycheck.cc) and
// for finding a signature block. velmox-build writes it into each
// installer's copy of the runtime; a runtime file on its own records all
// ones, and the checks that need the length are then skipped.
#pragma once
#include <stdint.h>

struct RuntimeLength {
  char magic[16];   // "velmox-length-->", by which velmox-build finds it
  uint64_t length;  // the runtime's length, little-endian; all ones until written
};

extern const RuntimeLength velmoxRuntimeLength;
