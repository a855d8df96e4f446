#pragma once
#include <cstdint>

// The most output one inflate call can produce from inputBytes of input.
// Deflate data cannot expand one byte to more than 1032 bytes (two 1-bit
// codes per 258-byte match); the slack covers what an inflater still holds
// from earlier calls (a few buffered bits, the rest of a match). A buffer of
// this size can never fill, so allocating no more than it gives the same
// output as a larger requested buffer without reserving its memory.
inline int64_t ZlibInflateCeiling(int64_t inputBytes) { return inputBytes * 1032 + 65536; }
