// Reading an installer back, for list, extract and verify.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "builder/fileio.h"
#include "builder/kit.h"
#include "builder/locate.h"

namespace builder {

// An installer opened for reading: only its end (the archive, the tail
// section and the marker window) is mapped; files kept outside the archive
// and the runtime are read at their offsets, so an installer of any size
// opens, on i386 too.
class InstallerFile : public ByteSource {
 public:
  InstallerFile() = default;
  ~InstallerFile() override;
  InstallerFile(const InstallerFile &) = delete;
  InstallerFile &operator=(const InstallerFile &) = delete;

  // Opens and locates the archive; false with a message.
  bool Open(const std::string &path, std::string *error);
  bool ReadAt(uint64_t pos, char *data, size_t len, std::string *error) const override;
  uint64_t size() const { return size_; }
  const Placement &where() const { return where_; }
  // The mapped end of the file, from offset endBase() on.
  std::string_view end() const { return end_; }
  uint64_t endBase() const { return endBase_; }
  std::string_view archive() const;
  std::string_view tail() const;
  const std::shared_ptr<const void> &keep() const { return keep_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  Placement where_;
  std::shared_ptr<const void> keep_;
  std::string_view end_;
  uint64_t endBase_ = 0;
};

// Opens the installer and decodes its archive; the kit's stored views refer
// to the file's mapping, and its files kept outside to the file itself,
// each checked to lie between the runtime and the archive. False with a
// message naming the installer.
bool OpenInstaller(const std::string &installer, InstallerFile *file, Kit *kit, std::string *error);

// Where the bytes before the outside files and the archive end: the runtime
// and, when signed, its signature block.
uint64_t FrontEnd(const InstallerFile &file, const Kit &kit);

}  // namespace builder
