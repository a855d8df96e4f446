// Writing datafiles: whole images (save, first commit) and later commits that
// append a new generation without touching the previous one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "mk/datafile.h"
#include "mk/format.h"
#include "mk/locate.h"
#include "mk/parse.h"
#include "mk/serialize.h"

namespace mk {

namespace {

constexpr uint64_t kMaxDatafile = 0x7FFFFFFF;  // positions are signed 32-bit
constexpr uint32_t kMaxRoot = 0xFFFFFF;        // the commit mark's 24-bit count

// Appends the skip mark and the commit mark that close a datafile whose root
// is `rootLen` bytes at `rootPos`; `skipPos` is where the skip mark goes.
void appendTrailer(std::string *out, uint32_t skipPos, uint32_t rootPos, uint32_t rootLen) {
  uint8_t marks[16];
  fmt::putMark(marks, 0x80, 0, skipPos);
  fmt::putMark(marks + 8, 0x80, rootLen, rootPos);
  out->append(reinterpret_cast<char *>(marks), sizeof marks);
}

Status tooLarge(uint64_t size) {
  return Status::IoError("datafile of " + std::to_string(size) +
                         " bytes is too large (the format allows 2 GiB)");
}

class File {
 public:
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd_ < 0 ? error("cannot open " + path) : Status::Ok();
  }
  Status readAll(std::string *out) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return error("cannot stat");
    out->resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t n = ::pread(fd_, &(*out)[got], out->size() - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error("cannot read");
      if (n == 0) break;
      got += size_t(n);
    }
    out->resize(got);
    return Status::Ok();
  }
  Status write(uint64_t at, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
      ssize_t n = ::pwrite(fd_, p, len, off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error("cannot write");
      p += n, at += uint64_t(n), len -= size_t(n);
    }
    return Status::Ok();
  }
  Status sync() { return ::fsync(fd_) == 0 ? Status::Ok() : error("cannot sync"); }

 private:
  static Status error(const std::string &what) {
    return Status::IoError(what + ": " + std::strerror(errno));
  }
  int fd_ = -1;
};

bool hasContent(const Storage &s) {
  for (const Property &p : s.root.layout()->props)
    if (!p.transient) return true;
  return false;
}

// A layout must read back as itself: names that the structure string cannot
// hold, or that a reader would drop as duplicates, would lose data.
Status storable(const Layout &layout, int depth) {
  if (depth > kMaxDepth)
    return Status::IoError("views nested deeper than " + std::to_string(kMaxDepth) + " levels");
  std::unordered_set<std::string> names;
  for (const Property &p : layout.props) {
    if (p.transient) continue;
    // An empty name is stored as ":S" (or "[...]") and reads back.
    if (p.name.find_first_of(std::string(",[]:\0", 5)) != std::string::npos)
      return Status::IoError("property name \"" + p.name + "\" cannot be stored");
    if (!names.insert(nameKey(p.name)).second)
      return Status::IoError("property \"" + p.name + "\" is defined twice");
    if (p.type == Type::kView && !p.recursive && p.sub) {
      Status st = storable(*p.sub, depth + 1);
      if (!st.ok()) return st;
    }
  }
  return Status::Ok();
}

// Recursive subviews let the data nest deeper than its layout: a file the
// reader would refuse must not be written (its content would be lost), and
// the serializer's recursion must stay shallow. The walk stops one level past
// the limit, so it cannot recurse deeply itself.
Status nestingFits(const View &view, int depth) {
  if (depth > kMaxDepth)
    return Status::IoError("subviews nested deeper than " + std::to_string(kMaxDepth) + " levels");
  const Layout &layout = *view.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Property &p = layout.props[i];
    if (p.type != Type::kView || p.transient) continue;
    for (size_t r = 0; r < view.rows(); ++r) {
      Status st = nestingFits(view.subview(r, i), depth + 1);
      if (!st.ok()) return st;
    }
  }
  return Status::Ok();
}

Status writable(const Storage &s) {
  Status st = storable(*s.root.layout(), 0);
  if (!st.ok()) return st;
  return nestingFits(s.root, 0);
}

// The fresh image: header, every column in placement order, root, trailer.
Status writeImage(const Storage &s, std::string *out) {
  std::string image(fmt::kHeaderSize, '\0');
  Serializer ser(s.bigEndian, 0, &image);
  uint32_t rootPos, rootLen;
  ser.root(s, &rootPos, &rootLen);
  uint64_t total = image.size() + 2 * fmt::kMarkSize;
  if (total > kMaxDatafile) return tooLarge(total);
  if (rootLen > kMaxRoot) return Status::IoError("root structure too large");
  appendTrailer(&image, uint32_t(image.size()), rootPos, rootLen);
  fmt::putHeader(reinterpret_cast<uint8_t *>(&image[0]), s.bigEndian, 0x1A,
                 uint32_t(image.size()));
  *out = std::move(image);
  return Status::Ok();
}

// A commit appends a segment after the current end of the file:
//
//   extend mark | new columns | new root | (pad) | skip mark | commit mark
//
// Columns that are byte for byte the same as columns of the previous
// generation are not written again: the new root points to the old ones. The
// steps are ordered so that the file reads as the previous generation until
// the final commit mark is in place: first a skip mark at the future end that
// leads readers back to the old end, then the segment, then the commit mark
// over that skip mark (an aligned 8-byte write), then the header's length.
Status commitInto(const std::string &path, const Storage &s, Location *loc) {
  File file;
  Status st = file.open(path);
  if (!st.ok()) return st;
  std::string bytes;
  st = file.readAll(&bytes);
  if (!st.ok()) return st;

  if (!loc->found) {
    // No datafile yet: a fresh image after whatever the file holds. A storage
    // without views leaves the file alone, as the reference does.
    if (!hasContent(s)) return Status::Ok();
    std::string image;
    st = writeStream(s, &image);
    if (!st.ok()) return st;
    uint64_t at = bytes.size();
    size_t body = image.size() - fmt::kMarkSize;
    if (!(st = file.write(at, image.data(), body)).ok() || !(st = file.sync()).ok() ||
        !(st = file.write(at + body, image.data() + body, fmt::kMarkSize)).ok() ||
        !(st = file.sync()).ok())
      return st;
    *loc = Location{true, at, at + image.size()};
    return Status::Ok();
  }

  // The datafile must still be the one that was read.
  Anatomy a;
  if (loc->end > bytes.size() || loc->end < loc->start ||
      !locate(std::string_view(bytes).substr(0, size_t(loc->end)), &a).ok() || !a.loc.found ||
      a.loc.start != loc->start)
    return Status::IoError("the datafile in " + path + " changed since it was read");
  std::string_view old = std::string_view(bytes).substr(size_t(a.loc.start));
  Storage previous;
  std::vector<ColumnRef> refs;
  st = parseDatafile(bytes, a, true, &previous, &refs);
  if (!st.ok()) return st;

  // Bytes after the datafile (if any) are kept; the segment goes after them.
  uint64_t oldEnd = a.loc.end - a.loc.start;
  uint64_t segStart = bytes.size() - a.loc.start;
  if (segStart + 64 > kMaxDatafile) return tooLarge(segStart);
  ColumnPool pool(old);
  for (const ColumnRef &r : refs) pool.add(r.pos, r.size);
  std::string seg(fmt::kMarkSize, '\0');
  Serializer ser(a.bigEndian, uint32_t(segStart), &seg, &pool);
  uint32_t rootPos, rootLen;
  ser.root(s, &rootPos, &rootLen);
  if (rootPos == a.rootPos && rootLen == a.rootLen) return Status::Ok();  // nothing changed
  if (rootLen > kMaxRoot) return Status::IoError("root structure too large");
  // Pad so that the commit mark sits at a file offset that is a multiple of 8.
  uint64_t commitAt = a.loc.start + segStart + seg.size() + fmt::kMarkSize;
  seg.append(size_t((8 - commitAt % 8) % 8), '\0');
  uint64_t skipPos = segStart + seg.size();
  uint64_t newEnd = skipPos + 2 * fmt::kMarkSize;
  if (newEnd > kMaxDatafile) return tooLarge(newEnd);
  appendTrailer(&seg, uint32_t(skipPos), rootPos, rootLen);
  fmt::putHeader(reinterpret_cast<uint8_t *>(&seg[0]), a.bigEndian, 0x0A, uint32_t(seg.size()));

  uint64_t base = a.loc.start;
  uint64_t commitPos = newEnd - fmt::kMarkSize;
  uint8_t back[8];
  fmt::putMark(back, 0x80, 0, uint32_t(commitPos - oldEnd));
  uint8_t length[4];
  fmt::putBE32(length, uint32_t(newEnd));
  if (!(st = file.write(base + commitPos, back, sizeof back)).ok() || !(st = file.sync()).ok() ||
      !(st = file.write(base + segStart, seg.data(), seg.size() - fmt::kMarkSize)).ok() ||
      !(st = file.sync()).ok() ||
      !(st = file.write(base + commitPos, seg.data() + seg.size() - fmt::kMarkSize,
                        fmt::kMarkSize)).ok() ||
      !(st = file.sync()).ok() || !(st = file.write(base + 4, length, sizeof length)).ok() ||
      !(st = file.sync()).ok())
    return st;
  loc->end = base + newEnd;
  return Status::Ok();
}

}  // namespace

Status writeStream(const Storage &s, std::string *out) {
  Status ok = writable(s);
  if (!ok.ok()) return ok;
  return guardMemory([&]() { return writeImage(s, out); });
}

std::string writeStream(const Storage &s) {
  std::string out;
  if (!writeStream(s, &out).ok()) out.clear();
  return out;
}

Status commitFile(const std::string &path, const Storage &s, Location *loc) {
  Status st = writable(s);
  if (!st.ok()) return st;
  return guardMemory([&]() { return commitInto(path, s, loc); });
}

}  // namespace mk
