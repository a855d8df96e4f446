#include "mk/locate.h"

#include "mk/format.h"

namespace mk {

namespace {

struct Mark {
  uint8_t flag;
  uint32_t count;
  uint32_t offset;
};

Mark markAt(const uint8_t *p) {
  return Mark{p[0], uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], fmt::getBE32(p + 4)};
}

// Skip marks announce foreign bytes before them. The reference writes flag 80
// with count 0; flags 90-9F (any count) are accepted as well.
bool isSkip(const Mark &m) {
  return m.offset > 0 && ((m.flag == 0x80 && m.count == 0) || (m.flag & 0xF0) == 0x90);
}

bool isCommit(const Mark &m) { return m.flag == 0x80 && m.count > 0 && m.offset > 0; }

bool isLetterPair(const uint8_t *p) {
  return (p[0] == 'J' && p[1] == 'L') || (p[0] == 'L' && p[1] == 'J');
}

// Datafiles from before 2.0 have no trailer; their header (byte 3 = 80) sits
// at a multiple of 8 near the start.
bool looksOldFormat(const uint8_t *b, size_t size) {
  for (size_t o = 0; o <= 4096 && o + 8 <= size; o += 8)
    if (isLetterPair(b + o) && b[o + 2] == 0x1A && b[o + 3] == 0x80) return true;
  return false;
}

}  // namespace

bool isHeader(const uint8_t *p) { return isLetterPair(p) && p[2] == 0x1A && !(p[3] & 0x40); }

Status locate(std::string_view bytes, Anatomy *out) {
  *out = Anatomy();
  const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
  size_t end = bytes.size();
  auto notFound = [&]() {
    if (looksOldFormat(b, bytes.size()))
      return Status::Corrupt("old-format (pre-2.0) Metakit datafile: not supported");
    return Status::Ok();
  };
  // Every step moves the end back by at least 9 bytes, so this ends.
  for (;;) {
    if (end < fmt::kMarkSize) return notFound();
    Mark m = markAt(b + end - fmt::kMarkSize);
    if (isSkip(m)) {
      if (m.offset > end - fmt::kMarkSize) return notFound();
      end = end - fmt::kMarkSize - m.offset;
      continue;
    }
    if (!isCommit(m)) return notFound();
    out->rootLen = m.count;
    out->rootPos = m.offset;
    break;
  }
  if (end < fmt::kHeaderSize + 2 * fmt::kMarkSize) return notFound();
  size_t skipAt = end - 2 * fmt::kMarkSize;
  Mark skip = markAt(b + skipAt);
  if (!isSkip(skip) || skip.offset > skipAt || skip.offset < fmt::kHeaderSize) return notFound();
  size_t start = skipAt - skip.offset;
  if (!isHeader(b + start)) return notFound();
  out->loc.found = true;
  out->loc.start = start;
  out->loc.end = end;
  out->bigEndian = b[start] == 'L';
  for (int i = 0; i < 8; ++i) out->header[i] = b[start + i];
  out->headerLength = fmt::getBE32(b + start + 4);
  out->skipOffset = skip.offset;
  return Status::Ok();
}

}  // namespace mk
