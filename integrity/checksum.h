// The checksum that installers carry for each file's stored bytes and for
// the file and folder rows that the kit handler trusts. It guards against
// damage (a bad download, a bad disk), not against someone who edits the
// installer on purpose: signatures are for that.
//
// XXH3 with 64 bits and seed 0. It was chosen by measurement: a file's check
// must cost little beside reading the file from the kit, and zlib's crc32
// costs about three times as much per byte, a SHA-256 ten to thirty times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace integrity {

uint64_t Checksum(const void *data, size_t size);
inline uint64_t Checksum(std::string_view bytes) { return Checksum(bytes.data(), bytes.size()); }

// The checksum of bytes that come in pieces: the same value as Checksum of
// all of them at once.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher &) = delete;
  Hasher &operator=(const Hasher &) = delete;
  // Starts over, as for no bytes.
  void Reset();
  void Update(const void *data, size_t size);
  uint64_t Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The text form of a checksum in the archive's metadata records and in
// messages: the value as a signed 64-bit decimal number, which is how a
// Tcl script sees the archive's L properties.
std::string ChecksumText(uint64_t value);

// Builds the byte string whose checksum guards a list of rows: each field
// followed by a zero byte. Names never hold a zero byte, numbers are
// decimal, so the encoding is unambiguous. The kit handler builds the same
// string in Tcl.
class RecordText {
 public:
  RecordText &Field(std::string_view text);
  RecordText &Field(int64_t number);
  const std::string &text() const { return text_; }
  uint64_t Sum() const { return Checksum(text_); }

 private:
  std::string text_;
};

}  // namespace integrity
