// A small shared library mapped straight from its bytes in memory, without
// a file: for when no file can be written to hand the library to the
// platform loader (a file size limit, no writable place, no /proc).
#pragma once

#include <cstddef>
#include <string>

namespace vfsembed {

// Maps the library image into private memory, relocates it against the
// symbols the process already has, and returns the address of `symbol` in
// it, or null with a message in *error. Only what a small C library built
// for this platform needs is handled: no libraries of its own beside libc,
// no thread-local data, relative and symbol-address relocations. Its
// initialisers are not run (a C library without constructors has only the
// toolchain's, which do nothing here). The mapping stays for the rest of the
// process.
void *MapLibraryImage(const unsigned char *image, size_t size, const char *symbol, std::string *error);

}  // namespace vfsembed
