// Whole-file reads and the write-aside-then-rename output of the builder.
#pragma once

#include <string>

namespace builder {

// Reads the whole file at `path` into *out. On failure returns false with a
// message naming the file in *error.
bool ReadWholeFile(const std::string &path, std::string *out, std::string *error);

// A file written next to its final path and renamed over it only when
// complete, so that a failed or interrupted write never leaves a partial
// file at the final path. The temporary file is removed if not committed.
class AsideFile {
 public:
  AsideFile() = default;
  ~AsideFile();
  AsideFile(const AsideFile &) = delete;
  AsideFile &operator=(const AsideFile &) = delete;

  // Creates the temporary file beside `path`.
  bool Open(const std::string &path, std::string *error);
  bool Write(const char *data, size_t len, std::string *error);
  // Sets the permission bits (before the rename), flushes, and renames.
  bool Commit(unsigned mode, std::string *error);

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

// Creates `dir` and its missing parents (mode 0777 less the umask).
bool MakeDirs(const std::string &dir, std::string *error);

}  // namespace builder
