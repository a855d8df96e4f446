/*
 * Loads an ELF shared library held in memory into one anonymous private mapping and returns the
 * address of one named symbol defined in it. MapLibraryImage checks the ELF and program headers,
 * reserves a region spanning all PT_LOAD segments, copies their file bytes, reads the dynamic
 * section into Dynamic, counts the symbols with SymbolCount, applies the relocations through
 * Relocate, finds the symbol and then sets each page's protection. Every link address is read
 * through Image::At, which bounds-checks it against the mapping. Any failure unmaps the region and
 * returns null, with *error set by Fail. Nothing in the library is run; the caller gets only the
 * address.
 */
#include "elfmap.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vfsembed {
namespace {

#if defined(__x86_64__)
// x86_64 relocations carry their addend in the entry (Rela), while i386 ones keep it in the word
// they patch (Rel).
constexpr int kClass = ELFCLASS64;
constexpr int kMachine = EM_X86_64;
constexpr bool kRela = true;
constexpr unsigned kRelative = R_X86_64_RELATIVE;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
#define VELMOX_R_SYM ELF64_R_SYM
#define VELMOX_R_TYPE ELF64_R_TYPE
#define VELMOX_ST_BIND ELF64_ST_BIND
#elif defined(__i386__)
constexpr int kClass = ELFCLASS32;
constexpr int kMachine = EM_386;
constexpr bool kRela = false;
constexpr unsigned kRelative = R_386_RELATIVE;
constexpr unsigned kGlobDat = R_386_GLOB_DAT;
constexpr unsigned kJumpSlot = R_386_JMP_SLOT;
#define VELMOX_R_SYM ELF32_R_SYM
#define VELMOX_R_TYPE ELF32_R_TYPE
#define VELMOX_ST_BIND ELF32_ST_BIND
#else
#error "MapLibraryImage knows x86_64 and i386 only"
#endif

// Larger images are not what this is for.
constexpr uintptr_t kMaxSpan = 16u << 20;

// The mapped image: its bytes [base, base + span), at link address + bias.
class Image {
 public:
  // The bias is the mapping base minus the lowest page-rounded link address, so link address +
  // bias gives the run address.
  Image(uint8_t *base, uintptr_t span, uintptr_t bias) : base_(base), span_(span), bias_(bias) {}
  // The address of n bytes at link address vaddr, or null when they lie
  // outside the image.
  void *At(uintptr_t vaddr, uintptr_t n) const {
    uintptr_t addr = vaddr + bias_;
    uintptr_t start = reinterpret_cast<uintptr_t>(base_);
    // Accepts addr only in [start, start + span - n]. The test is written with subtractions so
    // that large n or vaddr cannot wrap. With span 0x3000 and n 16, an addr 0x2ff8 past start is
    // refused, since 0x2ff8 > 0x2ff0.
    if (addr < start || n > span_ || addr - start > span_ - n) return nullptr;
    return reinterpret_cast<void *>(addr);
  }
  uintptr_t bias() const { return bias_; }

 private:
  uint8_t *base_;
  uintptr_t span_;
  uintptr_t bias_;
};

// These are link addresses and sizes from the dynamic section, left at zero when a tag is absent.
// rel/relsz take either DT_REL or DT_RELA.
struct Dynamic {
  uintptr_t symtab = 0, strtab = 0, strsz = 0, gnuHash = 0, hash = 0;
  uintptr_t rel = 0, relsz = 0, jmprel = 0, pltrelsz = 0;
};

// Returns false so callers can end with `return Fail(...)`, or `return Fail(...), nullptr` where a
// pointer is returned.
bool Fail(std::string *error, const char *why) {
  *error = std::string("cannot map the library from memory: ") + why;
  return false;
}

// The number of symbols in the dynamic symbol table, from its hash table.
bool SymbolCount(const Image &img, const Dynamic &d, size_t *count) {
  if (d.hash != 0) {
    auto *h = static_cast<const uint32_t *>(img.At(d.hash, 8));
    if (h == nullptr) return false;
    *count = h[1];
    return true;
  }
  if (d.gnuHash == 0) return false;
  auto *h = static_cast<const uint32_t *>(img.At(d.gnuHash, 16));
  if (h == nullptr) return false;
  // A GNU hash table starts with nbuckets, symoffset, the bloom word count and a shift.
  // Address-size bloom words follow, then the buckets, then the chains indexed from symoffset. The
  // count is found by taking the highest bucket start and walking its chain to the entry whose low
  // bit marks the end. With symoffset 5, highest bucket 9 and chain entry 10 odd, the count is 11.
  uint32_t nbuckets = h[0], symoffset = h[1], bloomSize = h[2];
  uintptr_t buckets = d.gnuHash + 16 + uintptr_t(bloomSize) * sizeof(ElfW(Addr));
  auto *b = static_cast<const uint32_t *>(img.At(buckets, uintptr_t(nbuckets) * 4));
  if (b == nullptr) return false;
  uint32_t last = 0;
  for (uint32_t i = 0; i < nbuckets; i++) last = b[i] > last ? b[i] : last;
  // When no bucket reaches symoffset, only the unhashed symbols before it exist.
  if (last < symoffset) {
    *count = symoffset;
    return true;
  }
  uintptr_t chains = buckets + uintptr_t(nbuckets) * 4;
  for (uint32_t i = last;; i++) {
    auto *c = static_cast<const uint32_t *>(img.At(chains + uintptr_t(i - symoffset) * 4, 4));
    if (c == nullptr) return false;
    if (*c & 1) {
      *count = size_t(i) + 1;
      return true;
    }
  }
}

bool Relocate(const Image &img, const Dynamic &d, uintptr_t table, uintptr_t bytes, size_t nsyms,
              std::string *error) {
  using Rel = std::conditional_t<kRela, ElfW(Rela), ElfW(Rel)>;
  if (bytes == 0) return true;
  auto *rels = static_cast<const Rel *>(img.At(table, bytes));
  if (rels == nullptr || bytes % sizeof(Rel) != 0) return Fail(error, "relocations lie outside the image");
  for (size_t i = 0; i < bytes / sizeof(Rel); i++) {
    const Rel &r = rels[i];
    auto *where = static_cast<ElfW(Addr) *>(img.At(r.r_offset, sizeof(ElfW(Addr))));
    if (where == nullptr) return Fail(error, "a relocation lies outside the image");
    ElfW(Addr) addend;
    if constexpr (kRela) {
      addend = ElfW(Addr)(reinterpret_cast<const ElfW(Rela) &>(r).r_addend);
    } else {
      // The Rel form reads its addend from the target word before overwriting it.
      addend = *where;
    }
    unsigned type = VELMOX_R_TYPE(r.r_info);
    if (type == kRelative) {
      *where = img.bias() + addend;
      continue;
    }
    // Only relative, GLOB_DAT and JUMP_SLOT entries are accepted; any other kind fails the whole
    // load.
    if (type != kGlobDat && type != kJumpSlot) return Fail(error, "it holds a relocation of an unknown kind");
    size_t index = VELMOX_R_SYM(r.r_info);
    auto *sym = static_cast<const ElfW(Sym) *>(img.At(d.symtab + index * sizeof(ElfW(Sym)), sizeof(ElfW(Sym))));
    if (sym == nullptr || index >= nsyms || sym->st_name >= d.strsz) return Fail(error, "a relocation names no symbol");
    const char *name = static_cast<const char *>(img.At(d.strtab, d.strsz)) + sym->st_name;
    if (memchr(name, '\0', d.strsz - sym->st_name) == nullptr) return Fail(error, "a symbol name is not terminated");
    uintptr_t value;
    // A symbol defined in the image is moved by the bias. An undefined one is looked up among the
    // process's global symbols, and a weak one may stay 0.
    if (sym->st_shndx != SHN_UNDEF) {
      value = img.bias() + sym->st_value;
    } else {
      value = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, name));
      if (value == 0 && VELMOX_ST_BIND(sym->st_info) != STB_WEAK) {
        *error = std::string("cannot map the library from memory: it needs ") + name;
        return false;
      }
    }
    // GLOB_DAT and JUMP_SLOT take the address itself on both.
    *where = value;
  }
  return true;
}

}  // namespace

void *MapLibraryImage(const unsigned char *image, size_t size, const char *symbol, std::string *error) {
  ElfW(Ehdr) eh;
  // The header is copied into a local, so the image bytes need no particular alignment.
  if (size < sizeof eh) return Fail(error, "it is too short"), nullptr;
  memcpy(&eh, image, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != kClass || eh.e_type != ET_DYN ||
      eh.e_machine != kMachine || eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phoff > size ||
      eh.e_phnum > (size - eh.e_phoff) / sizeof(ElfW(Phdr))) {
    return Fail(error, "it is not a shared library for this platform"), nullptr;
  }
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  memcpy(ph.data(), image + eh.e_phoff, ph.size() * sizeof(ElfW(Phdr)));
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  const ElfW(Phdr) *dynamic = nullptr;
  for (const auto &p : ph) {
    if (p.p_type == PT_TLS) return Fail(error, "it has thread-local data"), nullptr;
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
    if (p.p_type != PT_LOAD) continue;
    // Capping p_vaddr and p_memsz at kMaxSpan (16 MiB) keeps hi at no more than 32 MiB, so hi - lo
    // cannot overflow.
    if (p.p_offset > size || p.p_filesz > size - p.p_offset || p.p_filesz > p.p_memsz ||
        p.p_memsz > kMaxSpan || p.p_vaddr > kMaxSpan) {
      return Fail(error, "a segment lies outside the image"), nullptr;
    }
    lo = p.p_vaddr < lo ? p.p_vaddr : lo;
    hi = p.p_vaddr + p.p_memsz > hi ? p.p_vaddr + p.p_memsz : hi;
  }
  // lo > hi means no PT_LOAD segment was seen.
  if (lo > hi || dynamic == nullptr) return Fail(error, "it has no segments to load"), nullptr;
  // With 4096-byte pages, lo 0x1200 becomes 0x1000 and hi 0x5234 becomes 0x6000, giving a
  // 0x5000-byte mapping.
  lo &= ~(page - 1);
  hi = (hi + page - 1) & ~(page - 1);
  // The mapping stays writable while bytes are copied and relocated; the final protections come at
  // the end.
  void *mem = mmap(nullptr, hi - lo, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return Fail(error, "no memory"), nullptr;
  auto *base = static_cast<uint8_t *>(mem);
  Image img(base, hi - lo, reinterpret_cast<uintptr_t>(base) - lo);
  bool ok = true;
  for (const auto &p : ph) {
    // Bytes past p_filesz up to p_memsz keep the zeros of the anonymous mapping.
    if (p.p_type == PT_LOAD) memcpy(img.At(p.p_vaddr, p.p_memsz), image + p.p_offset, p.p_filesz);
  }
  Dynamic d;
  auto *dyn = static_cast<const ElfW(Dyn) *>(img.At(dynamic->p_vaddr, dynamic->p_memsz));
  if (dyn == nullptr) ok = Fail(error, "its dynamic section lies outside the image");
  // The scan stops at DT_NULL or at the end of the segment, whichever comes first.
  for (size_t i = 0; ok && i < dynamic->p_memsz / sizeof(ElfW(Dyn)) && dyn[i].d_tag != DT_NULL; i++) {
    uintptr_t v = dyn[i].d_un.d_val;
    switch (dyn[i].d_tag) {
      case DT_SYMTAB: d.symtab = v; break;
      case DT_STRTAB: d.strtab = v; break;
      case DT_STRSZ: d.strsz = v; break;
      case DT_HASH: d.hash = v; break;
      case DT_GNU_HASH: d.gnuHash = v; break;
      case DT_REL: case DT_RELA: d.rel = v; break;
      case DT_RELSZ: case DT_RELASZ: d.relsz = v; break;
      case DT_JMPREL: d.jmprel = v; break;
      case DT_PLTRELSZ: d.pltrelsz = v; break;
      case DT_TEXTREL: ok = Fail(error, "its code needs relocating"); break;
      default: break;
    }
  }
  size_t nsyms = 0;
  if (ok && (img.At(d.strtab, d.strsz) == nullptr || d.strsz == 0 || !SymbolCount(img, d, &nsyms) ||
             img.At(d.symtab, nsyms * sizeof(ElfW(Sym))) == nullptr)) {
    ok = Fail(error, "its symbol table lies outside the image");
  }
  // DT_PLTREL is not read, so PLT entries are taken to be the same Rel/Rela kind as the main
  // table.
  ok = ok && Relocate(img, d, d.rel, d.relsz, nsyms, error) && Relocate(img, d, d.jmprel, d.pltrelsz, nsyms, error);
  void *found = nullptr;
  if (ok) {
    auto *syms = static_cast<const ElfW(Sym) *>(img.At(d.symtab, nsyms * sizeof(ElfW(Sym))));
    const char *strtab = static_cast<const char *>(img.At(d.strtab, d.strsz));
    // want counts the terminator, so only an exact full name matches: Foo does not match Foo_Init.
    size_t want = strlen(symbol) + 1;
    for (size_t i = 0; i < nsyms && found == nullptr; i++) {
      if (syms[i].st_shndx != SHN_UNDEF && syms[i].st_name < d.strsz && d.strsz - syms[i].st_name >= want &&
          memcmp(strtab + syms[i].st_name, symbol, want) == 0) {
        // The first defined symbol with that name wins, and its run address must lie inside the
        // mapping.
        found = img.At(syms[i].st_value, 1);
      }
    }
    if (found == nullptr) ok = Fail(error, "it has no such symbol");
  }
  // Each page gets the access of the segments on it.
  for (uintptr_t at = lo; ok && at < hi; at += page) {
    int prot = 0;
    for (const auto &p : ph) {
      // A page gets the union of the flags of every load segment touching it, so a page shared by
      // code and data becomes writable and executable, and a page touched by no segment gets
      // PROT_NONE.
      if (p.p_type != PT_LOAD || p.p_memsz == 0 || at + page <= p.p_vaddr || at >= p.p_vaddr + p.p_memsz) continue;
      prot |= (p.p_flags & PF_R ? PROT_READ : 0) | (p.p_flags & PF_W ? PROT_WRITE : 0) |
              (p.p_flags & PF_X ? PROT_EXEC : 0);
    }
    if (mprotect(base + (at - lo), page, prot) != 0) ok = Fail(error, "its pages cannot be protected");
  }
  if (!ok) {
    // On any failure the whole region is unmapped, so no partly loaded image remains.
    munmap(mem, hi - lo);
    return nullptr;
  }
  return found;
}

}  // namespace vfsembed
