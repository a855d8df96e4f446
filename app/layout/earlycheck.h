// The runtime's own length, stamped into its file after the link, for the
// early size check (earlycheck.cc).
#pragma once
#include <stdint.h>

struct RuntimeLength {
  char magic[16];   // "velmox-length-->", found by the stamp
  uint64_t length;  // the file's length, little-endian; all ones until stamped
};

extern const RuntimeLength velmoxRuntimeLength;
