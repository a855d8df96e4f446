#include "builder/scan.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace builder {
namespace {

struct Walker {
  std::vector<ScanEntry> *out;
  std::string *error;
  // (device, inode) of the folders on the current path, to stop link loops.
  std::vector<std::pair<dev_t, ino_t>> open;

  bool Walk(const std::string &disk, const std::string &rel) {
    DIR *d = opendir(disk.c_str());
    if (d == nullptr) {
      *error = "cannot read folder " + disk + ": " + strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    int readErr = errno;
    closedir(d);
    if (readErr != 0) {
      *error = "cannot read folder " + disk + ": " + strerror(readErr);
      return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      ScanEntry e;
      e.disk = disk + "/" + name;
      e.rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (stat(e.disk.c_str(), &st) != 0) {
        *error = "cannot read " + e.disk + ": " + strerror(errno);
        return false;
      }
      e.mtime = st.st_mtime;
      if (S_ISDIR(st.st_mode)) {
        auto id = std::make_pair(st.st_dev, st.st_ino);
        if (std::find(open.begin(), open.end(), id) != open.end()) {
          *error = "cannot read " + e.disk + ": a symbolic link loops back to a folder above it";
          return false;
        }
        e.isDir = true;
        out->push_back(e);
        open.push_back(id);
        if (!Walk(e.disk, e.rel)) return false;
        open.pop_back();
      } else if (S_ISREG(st.st_mode)) {
        e.size = uint64_t(st.st_size);
        out->push_back(std::move(e));
      } else {
        *error = "cannot store " + e.disk + ": not a regular file or folder";
        return false;
      }
    }
    return true;
  }
};

}  // namespace

bool ScanFolder(const std::string &root, std::vector<ScanEntry> *out, std::string *error) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    *error = "cannot read folder " + root + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = root + " is not a folder";
    return false;
  }
  Walker w{out, error, {{st.st_dev, st.st_ino}}};
  out->clear();
  if (!w.Walk(root, "")) return false;
  // Walking sorts each folder on its own; the full paths sort differently
  // ("a-b" before "a/b"), and the archive wants one order.
  std::sort(out->begin(), out->end(),
            [](const ScanEntry &a, const ScanEntry &b) { return a.rel < b.rel; });
  return true;
}

}  // namespace builder
