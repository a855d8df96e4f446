// mkdump FILE [OFFSET]: prints a Metakit datafile as text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/mkdump/dump.h"

// Exits with 2 on bad arguments, 1 when the file cannot be read or dumped, and 0 only when the
// output is fully flushed.
int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: mkdump FILE [OFFSET]\n");
    return 2;
  }
  uint64_t offset = 0;
  if (argc == 3) {
    char *end;
    errno = 0;
    // Base 0 takes decimal, 0x hex and leading-0 octal, so 0x400 is 1024 and 010 is 8.
    offset = std::strtoull(argv[2], &end, 0);
    // Rejects out-of-range values, trailing characters, an empty argument and a leading minus,
    // which strtoull would otherwise negate.
    if (errno || *end || !*argv[2] || argv[2][0] == '-') {
      std::fprintf(stderr, "mkdump: bad offset '%s'\n", argv[2]);
      return 2;
    }
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mkdump: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  std::string name = argv[1];
  // Only the base name goes into the dump, so the output does not depend on the directory the file
  // was read from.
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string out;
  // A null offset selects the datafile that ends the file.
  mk::Status st = mkdump::dumpFile(bytes, name, argc == 3 ? &offset : nullptr, &out);
  if (!st.ok()) {
    std::fprintf(stderr, "mkdump: %s: %s\n", argv[1], st.message().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
