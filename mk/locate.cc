/*
 * Finds a datafile that ends at, or before foreign bytes at, the end of a byte source by walking
 * its tail marks backwards. Skip marks move the end back past foreign bytes until a commit mark
 * gives the root position and length; the mark just before that commit mark leads back to the
 * header, which is checked and copied. All reads go through get8, whose failure throws ReadError
 * out of the nested helpers so that locate can turn it into an I/O error with a cleared Anatomy.
 * When no datafile is found, the first 4 KB are scanned for a pre-2.0 header to report it as
 * unsupported.
 */
#include "mk/locate.h"

#include <cstring>

#include "mk/format.h"

namespace mk {

namespace {

struct Mark {
  uint8_t flag;
  uint32_t count;
  uint32_t offset;
};

Mark markAt(const uint8_t *p) {
  // Bytes 1-3 form the 24-bit count, bytes 4-7 the big-endian offset.
  return Mark{p[0], uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], fmt::getBE32(p + 4)};
}

// Skip marks announce foreign bytes before them. Writers put flag 80 with
// count 0; flags 90-9F (any count) are accepted as well.
bool isSkip(const Mark &m) {
  // The nonzero offset means each skip moves the end back by at least 9 bytes (the mark plus its
  // offset), which bounds the loop in search.
  return m.offset > 0 && ((m.flag == 0x80 && m.count == 0) || (m.flag & 0xF0) == 0x90);
}

// Shares flag 80 with a writer's skip mark; a nonzero count is what marks it as a commit.
bool isCommit(const Mark &m) { return m.flag == 0x80 && m.count > 0 && m.offset > 0; }

bool isLetterPair(const uint8_t *p) {
  return (p[0] == 'J' && p[1] == 'L') || (p[0] == 'L' && p[1] == 'J');
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool get(uint64_t pos, size_t n, uint8_t *out) override {
    std::memcpy(out, bytes_.data() + pos, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

struct ReadError {};

// The 8 bytes at pos.
void get8(ByteSource *src, uint64_t pos, uint8_t *out) {
  if (!src->get(pos, fmt::kMarkSize, out)) throw ReadError();
}

// Datafiles from before 2.0 have no trailer; their header (byte 3 = 80) sits
// at a multiple of 8 near the start.
bool looksOldFormat(ByteSource *src) {
  uint8_t b[8];
  for (uint64_t o = 0; o <= 4096 && o + 8 <= src->size(); o += 8) {
    get8(src, o, b);
    // An old header passes isHeader as well (bit 0x40 of 0x80 is clear); byte 3 = 80 is what sets
    // it apart.
    if (isLetterPair(b) && b[2] == 0x1A && b[3] == 0x80) return true;
  }
  return false;
}

Status search(ByteSource *src, Anatomy *out) {
  uint64_t end = src->size();
  // Called on every failed step; only its result depends on the old-format scan.
  auto notFound = [&]() {
    if (looksOldFormat(src))
      return Status::NotSupported("old-format (pre-2.0) Metakit datafile");
    return Status::Ok();
  };
  uint8_t b[8];
  // Every step moves the end back by at least 9 bytes, so this ends.
  for (;;) {
    if (end < fmt::kMarkSize) return notFound();
    get8(src, end - fmt::kMarkSize, b);
    Mark m = markAt(b);
    if (isSkip(m)) {
      if (m.offset > end - fmt::kMarkSize) return notFound();
      // Example: end 1000 and a skip offset of 100 move the end to 1000 - 8 - 100 = 892.
      end = end - fmt::kMarkSize - m.offset;
      continue;
    }
    if (!isCommit(m)) return notFound();
    out->rootLen = m.count;
    out->rootPos = m.offset;
    break;
  }
  // Room for at least a header, the skip mark and the commit mark before the end.
  if (end < fmt::kHeaderSize + 2 * fmt::kMarkSize) return notFound();
  uint64_t skipAt = end - 2 * fmt::kMarkSize;
  get8(src, skipAt, b);
  Mark skip = markAt(b);
  // An offset below 8 would put the start inside the skip mark itself, leaving no room for the
  // header.
  if (!isSkip(skip) || skip.offset > skipAt || skip.offset < fmt::kHeaderSize) return notFound();
  // Example: a skip mark at 984 with offset 976 puts the header at 8.
  uint64_t start = skipAt - skip.offset;
  get8(src, start, b);
  if (!isHeader(b)) return notFound();
  out->loc.found = true;
  out->loc.start = start;
  out->loc.end = end;
  out->bigEndian = b[0] == 'L';
  for (int i = 0; i < 8; ++i) out->header[i] = b[i];
  out->headerLength = fmt::getBE32(b + 4);
  out->skipOffset = skip.offset;
  return Status::Ok();
}

}  // namespace

bool isHeader(const uint8_t *p) { return isLetterPair(p) && p[2] == 0x1A && !(p[3] & 0x40); }

Status locate(ByteSource *src, Anatomy *out) {
  *out = Anatomy();
  try {
    Status st = search(src, out);
    // Also clears rootPos and rootLen, which the loop sets before the later checks can still fail.
    if (!st.ok() || !out->loc.found) {
      Anatomy none;
      *out = none;
    }
    return st;
  } catch (const ReadError &) {
    *out = Anatomy();
    return Status::IoError("cannot read the file");
  }
}

Status locate(std::string_view bytes, Anatomy *out) {
  MemorySource src(bytes);
  return locate(&src, out);
}

}  // namespace mk
