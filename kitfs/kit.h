// The kit of an installer as the kit file system reads it: the folder and
// file rows of its archive, looked up by path, with the archive's checks
// made where a row is first trusted (the folder rows when the kit is
// mounted, a folder's file rows when the folder is first looked into, a
// file's stored bytes when it is opened). Archives without checks are read
// as they are. A Kit may be used from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mk/model.h"

namespace kitfs {

// Damage found in the kit: `rel` is the path in the kit of the file or
// folder whose rows or bytes are not what was put in.
class Damage : public std::runtime_error {
 public:
  explicit Damage(std::string rel) : std::runtime_error("damaged kit"), rel(std::move(rel)) {}
  std::string rel;
};

// A file row as the kit uses it.
struct FileRow {
  size_t row = 0;
  int64_t size = 0;  // the expanded length
  int64_t date = 0;
  int64_t check = 0;
  int64_t mode = 0;  // 0: not recorded
  std::string link;  // a symbolic link's target, or empty
  bool outside = false;  // the bytes are kept outside the archive
  int64_t at = 0, stored = 0;

  // The permission bits that stat reports.
  int Permissions() const { return mode > 0 ? int(mode & 0777) : 0444; }
};

// A folder's entries in row order; a name given twice means its last row.
template <class T>
struct Names {
  std::vector<std::pair<std::string, T>> list;
  std::unordered_map<std::string, size_t> index;

  void Set(const std::string &name, T value) {
    auto it = index.find(name);
    if (it != index.end()) {
      list[it->second].second = std::move(value);
    } else {
      index.emplace(name, list.size());
      list.emplace_back(name, std::move(value));
    }
  }
  const T *Get(std::string_view name) const {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : &list[it->second].second;
  }
};

// What a path in the kit is.
struct Entry {
  enum Kind { kNone, kDir, kFile } kind = kNone;
  size_t dir = 0;                // the folder, or the folder that holds the file
  const FileRow *file = nullptr;  // for kFile
};

class Kit {
 public:
  // Opens the archive of the kit file `fd` (which the kit then owns) and
  // reads its folder rows, checked when the archive carries checks. The
  // rest is read from the file when first needed. Throws Damage("") when
  // the archive cannot be read or its folder rows are damaged.
  explicit Kit(int fd);

  // The entry at `rel` (a path relative to the kit's root, "" for the
  // root), following symbolic links where the kit has any. Throws Damage
  // when a folder on the way is damaged.
  Entry Find(std::string_view rel);
  // The same without following links at the path's end or on the way.
  Entry Lookup(std::string_view rel);
  // The subfolders and the files of folder d (its file rows are read and
  // checked on the first call; throws Damage).
  const Names<size_t> &Subdirs(size_t d);
  const Names<FileRow> &Files(size_t d);
  // The path of folder d in the kit.
  std::string Path(size_t d) const;
  // The expanded bytes of the file at rel, checked. Throws Damage.
  std::string Contents(std::string_view rel, const Entry &e);
  bool HasLinks() const { return hasLink_; }
  // Whether the archive carries checks.
  bool Checked() const { return checked_; }

 private:
  void Index();
  long Folder(std::string_view rel);
  Entry Resolve(std::string_view rel, int hops);
  const Names<FileRow> &FilesLocked(size_t d);
  const Names<FileRow> &ReadFiles(size_t d);

  std::mutex mu_;
  mk::Storage storage_;  // read from the kit file as it is used
  mk::View empty_;
  const mk::View *dirs_ = &empty_;
  bool checked_ = false, hasMode_ = false, hasLink_ = false, hasOutside_ = false;
  std::vector<std::string> names_;
  std::vector<int64_t> parents_;
  std::vector<int64_t> checks_;
  std::vector<Names<size_t>> subdirs_;
  std::unordered_map<std::string, size_t> found_;  // folder path -> row
  std::unordered_map<size_t, std::unique_ptr<Names<FileRow>>> files_;
};

}  // namespace kitfs
