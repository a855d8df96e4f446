/*
 * Reads what the builder needs from an ELF image held in memory: the header's class and machine,
 * turned into names, and the "velmox" note a runtime carries. FindRuntimeNote parses the header,
 * walks the program headers for PT_NOTE segments, then walks each segment's notes, checking every
 * offset against the buffer before reading. Field then picks "key=value" lines from the matching
 * description.
 */
#include "builder/elf.h"

#include <elf.h>

#include <cstring>

namespace builder {
namespace {

// Little-endian value of `n` bytes at `at`, built from the last byte down: bytes 0x34 0x12 give
// 0x1234. The caller keeps at+n within `b`.
uint64_t Get(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

// The fields of a note's description, "key=value" lines.
std::string Field(std::string_view desc, std::string_view key) {
  size_t at = 0;
  while (at < desc.size()) {
    size_t end = desc.find('\n', at);
    if (end == std::string_view::npos) end = desc.size();
    std::string_view line = desc.substr(at, end - at);
    // A line matches only when the key is followed by '=': key "tcl" takes "tcl=8.6" but not
    // "tclx=1". The first match wins.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

bool ParseElfHeader(std::string_view b, ElfHeader *out) {
  // Little-endian files only: the machines velmox knows are.
  if (b.size() < sizeof(Elf32_Ehdr) || b.compare(0, 4, ELFMAG) != 0 || b[EI_DATA] != ELFDATA2LSB) return false;
  if (b[EI_CLASS] != ELFCLASS32 && b[EI_CLASS] != ELFCLASS64) return false;
  out->bits = b[EI_CLASS] == ELFCLASS64 ? 64 : 32;
  // e_type and e_machine sit at 16 and 18 in both classes; only later fields move.
  out->type = uint16_t(Get(b, 16, 2));
  out->machine = uint16_t(Get(b, 18, 2));
  return true;
}

std::string ElfArch(const ElfHeader &h) {
  if (h.bits == 64 && h.machine == EM_X86_64) return "x86_64";
  if (h.bits == 32 && h.machine == EM_386) return "i386";
  return "";
}

std::string ElfDescription(const ElfHeader &h) {
  std::string name;
  switch (h.machine) {
    case EM_X86_64: name = "x86_64"; break;
    case EM_386: name = "i386"; break;
    case EM_AARCH64: name = "aarch64"; break;
    case EM_ARM: name = "arm"; break;
    case EM_RISCV: name = "riscv"; break;
    case EM_PPC64: name = "ppc64"; break;
    case EM_S390: name = "s390"; break;
    case EM_MIPS: name = "mips"; break;
    default: name = "machine " + std::to_string(h.machine);
  }
  return name + " (" + std::to_string(h.bits) + "-bit)";
}

bool FindRuntimeNote(std::string_view b, RuntimeNote *out) {
  ElfHeader h;
  if (!ParseElfHeader(b, &h)) return false;
  bool wide = h.bits == 64;
  uint64_t phoff = wide ? Get(b, 32, 8) : Get(b, 28, 4);
  size_t phentsize = size_t(Get(b, wide ? 54 : 42, 2));
  size_t phnum = size_t(Get(b, wide ? 56 : 44, 2));
  size_t need = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  // Dividing instead of multiplying phnum by phentsize keeps a huge header count from overflowing
  // past the check.
  if (phentsize < need || phoff > b.size() || phnum > (b.size() - phoff) / phentsize) return false;
  for (size_t i = 0; i < phnum; ++i) {
    size_t ph = size_t(phoff) + i * phentsize;
    if (Get(b, ph, 4) != PT_NOTE) continue;
    uint64_t off = wide ? Get(b, ph + 8, 8) : Get(b, ph + 4, 4);
    uint64_t size = wide ? Get(b, ph + 32, 8) : Get(b, ph + 16, 4);
    if (off > b.size() || size > b.size() - off) continue;
    std::string_view notes = b.substr(size_t(off), size_t(size));
    size_t at = 0;
    while (notes.size() - at >= 12) {
      uint64_t namesz = Get(notes, at, 4), descsz = Get(notes, at + 4, 4);
      size_t name = at + 12;
      // Name and description are each padded to 4 bytes after the 12-byte header: namesz 7 puts
      // the description at at+20.
      uint64_t desc = name + ((namesz + 3) & ~uint64_t(3));
      uint64_t next = desc + ((descsz + 3) & ~uint64_t(3));
      if (next > notes.size()) break;
      if (namesz == 7 && notes.compare(name, 7, "velmox\0", 7) == 0) {
        std::string_view d = notes.substr(size_t(desc), size_t(descsz));
        // Cut at the first NUL; when there is none, find returns npos and the whole description
        // stays.
        d = d.substr(0, std::min(d.size(), d.find('\0')));
        out->version = Field(d, "version");
        out->tcl = Field(d, "tcl");
        // Only the first "velmox" note is read, and it counts only with a non-empty tcl field.
        return !out->tcl.empty();
      }
      at = size_t(next);
    }
  }
  return false;
}

}  // namespace builder
