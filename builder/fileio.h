// Files as the builder reads and writes them: mapped inputs, bounded reads,
// and the write-aside-then-rename output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sysio/sysio.h"

namespace builder {

// Reads the whole file at `path` into *out, refusing one larger than
// `limit` bytes before reading it. On failure returns false with a message
// naming the file in *error.
bool ReadWholeFile(const std::string &path, std::string *out, std::string *error,
                   uint64_t limit = uint64_t(1) << 30);

// A file mapped read-only. The mapping lives as long as any copy of
// `keep()`, so that values decoded from it may refer to its bytes. A file
// that shrinks while mapped ends the program with a message instead of a
// crash (see GuardMappedReads).
class MappedFile {
 public:
  bool Open(const std::string &path, std::string *error);
  std::string_view bytes() const { return bytes_; }
  const std::shared_ptr<const void> &keep() const { return keep_; }

 private:
  std::shared_ptr<const void> keep_;
  std::string_view bytes_;
};

// A file written next to its final path and renamed over it only when
// complete, so that a failed or interrupted write never leaves a partial
// file at the final path. The temporary file is removed if not committed,
// also when the program is ended by SIGINT, SIGTERM or SIGHUP meanwhile.
class AsideFile {
 public:
  AsideFile() = default;
  ~AsideFile();
  AsideFile(const AsideFile &) = delete;
  AsideFile &operator=(const AsideFile &) = delete;

  // Creates the temporary file beside `path`.
  bool Open(const std::string &path, std::string *error);
  // Writes at the end of what was written so far.
  bool Write(const char *data, size_t len, std::string *error);
  // Writes at offset `pos`.
  bool WriteAt(uint64_t pos, const char *data, size_t len, std::string *error);
  bool ReadAt(uint64_t pos, char *data, size_t len, std::string *error);
  // Cuts the file to `size` bytes, sets the permission bits (before the
  // rename), flushes, and renames.
  bool Commit(uint64_t size, unsigned mode, std::string *error);
  const std::string &temp() const { return temp_; }

 private:
  bool Fail(std::string *error);
  std::string path_;
  std::string temp_;
  sysio::Fd fd_;
  uint64_t end_ = 0;
};

// Creates `dir` and its missing parents (mode 0777 less the umask).
bool MakeDirs(const std::string &dir, std::string *error);

}  // namespace builder
