// What the builder needs to know of ELF files: the class and machine of a
// shared library or executable, and the note that marks a velmox runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace builder {

struct ElfHeader {
  int bits = 0;          // 32 or 64
  uint16_t type = 0;     // ET_EXEC, ET_DYN, ...
  uint16_t machine = 0;  // EM_X86_64, EM_386, ...
};

// Reads the header at the start of `bytes`; false when they are no ELF file.
bool ParseElfHeader(std::string_view bytes, ElfHeader *out);

// "x86_64" or "i386" for the architectures velmox builds, "" for others.
std::string ElfArch(const ElfHeader &h);

// The machine as people name it ("aarch64", "arm", ...), with the class.
std::string ElfDescription(const ElfHeader &h);

// What a velmox runtime says of itself in its ELF note "velmox".
struct RuntimeNote {
  std::string version;  // velmox's version
  std::string tcl;      // patch level of the Tcl linked into it
};

// Finds the note in the bytes of an executable (every offset is checked
// against them); false when there is none.
bool FindRuntimeNote(std::string_view file, RuntimeNote *out);

}  // namespace builder
