// The runtime's first own code: ends the process with the fixed failure
// message when the runtime's own file is shorter than the runtime, as a
// download that stopped early leaves it.
//
// Running the runtime touches the pages of its file; a page past the end
// of a cut file kills the process with a signal. The link layout (see
// layout.cmake) therefore puts everything that the dynamic loader touches
// (headers, dynamic section, relocations and their targets) and this check
// at the front of the file, and the loader runs the check from
// .preinit_array before any other code of the program. The check itself
// touches nothing but this page: it makes its system calls itself and
// reads only data in its own section.
#include <stddef.h>
#include <stdint.h>

#include "app/failuremessage.h"
#include "app/layout/earlycheck.h"

// The program's own ELF header, as mapped (provided by the linker).
extern "C" const unsigned char __ehdr_start[];

namespace {

#define EARLY_TEXT __attribute__((section(".velmox.early.text"), used, noinline))
#define EARLY_DATA __attribute__((section(".velmox.early.rodata"), used))

EARLY_DATA const failure::Scrambled kScrambled = failure::Scramble();
EARLY_DATA const char kSelf[] = "/proc/self/exe";

#if defined(__x86_64__)
EARLY_TEXT long Call(long nr, long a, long b, long c, long d) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
}
enum : long { kOpenat = 257, kRead = 0, kLseek = 8, kClose = 3, kWrite = 1, kExitGroup = 231 };
constexpr long kHeaderSize = 64;
#elif defined(__i386__)
EARLY_TEXT long Call(long nr, long a, long b, long c, long d) {
  long ret;
  // ebx may hold the GOT pointer: swap the first argument through it.
  __asm__ volatile("xchgl %%ebx, %%edi\n\tint $0x80\n\txchgl %%ebx, %%edi"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "c"(b), "d"(c), "S"(d)
                   : "memory");
  return ret;
}
enum : long { kOpenat = 295, kRead = 3, kLseek = 19, kClose = 6, kWrite = 4, kExitGroup = 252 };
constexpr long kHeaderSize = 52;
#else
#error "the early size check knows x86_64 and i386 only"
#endif

// The length of the file at kSelf, or -1 when it cannot be told: on i386
// also for a file of 2 GiB or more, which holds the whole runtime anyway,
// and when the kernel ran the dynamic loader, which then ran this program
// (/proc/self/exe is the loader: its ELF header is not this program's).
EARLY_TEXT int64_t SelfLength() {
  long fd = Call(kOpenat, -100 /* AT_FDCWD */, reinterpret_cast<long>(kSelf), 02000000 /* O_CLOEXEC */, 0);
  if (fd < 0) return -1;
  unsigned char header[kHeaderSize];
  long got = Call(kRead, fd, reinterpret_cast<long>(header), kHeaderSize, 0);
  bool same = got == kHeaderSize;
  for (long i = 0; same && i < kHeaderSize; ++i) same = header[i] == __ehdr_start[i];
  long length = same ? Call(kLseek, fd, 0, 2 /* SEEK_END */, 0) : -1;
  Call(kClose, fd, 0, 0, 0);
  return length;
}

EARLY_TEXT void EarlyCheck(int, char **, char **) {
  int64_t length = SelfLength();
  // Read from the file as written, not the value the compiler saw.
  const RuntimeLength *stamped = &velmoxRuntimeLength;
  __asm__("" : "+r"(stamped));
  // All ones: a runtime on its own, not an installer.
  if (length < 0 || stamped->length == ~uint64_t(0) || uint64_t(length) >= stamped->length) return;
  unsigned char text[failure::kLength];
  failure::Unscramble(kScrambled, text);
  Call(kWrite, 2, reinterpret_cast<long>(text), long(failure::kLength), 0);
  Call(kExitGroup, 1, 0, 0, 0);
}

__attribute__((section(".preinit_array"), used)) void (*const kEarlyCheck)(int, char **, char **) = EarlyCheck;

}  // namespace

// Written by velmox-build into the installer's copy; the magic finds it.
EARLY_DATA const RuntimeLength velmoxRuntimeLength = {{'v', 'e', 'l', 'm', 'o', 'x', '-', 'l', 'e', 'n', 'g', 't', 'h', '-', '-', '>'}, ~uint64_t(0)};
