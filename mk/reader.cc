// Reading datafiles: streams loaded into memory and checked whole, and files
// opened in place, whose columns are read when first used (stored.cc).
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mk/datafile.h"
#include "mk/format.h"
#include "mk/locate.h"
#include "mk/parse.h"
#include "mk/sourceio.h"
#include "sysio/sysio.h"

namespace mk {

namespace {

// The first check of a stream: a header's letters and its 1A byte. The
// length field says how many bytes belong to the stream.
Status streamHeader(const uint8_t *h, uint32_t *length) {
  // Either order of the two letters is accepted; the length is still read big-endian from bytes 4
  // to 7, whatever the order.
  bool letters = (h[0] == 'J' && h[1] == 'L') || (h[0] == 'L' && h[1] == 'J');
  if (!letters || h[2] != 0x1A) return Status::Corrupt("no Metakit header at its start");
  *length = fmt::getBE32(h + 4);
  // The smallest acceptable stream holds a header, two marks and three more bytes; anything
  // shorter cannot contain a root.
  if (*length < fmt::kHeaderSize + 2 * fmt::kMarkSize + 3)
    return Status::Corrupt("length " + std::to_string(*length) + " in its header is too small");
  if (*length > 0x7FFFFFFFu)
    return Status::Corrupt("length " + std::to_string(*length) + " in its header is too large");
  return Status::Ok();
}

}  // namespace

// Builds the storage in a local and moves it into `out` only on success, so a failed open leaves
// `out` untouched; decoding errors thrown as DataError come back through guardMemory.
Status openRoot(const std::shared_ptr<Backing> &src, const Anatomy &a, Storage *out) {
  return guardMemory([&]() {
    Storage s;
    // The root is a stored column over the root's reference; nothing beyond its structure is
    // decoded here.
    s.root = StoredColumn::root(src, Ref{a.rootPos, a.rootLen});
    // The top-level views' sequences: a damaged one fails the open.
    for (size_t i = 0; i < s.root.layout()->props.size(); ++i)
      if (s.root.layout()->props[i].type == Type::kView) s.root.subview(0, i);
    s.bigEndian = a.bigEndian;
    *out = std::move(s);
    return Status::Ok();
  });
}

namespace {

// Recurses through every row of every subview column, forcing each stored column to be read so a
// damaged one throws now rather than on first use. Columns already changed in memory hold their
// values and are skipped.
void readView(const View &v) {
  const Layout &layout = *v.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    if (layout.props[i].type == Type::kView) {
      for (size_t r = 0; r < v.rows(); ++r) readView(v.subview(r, i));
    } else if (StoredColumn *s = v.rawColumn(i).stored.get()) {
      if (s->state() == StoredColumn::kChanged) continue;
      s->read();
      // String and bytes columns also have their items read, since those live in separate
      // references.
      if (layout.props[i].type == Type::kString || layout.props[i].type == Type::kBytes)
        s->readItems();
    }
  }
}

// The bytes [start, end) of a located datafile as a backing, given what
// keeps the buffer they are in (null: the caller's buffer, only lent).
Status memoryBacking(std::string_view bytes, const Anatomy &a, bool keepWidths,
                     std::shared_ptr<const void> keep, std::shared_ptr<Backing> *out) {
  return guardMemory([&]() {
    // The span between the datafile's start and end, less its two marks: for start 100 and end
    // 1100, this is 1000 minus both marks.
    uint64_t skipPos = a.loc.end - a.loc.start - 2 * fmt::kMarkSize;
    if (skipPos > 0x7FFFFFFF) return Status::Corrupt("larger than 2 GiB");
    // Backing positions are relative to this base, the datafile's header inside the buffer.
    const uint8_t *base = reinterpret_cast<const uint8_t *>(bytes.data()) + a.loc.start;
    *out = std::make_shared<Backing>(std::move(keep), base, uint32_t(skipPos), a.bigEndian,
                                     keepWidths);
    return Status::Ok();
  });
}

// The storage read from `src`, checked whole; values from a lent buffer are
// copied into the storage's own cells.
Status readChecked(const std::shared_ptr<Backing> &src, const Anatomy &a, bool lent, Storage *out) {
  // `out` is assigned only after every step succeeds.
  Storage s;
  Status st = openRoot(src, a, &s);
  if (st.ok()) st = readAll(&s);
  if (st.ok() && lent) st = guardMemory([&]() {
    // A lent buffer may be freed once the call returns, so values must be copied into the
    // storage's own cells before it is handed out.
    s.root.ownValues();
    return Status::Ok();
  });
  if (st.ok()) *out = std::move(s);
  return st;
}

}  // namespace

Status readAll(Storage *s) {
  return guardMemory([&]() {
    readView(s->root);
    return Status::Ok();
  });
}

Status readLocated(std::string_view bytes, const Anatomy &a, bool keepWidths, Storage *out) {
  std::shared_ptr<Backing> src;
  // A null keeper marks the buffer as lent, which makes readChecked copy the values.
  Status st = memoryBacking(bytes, a, keepWidths, nullptr, &src);
  if (!st.ok()) return st;
  return readChecked(src, a, true, out);
}

Status readFile(std::string_view bytes, Storage *out, Location *loc) {
  Anatomy a;
  Status st = locate(bytes, &a);
  if (!st.ok()) return st;
  // Bytes without a datafile are not an error here: they give an empty storage and the location
  // that was found.
  if (!a.loc.found) {
    *out = Storage();
    *loc = a.loc;
    return Status::Ok();
  }
  st = readLocated(bytes, a, true, out);
  if (st.ok()) *loc = a.loc;
  return st;
}

namespace {

Status parseStream(std::string_view bytes, Storage *out, std::shared_ptr<const void> keep) {
  // The header must be present before its fields can be read.
  if (bytes.size() < fmt::kHeaderSize)
    return Status::Corrupt("shorter than a header");
  uint32_t length;
  Status st = streamHeader(reinterpret_cast<const uint8_t *>(bytes.data()), &length);
  if (!st.ok()) return st;
  // A stream must be exactly as long as its header says; extra or missing bytes are refused.
  if (bytes.size() != length)
    return Status::Corrupt("its header says " + std::to_string(length) + " bytes, but " +
                           std::to_string(bytes.size()) + " were given");
  Anatomy a;
  st = locate(bytes, &a);
  if (!st.ok()) return st;
  if (!a.loc.found) return Status::Corrupt("no valid trailer at its end");
  std::shared_ptr<Backing> src;
  // Only a stream whose buffer has a keeper may leave its values pointing into that buffer.
  bool lent = !keep;
  st = memoryBacking(bytes, a, false, std::move(keep), &src);
  if (!st.ok()) return st;
  Storage s;
  st = readChecked(src, a, lent, &s);
  if (!st.ok()) return st;
  // Loaded data lives in memory in this machine's order, and saves so.
  s.bigEndian = false;
  *out = std::move(s);
  return Status::Ok();
}

}  // namespace

Status readStream(std::string_view bytes, Storage *out) { return parseStream(bytes, out, nullptr); }

Status readStream(std::string_view bytes, std::shared_ptr<const void> keep, Storage *out) {
  return parseStream(bytes, out, std::move(keep));
}

Status readStream(Source *src, Storage *out) {
  // Only the header is read first, to learn how many bytes the stream announces.
  uint8_t header[fmt::kHeaderSize];
  size_t got;
  Status st = readFully(src, reinterpret_cast<char *>(header), sizeof header, &got);
  if (!st.ok()) return st;
  if (got < sizeof header) return Status::Corrupt("data ends in its header");
  uint32_t length;
  st = streamHeader(header, &length);
  if (!st.ok()) return st;
  std::string_view bytes;
  std::shared_ptr<const void> keep;
  // The rest of the stream is read together with a keeper for the buffer, so parseStream need not
  // copy values.
  st = readAnnounced(src, header, length, &bytes, &keep);
  if (!st.ok()) return st;
  return parseStream(bytes, out, std::move(keep));
}

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
Status ioError(const std::string &what) { return Status::IoError(what + ": " + std::strerror(errno)); }

}  // namespace

Datafile::Datafile() = default;
Datafile::~Datafile() = default;

Status openFile(const std::string &path, Storage *out, std::unique_ptr<Datafile> *file) {
  sysio::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ioError("cannot open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ioError("cannot stat " + path);
  if (S_ISDIR(st.st_mode)) return Status::IoError(path + " is a folder");
  auto df = std::make_unique<Datafile>();
  df->path_ = path;
  // The device and inode identify the opened file.
  df->dev_ = uint64_t(st.st_dev);
  df->ino_ = uint64_t(st.st_ino);
  Storage s;
  Anatomy a;
  // A pipe or device cannot be read in place, so its bytes are read whole and decoded as a copied
  // snapshot.
  if (!S_ISREG(st.st_mode)) {
    // Nothing to read in place: such a file is read as it is now.
    std::string bytes;
    Status status = guardMemory([&]() {
      return sysio::readAll(fd.get(), &bytes) ? Status::Ok() : ioError("cannot read " + path);
    });
    if (!status.ok()) return status;
    if (!(status = readFile(bytes, &s, &a.loc)).ok()) return status;
    df->loc_ = a.loc;
  } else {
    FileSource src(fd.get(), uint64_t(st.st_size));
    Status status = locate(&src, &a);
    if (!status.ok()) return status;
    df->loc_ = a.loc;
    if (!a.loc.found) {
      // With no datafile found, the backing takes the descriptor and covers nothing.
      df->backing_ = std::make_shared<Backing>(fd.release(), 0, 0, false, true);
    } else {
      uint64_t skipPos = a.loc.end - a.loc.start - 2 * fmt::kMarkSize;
      if (skipPos > 0x7FFFFFFF) return Status::Corrupt("larger than 2 GiB");
      df->rootPos_ = a.rootPos;
      df->rootLen_ = a.rootLen;
      std::memcpy(df->header_, a.header, sizeof df->header_);
      // The last 16 bytes of the datafile are kept in tail_, read as two 8-byte pieces.
      if (!src.get(a.loc.end - 16, 8, df->tail_) || !src.get(a.loc.end - 8, 8, df->tail_ + 8))
        return Status::IoError("cannot read " + path);
      // From here the backing owns the descriptor, and columns are read through it on first use.
      df->backing_ = std::make_shared<Backing>(fd.release(), a.loc.start, uint32_t(skipPos),
                                               a.bigEndian, true);
      if (!(status = openRoot(df->backing_, a, &s)).ok()) return status;
    }
  }
  *out = std::move(s);
  *file = std::move(df);
  return Status::Ok();
}

}  // namespace mk
