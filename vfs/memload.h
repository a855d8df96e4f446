// Loading a shared library whose bytes are held in memory.
#pragma once

#include <cstddef>
#include <string>

namespace vfsembed {

// Opens the library image through an anonymous memory file (memfd_create)
// and dlopen of its /proc/self/fd path. Returns the dlopen handle, or null
// with a message in *error.
void *LoadViaMemfd(const unsigned char *image, size_t size, std::string *error);

// Opens the library image through a private temporary file in $TMPDIR (or
// /tmp) made with mkstemp; the file is removed again right after dlopen, so
// nothing is left behind. Returns the handle, or null with a message.
void *LoadViaTempFile(const unsigned char *image, size_t size, std::string *error);

// The memory file first, the temporary file when that is not possible.
// Returns the handle, or null with a message naming both failures.
void *LoadLibraryImage(const unsigned char *image, size_t size, std::string *error);

}  // namespace vfsembed
