/*
 * Looks for the runtime and the share folder next to this program's own folder, installed layout
 * first, then build tree, and names every rejected path in *tried.
 */
#include "builder/layout.h"

#include <sys/stat.h>
#include <unistd.h>

namespace builder {
namespace {

// The first of `candidates` that exists with the wanted type.
std::string First(std::initializer_list<std::string> candidates, bool dir, std::string *tried) {
  tried->clear();
  for (const std::string &c : candidates) {
    struct stat st;
    // A path that exists with the wrong type is still listed as tried.
    if (stat(c.c_str(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return c;
    *tried += (tried->empty() ? "" : ", ") + c;
  }
  return "";
}

}  // namespace

std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  // Keeps the folder part, e.g. /opt/bin/velmox-build gives /opt/bin.
  return p.substr(0, p.rfind('/'));
}

std::string FindRuntime(const std::string &arch, std::string *tried) {
  std::string self = SelfDir();
  return First({self + "/../lib/velmox/" + arch + "/velmox", self + "/../" + arch + "/velmox"}, false, tried);
}

std::string FindShare(std::string *tried) {
  std::string self = SelfDir();
  return First({self + "/../share/velmox", self + "/share/velmox"}, true, tried);
}

}  // namespace builder
