/* The checksum with SSE2, for i386 processors that have it: the build for
 * i386 assumes none, and the scalar form costs there twice as much. The
 * file is C and holds nothing but the hash, so that no code compiled for
 * SSE2 can be shared with (and run on behalf of) the rest of the program. */
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_SSE2
#include <xxhash.h>

unsigned long long VelmoxChecksumSse2(const void *data, size_t size) { return XXH3_64bits(data, size); }
