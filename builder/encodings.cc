#include "builder/encodings.h"

#include <cstdio>
#include <set>

namespace builder {
namespace {

constexpr char kDir[] = "encoding/";
constexpr char kSuffix[] = ".enc";

// The encoding a library entry holds the table of, or "".
std::string EncodingName(const ScanEntry &e) {
  const std::string &r = e.rel;
  size_t dir = sizeof kDir - 1, suffix = sizeof kSuffix - 1;
  if (e.isDir || r.size() <= dir + suffix || r.compare(0, dir, kDir) != 0 ||
      r.compare(r.size() - suffix, suffix, kSuffix) != 0 || r.find('/', dir) != std::string::npos) {
    return "";
  }
  return r.substr(dir, r.size() - dir - suffix);
}

// A table file names its kind on its first line that is not a comment:
// S for single-byte, D, M or E for the others.
bool IsSingleByte(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return false;  // unreadable: left to the packing step to report
  char line[256];
  bool single = false;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    single = line[0] == 'S' && (line[1] == '\n' || line[1] == '\r' || line[1] == '\0');
    break;
  }
  std::fclose(f);
  return single;
}

}  // namespace

bool SelectEncodings(const std::string &wanted, std::vector<ScanEntry> *lib, std::string *error) {
  bool all = wanted == "all";
  std::set<std::string> names;
  for (size_t at = 0; !all && at < wanted.size();) {
    size_t comma = wanted.find(',', at);
    if (comma == std::string::npos) comma = wanted.size();
    if (comma > at) names.insert(wanted.substr(at, comma - at));
    at = comma + 1;
  }
  std::set<std::string> found;
  std::string multiByte;  // their names, for a message
  std::vector<ScanEntry> kept;
  kept.reserve(lib->size());
  for (ScanEntry &e : *lib) {
    std::string name = EncodingName(e);
    if (!name.empty()) {
      bool named = names.count(name) != 0;
      if (named) found.insert(name);
      bool single = IsSingleByte(e.disk);
      if (!single) multiByte += (multiByte.empty() ? "" : " ") + name;
      if (!all && !named && !single) continue;
    }
    kept.push_back(std::move(e));
  }
  for (const std::string &name : names) {
    if (!found.count(name)) {
      *error = "the Tcl library has no encoding \"" + name + "\"; --encodings takes \"all\" or some of: " +
               multiByte + " (single-byte encodings are always carried)";
      return false;
    }
  }
  *lib = std::move(kept);
  return true;
}

}  // namespace builder
