// stamp-length FILE: writes FILE's length into the runtime length record
// that the early size check reads (see earlycheck.h). The record must occur
// exactly once. The file's length does not change.
#include <stdio.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: stamp-length FILE\n");
    return 2;
  }
  std::fstream f(argv[1], std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.good() && !f.eof()) {
    fprintf(stderr, "stamp-length: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string magic = "velmox-length-->";
  size_t at = bytes.find(magic);
  if (at == std::string::npos || bytes.find(magic, at + 1) != std::string::npos ||
      at + magic.size() + 8 > bytes.size()) {
    fprintf(stderr, "stamp-length: %s does not hold one length record\n", argv[1]);
    return 1;
  }
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = (unsigned char)((uint64_t(bytes.size()) >> (8 * i)) & 0xff);
  f.clear();
  f.seekp(std::streamoff(at + magic.size()));
  f.write(reinterpret_cast<const char *>(length), 8);
  f.flush();
  if (!f.good()) {
    fprintf(stderr, "stamp-length: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
