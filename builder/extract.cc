// velmox-build extract: the kit's files, folders and links written into a
// folder, with their permission bits and dates.
//
// The kit may come from anywhere. Everything is written into a private
// folder first, through descriptors that never follow a symbolic link, and
// moved into place only when complete: a failure or an interruption leaves
// nothing behind, and links planted in the target folder lead nowhere.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>

#include "builder/commands.h"
#include "builder/inspect.h"
#include "builder/printable.h"
#include "builder/signals.h"
#include "sysio/sysio.h"

namespace builder {
namespace {

int Fail(const std::string &message) {
  fprintf(stderr, "velmox-build: %s\n", message.c_str());
  return 1;
}

std::vector<std::string> Steps(const std::string &path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string> &steps) {
  std::string s;
  for (const std::string &p : steps) s += (s.empty() ? "" : "/") + p;
  return s;
}

// Whether the link at `rel` stays inside the extracted tree when the
// system follows it, and every link met on the way, as it would.
bool LinkStaysInTree(const std::map<std::string, std::string> &links, const std::string &rel,
                     const std::string &target) {
  std::vector<std::string> at = Steps(rel);
  at.pop_back();
  std::deque<std::string> todo;
  for (const std::string &s : Steps(target)) todo.push_back(s);
  if (target.empty() || target[0] == '/') return false;
  for (int hops = 0; !todo.empty();) {
    std::string step = todo.front();
    todo.pop_front();
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(step);
    auto it = links.find(Join(at));
    if (it == links.end()) continue;
    if (++hops > 40 || it->second.empty() || it->second[0] == '/') return false;
    at.pop_back();
    std::vector<std::string> more = Steps(it->second);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return true;
}

// Removes `name` below the folder `dir` and everything in it, following no
// link.
void RemoveTree(int dir, const std::string &name) {
  if (unlinkat(dir, name.c_str(), 0) == 0) return;
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  for (const std::string &n : names) RemoveTree(dirfd(d), n);
  closedir(d);
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// rename that never replaces what is there (plain rename where the system
// does not offer that; the caller checked beforehand).
int RenameNoReplace(int fromDir, const char *from, int toDir, const char *to) {
#ifdef SYS_renameat2
  int rc = int(syscall(SYS_renameat2, fromDir, from, toDir, to, 1 /* RENAME_NOREPLACE */));
  if (rc == 0 || (errno != ENOSYS && errno != EINVAL)) return rc;
#endif
  struct stat st;
  if (fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(fromDir, from, toDir, to);
}

bool WriteAll(int fd, const char *p, size_t n, const std::string &path, std::string *error) {
  if (sysio::writeAll(fd, p, n)) return true;
  *error = "cannot write " + path + ": " + strerror(errno);
  return false;
}

class Extractor {
 public:
  Extractor(const std::string &installer, const std::string &folder) : installer_(installer), folder_(folder) {}
  ~Extractor() {
    if (staging_ >= 0) close(staging_);
    if (!stagingName_.empty()) RemoveTree(stagingParent_, stagingName_);
    if (stagingParent_ >= 0) close(stagingParent_);
    if (target_ >= 0) close(target_);
  }

  int Run() {
    std::string error;
    if (!OpenInstaller(installer_, &file_, &kit_, &error)) return Fail(error);
    if (!Check(&error)) return Fail(error);
    if (!Prepare(&error)) return Fail(error);
    if (!Write(&error)) return Interrupted() ? Stop() : Fail(error);
    if (Interrupted()) return Stop();
    if (!Place(&error)) return Fail(error);
    return 0;
  }

 private:
  bool Interrupted() const { return InterruptPending() != 0; }
  int Stop() {
    // The destructor does not run on the way out by a signal.
    if (!stagingName_.empty()) RemoveTree(stagingParent_, stagingName_);
    stagingName_.clear();
    ResendInterrupt();
  }

  // The whole kit is checked before anything is written.
  bool Check(std::string *error) {
    // A damaged installer is not extracted at all; verify says where.
    bool damaged = kit_.tree.damaged();
    for (const CheckPair &c : kit_.dirChecks) damaged |= c.damaged();
    for (const KitFile &f : kit_.files) {
      // Files kept outside the archive are checked as they are written:
      // reading them twice would double the time of a large kit.
      uint64_t actual;
      damaged |= !f.outside && !CheckFile(f, &actual);
    }
    if (damaged) {
      *error = installer_ + " is damaged: 'velmox-build verify " + installer_ + "' says where";
      return false;
    }
    std::set<std::string> paths(kit_.dirs.begin(), kit_.dirs.end());
    for (const KitFile &f : kit_.files) {
      if (!paths.insert(f.path).second) {
        *error = installer_ + ": the archive holds " + Printable(f.path) + " twice";
        return false;
      }
      if (f.isLink()) links_[f.path] = f.link;
    }
    for (const KitFile &f : kit_.files) {
      if (f.isLink() && !LinkStaysInTree(links_, f.path, f.link)) {
        *error = installer_ + ": " + Printable(f.path) + " is a symbolic link to " + Printable(f.link) +
                 ", outside the extracted folder: refusing to extract it (nothing was written)";
        return false;
      }
    }
    return true;
  }

  // The private folder: beside the target when it does not exist yet,
  // inside it otherwise.
  bool Prepare(std::string *error) {
    DeferInterrupts();
    std::string folder = folder_;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t slash = folder.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    name_ = slash == std::string::npos ? folder : folder.substr(slash + 1);
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *error = folder + " is not a folder";
        return false;
      }
      target_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (target_ < 0) {
        *error = "cannot open " + folder + ": " + strerror(errno);
        return false;
      }
      // Nothing that is there is replaced: each top-level entry of the kit
      // must be new.
      std::set<std::string> top;
      for (const std::string &d : kit_.dirs)
        if (!d.empty()) top.insert(d.substr(0, d.find('/')));
      for (const KitFile &f : kit_.files) top.insert(f.path.substr(0, f.path.find('/')));
      for (const std::string &t : top) {
        if (fstatat(target_, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          *error = Printable(folder + "/" + t) + " already exists: extract into a new or empty folder";
          return false;
        }
      }
      top_.assign(top.begin(), top.end());
      stagingParent_ = dup(target_);
      std::string t = folder + "/.velmox-extract-XXXXXX";
      if (mkdtemp(&t[0]) == nullptr) {
        *error = "cannot write into " + folder + ": " + strerror(errno);
        return false;
      }
      stagingName_ = t.substr(t.rfind('/') + 1);
    } else {
      if (errno != ENOENT) {
        *error = "cannot extract into " + folder + ": " + strerror(errno);
        return false;
      }
      stagingParent_ = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::string t = folder + ".tmpXXXXXX";
      if (stagingParent_ < 0 || mkdtemp(&t[0]) == nullptr) {
        *error = "cannot create " + folder + ": " + strerror(errno);
        return false;
      }
      stagingName_ = t.substr(t.rfind('/') + 1);
    }
    staging_ = openat(stagingParent_, stagingName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staging_ < 0) {
      *error = "cannot write into " + folder + ": " + strerror(errno);
      return false;
    }
    return true;
  }

  // Folders first, then files, then links: no link exists while anything
  // is created below the private folder, so nothing is written through one.
  bool Write(std::string *error) {
    for (const std::string &d : kit_.dirs) {
      if (d.empty()) continue;
      if (mkdirat(staging_, d.c_str(), 0777) != 0) {
        *error = "cannot create folder " + Printable(folder_ + "/" + d) + ": " + strerror(errno);
        return false;
      }
    }
    for (const KitFile &f : kit_.files) {
      if (Interrupted()) return false;
      if (f.isLink()) continue;
      std::string shown = folder_ + "/" + f.path;
      int fd = openat(staging_, f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        *error = "cannot write " + Printable(shown) + ": " + strerror(errno);
        return false;
      }
      bool ok = ExpandFile(
          f, [&](const char *p, size_t n, std::string *e) { return WriteAll(fd, p, n, Printable(shown), e); },
          error);
      struct timespec times[2] = {{f.date, 0}, {f.date, 0}};
      if (ok && (fchmod(fd, f.mode ? f.mode : 0644) != 0 || futimens(fd, times) != 0)) {
        *error = "cannot write " + Printable(shown) + ": " + strerror(errno);
        ok = false;
      }
      if (close(fd) != 0 && ok) {
        *error = "cannot write " + Printable(shown) + ": " + strerror(errno);
        ok = false;
      }
      if (!ok) {
        if (error->compare(0, installer_.size(), installer_) != 0 && error->find("cannot write") != 0) {
          *error = installer_ + ": " + Printable(*error);
        }
        return false;
      }
    }
    for (const KitFile &f : kit_.files) {
      if (!f.isLink()) continue;
      struct timespec times[2] = {{f.date, 0}, {f.date, 0}};
      if (symlinkat(f.link.c_str(), staging_, f.path.c_str()) != 0) {
        *error = "cannot create link " + Printable(folder_ + "/" + f.path) + ": " + strerror(errno);
        return false;
      }
      utimensat(staging_, f.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return true;
  }

  bool Place(std::string *error) {
    if (target_ < 0) {
      // A new folder: the private one takes its name.
      mode_t mask = umask(0);
      umask(mask);
      if (fchmod(staging_, 0777 & ~mask) != 0 ||
          RenameNoReplace(stagingParent_, stagingName_.c_str(), stagingParent_, name_.c_str()) != 0) {
        *error = "cannot create " + folder_ + ": " + strerror(errno);
        return false;
      }
      stagingName_.clear();
      return true;
    }
    std::vector<std::string> moved;
    for (const std::string &t : top_) {
      if (RenameNoReplace(staging_, t.c_str(), target_, t.c_str()) != 0) {
        *error = "cannot move " + Printable(t) + " into " + folder_ + ": " + strerror(errno);
        for (const std::string &m : moved) renameat(target_, m.c_str(), staging_, m.c_str());
        return false;
      }
      moved.push_back(t);
    }
    unlinkat(stagingParent_, stagingName_.c_str(), AT_REMOVEDIR);
    stagingName_.clear();
    return true;
  }

  std::string installer_, folder_, name_;
  InstallerFile file_;
  Kit kit_;
  std::map<std::string, std::string> links_;
  std::vector<std::string> top_;
  int target_ = -1, stagingParent_ = -1, staging_ = -1;
  std::string stagingName_;
};

}  // namespace

int ExtractInstaller(const std::string &installer, const std::string &folder) {
  int status = Extractor(installer, folder).Run();
  UndeferInterrupts();
  return status;
}

}  // namespace builder
