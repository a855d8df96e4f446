/*
 * Walks a folder tree depth-first and turns each file, folder and kept link into a ScanEntry. Each
 * folder's names are read and sorted before it recurses into any of them. GetInfo and ReadLink
 * give each entry's status and link text, while the excludes, the link rule and the date check
 * decide what is kept or refused. The walk stops at the first error, with *error set, and
 * ScanFolder then sorts the whole list by relative path.
 */
#include "builder/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace builder {
namespace {

// The UTC day of `t` as YYYY-MM-DD, for any 64-bit time (time_t may be
// 32 bits): the proleptic Gregorian calendar from the day count.
std::string DateText(int64_t t) {
  // Floor division, so times before 1970 fall on the day before: t = -1 gives days = -1. For t = 0
  // the steps give era 4, doe 135080, yoe 369, doy 306, mp 10, so 1970-01-01.
  int64_t days = t / 86400 - (t % 86400 < 0 ? 1 : 0);
  int64_t z = days + 719468;
  // Years are counted from 1 March in 400-year eras; this is floor division for negative day
  // counts.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  snprintf(text, sizeof text, "%04lld-%02lld-%02lld", (long long)year, (long long)month, (long long)day);
  return text;
}

bool ReadLink(const std::string &path, size_t size, std::string *out) {
  // One byte more than lstat's size: a result that fills the whole buffer may be cut short, so the
  // buffer doubles and it reads again.
  std::string buf(size + 1, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), &buf[0], buf.size());
    if (n < 0) return false;
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      *out = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);  // the link changed size since lstat
  }
}

// What the scan needs of a file's status.
struct Info {
  mode_t mode = 0;
  uint64_t size = 0, dev = 0, ino = 0;
  int64_t mtime = 0;
};

// lstat (or stat, with `follow`). Where dates are 32-bit (i386 with an
// older C library), stat cuts a date past 2038 short without a word, and
// the archive would hold a wrong date: statx tells the whole date there.
bool GetInfo(const std::string &path, bool follow, Info *out) {
#ifdef STATX_BASIC_STATS
  // The statx path is taken only where time_t is narrow; ENOSYS falls back to stat, and any other
  // error fails.
  if (sizeof(time_t) < 8) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0) {
      *out = Info{mode_t(sx.stx_mode), sx.stx_size, uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                  sx.stx_ino, int64_t(sx.stx_mtime.tv_sec)};
      return true;
    }
    if (errno != ENOSYS) return false;
  }
#endif
  struct stat st;
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  *out = Info{st.st_mode, uint64_t(st.st_size), uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_mtime)};
  return true;
}

struct Walker {
  const ScanRules &rules;
  std::vector<ScanEntry> *out;
  std::vector<std::string> *leftOut;
  std::string *error;
  // (device, inode) of the folders on the current path, to stop link loops.
  std::vector<std::pair<uint64_t, uint64_t>> open;

  // The exclude that leaves `rel` out, or null.
  const Exclude *Excluded(const std::string &rel, bool isDir) const {
    for (const Exclude &x : rules.excludes) {
      if (ExcludeMatches(x.pattern, rel, isDir)) return &x;
    }
    return nullptr;
  }

  bool Walk(const std::string &disk, const std::string &rel) {
    DIR *d = opendir(disk.c_str());
    if (d == nullptr) {
      *error = "cannot read folder " + disk + ": " + strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    int readErr = errno;
    // The folder is closed before any recursion, so only one folder handle is open at a time,
    // however deep the tree.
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
      Info st;
      if (!GetInfo(e.disk, false, &st)) {
        *error = "cannot read " + e.disk + ": " + strerror(errno);
        return false;
      }
      if (S_ISLNK(st.mode)) {
        if (!ReadLink(e.disk, size_t(st.size), &e.target)) {
          *error = "cannot read link " + e.disk + ": " + strerror(errno);
          return false;
        }
        // A link is kept only when links are kept and its text stays inside; otherwise st is
        // replaced by the status of what it names.
        if (rules.keepLinks && LinkStaysInside(e.rel, e.target)) {
          e.isLink = true;
        } else if (!GetInfo(e.disk, true, &st)) {
          *error = "cannot read " + e.disk + ": " + strerror(errno) +
                   (errno == ENOENT ? " (a broken symbolic link)" : "");
          return false;
        }
      }
      // A kept link is never a folder here, so a pattern with a trailing '/' does not match it.
      const Exclude *x = Excluded(e.rel, !e.isLink && S_ISDIR(st.mode));
      if (x != nullptr) {
        if (x->byDefault && leftOut) leftOut->push_back(e.rel + (S_ISDIR(st.mode) && !e.isLink ? "/" : ""));
        // Skipping a folder here also skips its walk, which leaves out everything in it.
        continue;
      }
      e.mtime = st.mtime;
      // The archive holds 32-bit dates.
      if (rules.checkDates && (e.mtime < INT32_MIN || e.mtime > INT32_MAX)) {
        *error = "cannot store " + e.disk + ": its date (" + DateText(e.mtime) +
                 ") is outside what the archive holds, 1901-12-13 to 2038-01-19 (change the file's "
                 "date, or set SOURCE_DATE_EPOCH to give every file one date)";
        return false;
      }
      e.dev = st.dev;
      e.ino = st.ino;
      if (e.isLink) {
        out->push_back(std::move(e));
      } else if (S_ISDIR(st.mode)) {
        auto id = std::make_pair(st.dev, st.ino);
        if (std::find(open.begin(), open.end(), id) != open.end()) {
          *error = "cannot read " + e.disk + ": a symbolic link loops back to a folder above it";
          return false;
        }
        e.isDir = true;
        // A followed link's text is dropped: the entry stands for what it names.
        e.target.clear();
        // Copied, not moved: e.disk and e.rel are still needed for the walk below.
        out->push_back(e);
        open.push_back(id);
        if (!Walk(e.disk, e.rel)) return false;
        // Popped only after a successful walk; on failure the whole scan ends anyway.
        open.pop_back();
      } else if (S_ISREG(st.mode)) {
        e.size = st.size;
        e.mode = uint32_t(st.mode & 0777);
        e.target.clear();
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

std::vector<Exclude> DefaultExcludes() {
  std::vector<Exclude> x;
  for (const char *p : {".git/", ".hg/", ".svn/", "*~", ".*.swp", ".*.swo", "#*#", ".#*"}) x.push_back({p, true});
  return x;
}

bool ExcludeMatches(const std::string &pattern, const std::string &rel, bool isDir) {
  std::string p = pattern;
  // "build/" matches folders only, and is then compared without its slash.
  if (!p.empty() && p.back() == '/') {
    if (!isDir) return false;
    p.pop_back();
  }
  if (p.find('/') != std::string::npos) {
    while (p.compare(0, 2, "./") == 0) p.erase(0, 2);
    return fnmatch(p.c_str(), rel.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
  }
  size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // A pattern without '/' is compared with the last name alone, so "*~" matches "a/b~" at any
  // depth.
  return fnmatch(p.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

bool LinkStaysInside(const std::string &rel, const std::string &target) {
  if (target.empty() || target[0] == '/') return false;
  // Depth of the link's folder below the root, then each step of the target.
  long depth = long(std::count(rel.begin(), rel.end(), '/'));
  size_t at = 0;
  // Empty steps (from "//" or a trailing '/') and "." change nothing; after the last step `at`
  // passes the end and the loop stops.
  while (at <= target.size()) {
    size_t slash = target.find('/', at);
    if (slash == std::string::npos) slash = target.size();
    std::string step = target.substr(at, slash - at);
    if (step == "..") {
      if (--depth < 0) return false;
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return true;
}

bool ScanFolder(const std::string &root, const ScanRules &rules, std::vector<ScanEntry> *out,
                std::vector<std::string> *leftOut, std::string *error) {
  struct stat st;
  // stat follows a link given as the root itself.
  if (stat(root.c_str(), &st) != 0) {
    *error = "cannot read folder " + root + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = root + " is not a folder";
    return false;
  }
  Walker w{rules, out, leftOut, error, {{uint64_t(st.st_dev), uint64_t(st.st_ino)}}};
  out->clear();
  if (!w.Walk(root, "")) return false;
  // Walking sorts each folder on its own; the full paths sort differently
  // ("a-b" before "a/b"), and the archive wants one order.
  std::sort(out->begin(), out->end(),
            [](const ScanEntry &a, const ScanEntry &b) { return a.rel < b.rel; });
  return true;
}

}  // namespace builder
