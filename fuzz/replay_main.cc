// Runs a fuzz target's entry point over files, without libFuzzer: each
// argument is a file or a folder of files. This is how the seed corpora and
// the reproducers of past findings run as ordinary tests in every build.
// Usage: replay [-p HEX] [-s SUFFIX] PATH...; -p puts the given bytes before
// every input (the control bytes of a target whose seeds are plain files);
// -s takes only the files of a folder whose names end in SUFFIX. A replay
// that finds no input fails: a check that ran nothing proves nothing.
// 64-bit directory offsets: without them readdir() of a 32-bit program
// stops early on file systems with large ones and the replay runs nothing.
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool endsWith(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void collect(const std::string &path, const std::string &suffix, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR *dir = opendir(path.c_str());
  std::vector<std::string> names;
  errno = 0;
  while (dir) {
    dirent *e = readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    if (name[0] != '.') names.push_back(name);
  }
  if (!dir || errno != 0) {
    std::fprintf(stderr, "replay: cannot list %s\n", path.c_str());
    std::exit(2);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    std::string full = path + "/" + name;
    struct stat sub;
    if (!suffix.empty() && stat(full.c_str(), &sub) == 0 && !S_ISDIR(sub.st_mode) &&
        !endsWith(name, suffix))
      continue;
    collect(full, suffix, files);
  }
}

}  // namespace

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  std::vector<uint8_t> prefix;
  std::string suffix;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-p" && i + 1 < argc) {
      std::string hex = argv[++i];
      for (size_t j = 0; j + 1 < hex.size(); j += 2)
        prefix.push_back(static_cast<uint8_t>(std::stoi(hex.substr(j, 2), nullptr, 16)));
      continue;
    }
    if (arg == "-s" && i + 1 < argc) {
      suffix = argv[++i];
      continue;
    }
    collect(arg, suffix, &files);
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs found\n");
    return 2;
  }
  for (const std::string &f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes(prefix);
    bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replay: %zu inputs ran\n", files.size());
  return 0;
}
