// A small shared library mapped straight from its bytes in memory, without
// a file: nothing is written (a file size limit, no writable place or no
// /proc cannot stop it), and it takes a few system calls where the
// platform loader, given a file, takes a dozen and more work.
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
