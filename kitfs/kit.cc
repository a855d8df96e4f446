// The kit's rows, their lookup and their checks (see kit.h).
#include "kitfs/kit.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "integrity/checksum.h"
#include "kitfs/archivemap.h"
#include "kitfs/findarchive.h"
#include "mk/locate.h"
#include "mk/parse.h"
#include "mk/stored.h"

namespace kitfs {
namespace {

// The column of property `name` with type `type` in `v`, or -1.
int Column(const mk::View &v, const char *name, mk::Type type) {
  int c = v.find(name);
  return c >= 0 && v.layout()->props[size_t(c)].type == type ? c : -1;
}

int64_t IntAt(const mk::View &v, size_t row, int col) { return col < 0 ? 0 : v.getInt(row, size_t(col)); }

std::string TextAt(const mk::View &v, size_t row, int col) {
  return col < 0 ? std::string() : std::string(v.getBytes(row, size_t(col)));
}

// The layout of the file rows of folder views.
const mk::View *FirstFiles(const mk::View &dirs, int col) {
  return dirs.rows() > 0 && col >= 0 ? &dirs.subview(0, size_t(col)) : nullptr;
}

// The steps of a path, split at every '/'.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Expands zlib-format bytes to exactly `size` bytes; false when they do
// not expand to that.
bool Inflate(std::string_view in, int64_t size, std::string *out) {
  // Deflate expands a byte to at most 1032: a larger size is damage.
  if (size < 0 || uint64_t(size) > uint64_t(in.size()) * 1032 + 64) return false;
  out->assign(size_t(size), '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef *>(&(*out)[0]);
  z.avail_out = uInt(size);
  char spare;
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    // Full: the stream must end here, with no byte more.
    z.next_out = reinterpret_cast<Bytef *>(&spare);
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
  }
  bool ok = rc == Z_STREAM_END && z.total_out == uLong(size);
  inflateEnd(&z);
  return ok;
}

// The bytes of a file up to `end`, for the datafile's locator.
class FileBytes : public mk::ByteSource {
 public:
  FileBytes(int fd, uint64_t end) : fd_(fd), end_(end) {}
  uint64_t size() const override { return end_; }
  bool get(uint64_t pos, size_t n, uint8_t *out) override {
    return pread(fd_, out, n, off_t(pos)) == ssize_t(n);
  }

 private:
  int fd_;
  uint64_t end_;
};

}  // namespace

Kit::Kit(int fd) {
  // The archive that the boot loaded, found the same way; the storage
  // reads its values from the file when they are first used.
  ArchivePlace place;
  mk::Anatomy a;
  bool found = FindArchive(fd, &place) > 0 && place.length >= 16;
  if (found) {
    FileBytes bytes(fd, uint64_t(place.start + place.length));
    found = mk::locate(&bytes, &a).ok() && a.loc.found && a.loc.start == uint64_t(place.start) &&
            a.loc.end - a.loc.start - 16 <= 0x7fffffff;
  }
  if (!found) {
    close(fd);
    throw Damage("");
  }
  // The skip mark before the commit mark: no column reaches beyond it.
  const uint32_t limit = uint32_t(a.loc.end - a.loc.start - 16);
  std::shared_ptr<mk::Backing> backing;
  std::string_view mapped;
  if (auto keep = MapRunningArchive(fd, place, &mapped)) {
    close(fd);
    backing = std::make_shared<mk::Backing>(std::move(keep), reinterpret_cast<const uint8_t *>(mapped.data()), limit,
                                            a.bigEndian, false);
  } else {
    backing = std::make_shared<mk::Backing>(fd, a.loc.start, limit, a.bigEndian, false);
  }
  if (!mk::openRoot(backing, a, &storage_).ok()) throw Damage("");
  try {
    Index();
  } catch (const mk::DataError &) {
    throw Damage("");
  }
}

// Reads the folder rows (see the constructor).
void Kit::Index() {
  if (const mk::View *dirs = storage_.view("dirs")) dirs_ = dirs;
  const mk::View &dirsView = *dirs_;
  const mk::View *integrity = storage_.view("integrity");
  int dCheck = Column(dirsView, "check", mk::Type::kLong);
  checked_ = dCheck >= 0 || integrity != nullptr;
  const mk::View *files = FirstFiles(dirsView, dirsView.find("files"));
  if (files != nullptr) {
    hasMode_ = Column(*files, "mode", mk::Type::kInt) >= 0;
    hasLink_ = files->find("link") >= 0;
    hasOutside_ = files->find("at") >= 0;
  }
  int dName = dirsView.find("name"), dParent = Column(dirsView, "parent", mk::Type::kInt);
  size_t n = dirsView.rows();
  integrity::RecordText tree;
  for (size_t r = 0; r < n; r++) {
    names_.push_back(TextAt(dirsView, r, dName));
    parents_.push_back(IntAt(dirsView, r, dParent));
    if (checked_) {
      if (dCheck < 0) throw Damage("");
      checks_.push_back(dirsView.getInt(r, size_t(dCheck)));
      tree.Field(names_.back()).Field(parents_.back());
    }
  }
  subdirs_.resize(n > 0 ? n : 1);
  if (checked_) {
    int tCol = integrity == nullptr ? -1 : Column(*integrity, "tree", mk::Type::kLong);
    if (tCol < 0 || integrity->rows() == 0 || int64_t(tree.Sum()) != integrity->getInt(0, size_t(tCol))) {
      throw Damage("");
    }
    // The builder writes every folder after its parent.
    for (size_t r = 1; r < n; r++) {
      int64_t p = parents_[r];
      if (p >= 0 && p < int64_t(r)) subdirs_[size_t(p)].Set(names_[r], r);
    }
    found_.emplace("", 0);
    return;
  }
  // Rows whose parents do not lead to the root are left out. Each row is
  // walked once. 0: not reached yet, 1: on the chain being walked, 2: under
  // the root, 3: not.
  std::vector<char> state(n, 0);
  if (n > 0) state[0] = 2;
  std::vector<size_t> chain;
  for (size_t r = 1; r < n; r++) {
    chain.clear();
    size_t cur = r;
    while (state[cur] == 0) {
      int64_t p = parents_[cur];
      if (p < 0 || p >= int64_t(n) || size_t(p) == cur) break;
      state[cur] = 1;
      chain.push_back(cur);
      cur = size_t(p);
    }
    bool ok = state[cur] == 2;
    for (size_t c : chain) {
      state[c] = ok ? 2 : 3;
      if (ok) subdirs_[size_t(parents_[c])].Set(names_[c], c);
    }
  }
  found_.emplace("", 0);
}

std::string Kit::Path(size_t d) const {
  std::vector<const std::string *> parts;
  for (size_t steps = 0; d > 0 && d < parents_.size() && steps < parents_.size(); steps++) {
    parts.push_back(&names_[d]);
    d = size_t(parents_[d]);
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  return path;
}

// The row of the folder at rel, or -1; folders found are remembered.
long Kit::Folder(std::string_view rel) {
  if (dirs_->rows() == 0) return -1;
  auto it = found_.find(std::string(rel));
  if (it != found_.end()) return long(it->second);
  size_t d = 0;
  size_t slash = rel.rfind('/');
  std::string_view rest = rel;
  if (slash != std::string_view::npos) {
    auto parent = found_.find(std::string(rel.substr(0, slash)));
    if (parent != found_.end()) {
      d = parent->second;
      rest = rel.substr(slash + 1);
    }
  }
  for (;;) {
    size_t end = rest.find('/');
    const size_t *next = subdirs_[d].Get(rest.substr(0, end));
    if (next == nullptr) return -1;
    d = *next;
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  found_.emplace(std::string(rel), d);
  return long(d);
}

const Names<FileRow> &Kit::Files(size_t d) {
  std::lock_guard<std::mutex> lock(mu_);
  return FilesLocked(d);
}

const Names<size_t> &Kit::Subdirs(size_t d) { return subdirs_[d]; }

const Names<FileRow> &Kit::FilesLocked(size_t d) {
  auto it = files_.find(d);
  if (it != files_.end()) return *it->second;
  try {
    return ReadFiles(d);
  } catch (const mk::DataError &) {
    throw Damage(Path(d));
  }
}

// The file rows of folder d, read and checked.
const Names<FileRow> &Kit::ReadFiles(size_t d) {
  auto rows = std::make_unique<Names<FileRow>>();
  int fc = dirs_->find("files");
  if (fc >= 0 && dirs_->layout()->props[size_t(fc)].type == mk::Type::kView) {
    const mk::View &v = dirs_->subview(d, size_t(fc));
    int name = v.find("name"), size = Column(v, "size", mk::Type::kInt), date = Column(v, "date", mk::Type::kInt);
    int check = Column(v, "check", mk::Type::kLong), mode = hasMode_ ? Column(v, "mode", mk::Type::kInt) : -1;
    int link = hasLink_ ? v.find("link") : -1;
    int at = -1, stored = -1, length = -1;
    if (hasOutside_) {
      at = Column(v, "at", mk::Type::kLong);
      stored = Column(v, "stored", mk::Type::kLong);
      length = Column(v, "length", mk::Type::kLong);
    }
    if (checked_ && (name < 0 || size < 0 || date < 0 || check < 0 || (hasMode_ && mode < 0) ||
                     (hasOutside_ && (at < 0 || stored < 0 || length < 0)))) {
      throw Damage(Path(d));
    }
    integrity::RecordText text;
    for (size_t i = 0; i < v.rows(); i++) {
      FileRow f;
      f.row = i;
      std::string n = TextAt(v, i, name);
      f.size = IntAt(v, i, size);
      f.date = IntAt(v, i, date);
      f.check = IntAt(v, i, check);
      f.mode = IntAt(v, i, mode);
      f.link = TextAt(v, i, link);
      if (checked_) {
        text.Field(n).Field(f.size).Field(f.date).Field(f.check);
        if (hasMode_) text.Field(f.mode);
        if (hasLink_) text.Field(f.link);
      }
      if (hasOutside_) {
        f.at = IntAt(v, i, at);
        f.stored = IntAt(v, i, stored);
        int64_t expanded = IntAt(v, i, length);
        if (checked_) text.Field(f.at).Field(f.stored).Field(expanded);
        f.outside = f.at > 0;
        if (f.outside) f.size = expanded;
      }
      rows->Set(n, std::move(f));
    }
    if (checked_ && (d >= checks_.size() || int64_t(text.Sum()) != checks_[d])) throw Damage(Path(d));
  }
  return *files_.emplace(d, std::move(rows)).first->second;
}

Entry Kit::Lookup(std::string_view rel) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry e;
  long d = Folder(rel);
  if (d >= 0) {
    e.kind = Entry::kDir;
    e.dir = size_t(d);
    return e;
  }
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  d = Folder(parent);
  if (d < 0) return e;
  const FileRow *f = FilesLocked(size_t(d)).Get(rel.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (f != nullptr) {
    e.kind = Entry::kFile;
    e.dir = size_t(d);
    e.file = f;
  }
  return e;
}

Entry Kit::Find(std::string_view rel) { return hasLink_ ? Resolve(rel, 0) : Lookup(rel); }

// Follows links in the path's folders and at its end, as the system does
// on disk. Links that lead out of the kit, or through more than 40 links,
// lead nowhere.
Entry Kit::Resolve(std::string_view rel, int hops) {
  Entry e = Lookup(rel);
  if (e.kind == Entry::kDir || (e.kind == Entry::kFile && e.file->link.empty())) return e;
  std::vector<std::string_view> parts = Split(rel);
  std::string head;
  for (size_t k = 1; k <= parts.size(); k++) {
    if (k > 1) head += '/';
    head += parts[k - 1];
    e = Lookup(head);
    if (e.kind != Entry::kFile) {
      if (e.kind == Entry::kNone || k == parts.size()) return e;
      continue;
    }
    if (e.file->link.empty()) return k == parts.size() ? e : Entry();
    // The link's steps from its folder, then the rest of the path.
    const std::string &target = e.file->link;
    if (target[0] == '/' || hops >= 40) return Entry();
    std::vector<std::string> at(parts.begin(), parts.begin() + long(k - 1));
    std::vector<std::string_view> steps = Split(target);
    steps.insert(steps.end(), parts.begin() + long(k), parts.end());
    for (std::string_view step : steps) {
      if (step == "..") {
        if (at.empty()) return Entry();
        at.pop_back();
      } else if (!step.empty() && step != ".") {
        at.emplace_back(step);
      }
    }
    std::string next;
    for (const std::string &a : at) {
      if (!next.empty()) next += '/';
      next += a;
    }
    return Resolve(next, hops + 1);
  }
  return Entry();
}

std::string Kit::Contents(std::string_view rel, const Entry &e) {
  std::lock_guard<std::mutex> lock(mu_);
  int fc = dirs_->find("files");
  std::string_view data;
  try {
    const mk::View &v = dirs_->subview(e.dir, size_t(fc));
    int cc = v.find("contents");
    if (cc >= 0) data = v.getBytes(e.file->row, size_t(cc));
  } catch (const mk::DataError &) {
    throw Damage(std::string(rel));
  }
  if (checked_ && int64_t(integrity::Checksum(data)) != e.file->check) throw Damage(std::string(rel));
  if (int64_t(data.size()) == e.file->size) return std::string(data);
  std::string out;
  if (!Inflate(data, e.file->size, &out)) throw Damage(std::string(rel));
  return out;
}

}  // namespace kitfs
