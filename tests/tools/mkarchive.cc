// mkarchive: writes an installer archive (a Metakit datafile) through the
// project's engine, for the whole-process tests of the boot.
//
// Usage: mkarchive OUT [-be] [-structure TEXT] [NAME SIZE CONTENT]...
//   Each triple is one row of dirs!0.files, in order. CONTENT is the text
//   itself, or @PATH for a file's bytes. SIZE is "=" (stored as is, size is
//   its length), "z" (stored zlib-compressed, size is the plain length) or a
//   number (stored as is with that size). Properties missing from the
//   structure are skipped. Default structure:
//   dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "builder/archivestructure.h"
#include "mk/datafile.h"
#include "mk/model.h"

namespace {

[[noreturn]] void Die(const std::string &msg) {
  std::fprintf(stderr, "mkarchive: %s\n", msg.c_str());
  std::exit(2);
}

std::string Content(const char *arg) {
  if (arg[0] != '@') return arg;
  std::ifstream in(arg + 1, std::ios::binary);
  if (!in) Die(std::string("cannot read ") + (arg + 1));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Compress(const std::string &plain) {
  uLongf len = compressBound(plain.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef *>(&out[0]), &len,
                reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 9) != Z_OK) {
    Die("compression failed");
  }
  out.resize(len);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) Die("usage: mkarchive OUT [-be] [-structure TEXT] [NAME SIZE CONTENT]...");
  const char *out = argv[1];
  std::string structure = std::string(builder::kArchiveStructureStart) + "]]";
  bool bigEndian = false;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (std::strcmp(argv[i], "-be") == 0) {
      bigEndian = true;
    } else if (std::strcmp(argv[i], "-structure") == 0 && i + 1 < argc) {
      structure = argv[++i];
    } else {
      Die(std::string("unknown option ") + argv[i]);
    }
  }
  if ((argc - i) % 3 != 0) Die("rows come as NAME SIZE CONTENT");

  mk::LayoutPtr layout;
  mk::Status parsed = mk::parseStructure(structure, &layout);
  if (!parsed.ok()) Die("structure: " + parsed.message());
  mk::Storage s;
  s.bigEndian = bigEndian;
  s.root.restructure(layout);
  mk::View *dirs = s.view("dirs");
  if (dirs == nullptr) Die("structure has no view dirs");
  dirs->insertRows(0, 1);
  int col = dirs->find("name");
  if (col >= 0) dirs->setBytes(0, col, "<root>");
  if ((col = dirs->find("parent")) >= 0) dirs->setInt(0, col, -1);
  int filesCol = dirs->find("files");
  if (filesCol < 0) Die("structure has no subview files");
  mk::View &files = dirs->subview(0, filesCol);

  for (size_t row = 0; i < argc; i += 3, row++) {
    std::string content = Content(argv[i + 2]);
    long long size = static_cast<long long>(content.size());
    if (std::strcmp(argv[i + 1], "z") == 0) {
      content = Compress(content);
    } else if (std::strcmp(argv[i + 1], "=") != 0) {
      size = std::atoll(argv[i + 1]);
    }
    files.insertRows(row, 1);
    if ((col = files.find("name")) >= 0) files.setBytes(row, col, argv[i]);
    if ((col = files.find("size")) >= 0) files.setInt(row, col, size);
    if ((col = files.find("date")) >= 0) files.setInt(row, col, 1700000000);
    if ((col = files.find("contents")) >= 0) files.setBytes(row, col, content);
  }

  std::string image = mk::writeStream(s);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(image.data(), static_cast<std::streamsize>(image.size()));
  if (!f.flush()) Die(std::string("cannot write ") + out);
  return 0;
}
