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
#include "mk/stored.h"
#include "sysio/sysio.h"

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
  return Status::InvalidArgument("datafile of " + std::to_string(size) +
                         " bytes is too large (the format allows 2 GiB)");
}

class File {
 public:
  Status open(const std::string &path) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_.valid()) return error("cannot open " + path);
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return error("cannot stat " + path);
    dev_ = uint64_t(st.st_dev);
    ino_ = uint64_t(st.st_ino);
    size_ = uint64_t(st.st_size);
    regular_ = S_ISREG(st.st_mode);
    return Status::Ok();
  }
  bool regular() const { return regular_; }
  bool same(uint64_t dev, uint64_t ino) const { return dev == dev_ && ino == ino_; }
  uint64_t size() const { return size_; }
  // Reads exactly len bytes at `at`; false when the file does not hold them.
  bool read(uint64_t at, void *data, size_t len) {
    return sysio::preadFull(fd_.get(), data, len, at) == ssize_t(len);
  }
  Status write(uint64_t at, const void *data, size_t len) {
    return sysio::pwriteAll(fd_.get(), data, len, at) ? Status::Ok() : error("cannot write");
  }
  // The data and the file length that reading it needs (not the times).
  Status sync() { return ::fdatasync(fd_.get()) == 0 ? Status::Ok() : error("cannot sync"); }
  // Has the system start writing a range to disk; the sync still waits for
  // it. Only a hint: where it is not supported nothing happens.
  void startWriteback(uint64_t at, size_t len) {
    ::sync_file_range(fd_.get(), off_t(at), off_t(len), SYNC_FILE_RANGE_WRITE);
  }

 private:
  static Status error(const std::string &what) {
    return Status::IoError(what + ": " + std::strerror(errno));
  }
  sysio::Fd fd_;
  uint64_t dev_ = 0, ino_ = 0, size_ = 0;
  bool regular_ = false;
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
    return Status::InvalidArgument("views nested deeper than " + std::to_string(kMaxDepth) + " levels");
  std::unordered_set<std::string> names;
  for (const Property &p : layout.props) {
    if (p.transient) continue;
    // An empty name is stored as ":S" (or "[...]") and reads back.
    if (p.name.find_first_of(std::string(",[]:\0", 5)) != std::string::npos)
      return Status::InvalidArgument("property name \"" + p.name + "\" cannot be stored");
    if (!names.insert(nameKey(p.name)).second)
      return Status::InvalidArgument("property \"" + p.name + "\" is defined twice");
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
// the limit, so it cannot recurse deeply itself. Subviews that are still in
// the datafile unread are written back as they are and need no walk.
Status nestingFits(const View &view, int depth) {
  if (depth > kMaxDepth)
    return Status::InvalidArgument("subviews nested deeper than " + std::to_string(kMaxDepth) + " levels");
  const Layout &layout = *view.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Property &p = layout.props[i];
    if (p.type != Type::kView || p.transient) continue;
    const StoredColumn *s = view.rawColumn(i).stored.get();
    if (s && s->state() != StoredColumn::kRead) continue;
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

// Appends the columns, root and trailer of a fresh image to *out, whose
// bytes end at image position `start`, and gives the image's header as it
// must read once the image is complete. `with` says what the columns refer
// to and who hears of them; `root` (when given) receives where the root went.
Status appendImage(const Storage &s, uint64_t start, const Serialization &with, std::string *out,
                   uint8_t header[fmt::kHeaderSize], Ref *root = nullptr) {
  if (start + 2 * fmt::kMarkSize > kMaxDatafile) return tooLarge(start + 2 * fmt::kMarkSize);
  uint32_t base = uint32_t(start - out->size());  // image position of out's first byte
  Serializer ser(s.bigEndian, base, out, with);
  uint32_t rootPos, rootLen;
  ser.root(s, &rootPos, &rootLen);
  uint64_t total = base + uint64_t(out->size()) + 2 * fmt::kMarkSize;
  if (total > kMaxDatafile) return tooLarge(total);
  if (rootLen > kMaxRoot) return Status::InvalidArgument("root structure too large");
  appendTrailer(out, uint32_t(base + out->size()), rootPos, rootLen);
  fmt::putHeader(header, s.bigEndian, 0x1A, uint32_t(total));
  if (root) *root = Ref{rootPos, rootLen};
  return Status::Ok();
}

// The fresh image: header, every column in placement order, root, trailer.
// `root` (when given) receives where the root went.
Status writeImage(const Storage &s, const Serialization &with, std::string *out, Ref *root = nullptr) {
  std::string image(fmt::kHeaderSize, '\0');
  uint8_t header[fmt::kHeaderSize];
  Status st = appendImage(s, fmt::kHeaderSize, with, &image, header, root);
  if (!st.ok()) return st;
  image.replace(0, sizeof header, reinterpret_cast<char *>(header), sizeof header);
  *out = std::move(image);
  return st;
}

// Writes a fresh image's bytes after its header as they become final, some
// megabytes at a time, and asks the system to start writing them to disk.
class Streamer : public Sink {
 public:
  Streamer(File *file, uint64_t at) : file_(file), at_(at) {}
  void ready(const std::string &out, size_t final) override {
    if (!st_.ok() || final < done_ + kStep) return;
    st_ = file_->write(at_ + done_, out.data() + done_, final - done_);
    file_->startWriteback(at_ + done_, final - done_);
    done_ = final;
  }
  const Status &status() const { return st_; }
  size_t done() const { return done_; }

 private:
  static constexpr size_t kStep = 4 << 20;
  File *file_;
  uint64_t at_;
  size_t done_ = fmt::kHeaderSize;  // the header goes last: its length is not known yet
  Status st_;
};

// Columns of the earlier generation that a commit may point to again: those
// that were read from `target` and then changed, and the views decoded from
// it (their sequences change whenever a column below them moves).
void collectPool(const View &v, const Backing *target, ColumnPool *pool) {
  const Layout &layout = *v.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Column &c = v.rawColumn(i);
    const StoredColumn *s = c.stored.get();
    bool ours = s && s->source() == target;
    if (layout.props[i].type == Type::kView) {
      if (s && s->state() != StoredColumn::kRead) continue;  // kept as it is
      if (ours) pool->add(s->ref(0), s);
      for (const View &sub : c.views) collectPool(sub, target, pool);
    } else if (ours && s->state() == StoredColumn::kChanged) {
      for (int k = 0; k < 3; ++k) pool->add(s->ref(k), s);
      for (Ref r : s->itemRefs()) pool->add(r, s);
    }
  }
}

// After a commit the columns it wrote read their values from the bytes it
// wrote (kept in memory as `seg`), like the columns of a file just opened:
// their values no longer take memory of their own, and the next commit
// points to them where they are unless they change.
void convert(const std::vector<Written> &written, const std::shared_ptr<Backing> &target,
             const std::shared_ptr<const Segment> &seg) {
  for (const Written &w : written) {
    Column &c = const_cast<Column &>(*w.column);
    auto s = std::make_unique<StoredColumn>(target, w.owner, w.index, w.rows, w.depth);
    for (int k = 0; k < 3; ++k) s->setRef(k, w.refs[k]);
    s->setSegment(seg);
    if (w.owner->props[w.index].type == Type::kView) {
      s->decoded();  // its views stay as they are
    } else {
      std::vector<int64_t>().swap(c.ints);
      std::vector<double>().swap(c.reals);
      std::vector<Bytes>().swap(c.bytes);
      c.intBits = 0;
    }
    c.stored = std::move(s);
  }
}

// The four steps that make a commit durable and crash-safe, writing `seg`
// (whose last 8 bytes are the new commit mark) at `base + segStart` of the
// file. The file reads as the previous generation until the final commit
// mark is in place: first a skip mark at the future end that leads readers
// back to the old end, then the segment, then the commit mark over that
// skip mark (an aligned 8-byte write), then the header's length.
Status writeSegment(File *file, uint64_t base, uint64_t oldEnd, uint64_t segStart,
                    const std::string &seg, uint64_t newEnd) {
  uint64_t commitPos = newEnd - fmt::kMarkSize;
  uint8_t back[8];
  fmt::putMark(back, 0x80, 0, uint32_t(commitPos - oldEnd));
  uint8_t length[4];
  fmt::putBE32(length, uint32_t(newEnd));
  Status st;
  if (!(st = file->write(base + commitPos, back, sizeof back)).ok() || !(st = file->sync()).ok() ||
      !(st = file->write(base + segStart, seg.data(), seg.size() - fmt::kMarkSize)).ok() ||
      !(st = file->sync()).ok() ||
      !(st = file->write(base + commitPos, seg.data() + seg.size() - fmt::kMarkSize,
                         fmt::kMarkSize)).ok() ||
      !(st = file->sync()).ok() || !(st = file->write(base + 4, length, sizeof length)).ok() ||
      !(st = file->sync()).ok())
    return st;
  return Status::Ok();
}

}  // namespace

// A commit appends a segment after the current end of the file:
//
//   extend mark | new columns | new root | (pad) | skip mark | commit mark
//
// Columns that did not change are not written again: the new root points to
// where the previous generation has them. Columns read and changed that
// came out byte for byte the same are found again through the pool.
Status Datafile::commit(Storage *s) {
  File file;
  Status st = file.open(path_);
  if (!st.ok()) return st;

  if (!loc_.found) {
    // No datafile yet: a fresh image after whatever the file holds. A storage
    // without views leaves the file alone: opening and closing a file that
    // holds no datafile must not append an empty one.
    if (!hasContent(*s)) return Status::Ok();
    auto seg = std::make_shared<Segment>();
    std::vector<Written> written;
    std::string &image = seg->bytes;
    Ref root;
    uint64_t at = file.size();
    // Nothing refers to these bytes until the commit mark is written, so the
    // columns go to the file while the rest is serialised, and the disk
    // starts on them before the sync.
    Streamer streamer(&file, at);
    Serialization with;
    with.written = &written;
    with.sink = &streamer;
    if (!(st = writeImage(*s, with, &image, &root)).ok()) return st;
    size_t body = image.size() - fmt::kMarkSize;
    if (!(st = streamer.status()).ok() ||
        !(st = file.write(at + streamer.done(), image.data() + streamer.done(),
                          body - streamer.done())).ok() ||
        !(st = file.write(at, image.data(), fmt::kHeaderSize)).ok() || !(st = file.sync()).ok() ||
        !(st = file.write(at + body, image.data() + body, fmt::kMarkSize)).ok() ||
        !(st = file.sync()).ok())
      return st;
    loc_ = Location{true, at, at + image.size()};
    rootPos_ = root.pos;
    rootLen_ = root.size;
    std::memcpy(header_, image.data(), sizeof header_);
    std::memcpy(tail_, image.data() + image.size() - sizeof tail_, sizeof tail_);
    // The columns now come from this file: the one open already, or (when
    // the name leads to another file since) the one just written to. In a
    // file that is not a regular one they stay in memory.
    if (!file.regular()) {
      backing_.reset();
      return Status::Ok();
    }
    uint32_t limit = uint32_t(image.size() - 2 * fmt::kMarkSize);
    if (!backing_ || !file.same(dev_, ino_)) {
      sysio::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info;
      if (!fd.valid() || ::fstat(fd.get(), &info) != 0 ||
          !file.same(uint64_t(info.st_dev), uint64_t(info.st_ino))) {
        backing_.reset();
        return Status::Ok();
      }
      backing_ = std::make_shared<Backing>(fd.release(), at, limit, s->bigEndian, true);
      dev_ = uint64_t(info.st_dev);
      ino_ = uint64_t(info.st_ino);
    } else {
      backing_->place(at, limit);
    }
    convert(written, backing_, seg);
    return Status::Ok();
  }

  // The datafile must still be the one that was read: the same file, as long
  // as it was, with the same marks at its end and the same header.
  uint8_t now[sizeof tail_], head[sizeof header_];
  const Backing *target = backing_.get();
  if (!target || !file.same(dev_, ino_) || file.size() < loc_.end ||
      !file.read(loc_.end - sizeof tail_, now, sizeof now) || std::memcmp(now, tail_, sizeof now) != 0 ||
      !file.read(loc_.start, head, sizeof head) || std::memcmp(head, header_, 4) != 0)
    return Status::IoError("the datafile in " + path_ + " changed since it was read");
  const bool big = header_[0] == 'L';

  // Bytes after the datafile (if any) are kept; the segment goes after them.
  uint64_t oldEnd = loc_.end - loc_.start;
  uint64_t segStart = file.size() - loc_.start;
  if (segStart + 64 > kMaxDatafile) return tooLarge(segStart);
  ColumnPool pool(target);
  pool.add(Ref{rootPos_, rootLen_}, nullptr);
  collectPool(s->root, target, &pool);
  auto seg = std::make_shared<Segment>();
  seg->pos = uint32_t(segStart);
  std::string &bytes = seg->bytes;
  bytes.assign(fmt::kMarkSize, '\0');
  std::vector<Written> written;
  Serialization with;
  with.target = target;
  with.pool = &pool;
  with.written = &written;
  Serializer ser(big, uint32_t(segStart), &bytes, with);
  uint32_t rootPos, rootLen;
  ser.root(*s, &rootPos, &rootLen);
  if (rootPos == rootPos_ && rootLen == rootLen_) return Status::Ok();  // nothing changed
  if (rootLen > kMaxRoot) return Status::InvalidArgument("root structure too large");
  // Pad so that the commit mark sits at a file offset that is a multiple of 8.
  uint64_t commitAt = loc_.start + segStart + bytes.size() + fmt::kMarkSize;
  bytes.append(size_t((8 - commitAt % 8) % 8), '\0');
  uint64_t skipPos = segStart + bytes.size();
  uint64_t newEnd = skipPos + 2 * fmt::kMarkSize;
  if (newEnd > kMaxDatafile) return tooLarge(newEnd);
  appendTrailer(&bytes, uint32_t(skipPos), rootPos, rootLen);
  fmt::putHeader(reinterpret_cast<uint8_t *>(&bytes[0]), big, 0x0A, uint32_t(bytes.size()));
  st = writeSegment(&file, loc_.start, oldEnd, segStart, bytes, newEnd);
  if (!st.ok()) return st;
  loc_.end = loc_.start + newEnd;
  backing_->extend(uint32_t(skipPos));
  rootPos_ = rootPos;
  rootLen_ = rootLen;
  std::memcpy(tail_, bytes.data() + bytes.size() - sizeof tail_, sizeof tail_);
  convert(written, backing_, seg);
  return Status::Ok();
}

Status writeStream(const Storage &s, std::string *out) {
  Status ok = writable(s);
  if (!ok.ok()) return ok;
  return guardMemory([&]() { return writeImage(s, Serialization(), out); });
}

Status writeStreamAfter(const Storage &s, uint64_t start, const PlacedItems &placed,
                        std::string *header, std::string *rest) {
  Status ok = writable(s);
  if (!ok.ok()) return ok;
  if (start < fmt::kHeaderSize) return Status::InvalidArgument("the image's items cannot start inside its header");
  return guardMemory([&]() {
    uint8_t h[fmt::kHeaderSize];
    Serialization with;
    with.placed = &placed;
    rest->clear();
    Status st = appendImage(s, start, with, rest, h);
    if (st.ok()) header->assign(reinterpret_cast<char *>(h), sizeof h);
    return st;
  });
}

std::string writeStream(const Storage &s) {
  std::string out;
  if (!writeStream(s, &out).ok()) out.clear();
  return out;
}

Status commitFile(Datafile *file, Storage *s) {
  Status st = writable(*s);
  if (!st.ok()) return st;
  return guardMemory([&]() { return file->commit(s); });
}

}  // namespace mk
