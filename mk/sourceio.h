// Reading bytes for the engine: a stream from a Source into one buffer of
// its final size, and a file searched from its end in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mk/datafile.h"
#include "mk/format.h"
#include "mk/locate.h"

namespace mk {

// Reads exactly `len` bytes unless the source ends or fails first; *got
// says how many arrived.
Status readFully(Source *src, char *buf, size_t len, size_t *got);

// Reads the rest of a stream whose `header` (fmt::kHeaderSize bytes) was read
// from `src` already and announces `length` bytes in all. *bytes receives
// the whole stream, header included, in memory that *keep holds. Data that
// ends early is corrupt; the buffer grows with what arrives, so a header
// that lies costs little.
Status readAnnounced(Source *src, const uint8_t *header, uint32_t length, std::string_view *bytes,
                     std::shared_ptr<const void> *keep);

// A file searched from its end in blocks, so that following its marks costs
// few reads.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool get(uint64_t pos, size_t n, uint8_t *out) override;

 private:
  static constexpr uint64_t kBlock = 64 << 10;
  int fd_;
  uint64_t size_;
  uint64_t blockStart_ = 0;
  std::string block_;
};

}  // namespace mk
