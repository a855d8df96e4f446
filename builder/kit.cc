/*
 * Converts between the in-memory Kit, made of folder paths, file records and checksums, and the
 * archive encoded through the mk storage layer, and streams file contents back out. Encoding goes
 * from EncodeArchive to EncodeArchiveEnd, which runs MakeNamesValid and BuildModel to lay out a
 * dirs view with nested files views and, with checks, an integrity view, then writes the stream
 * with stored bytes at offsets set beforehand. DecodeArchive reads those views back, rebuilds
 * folder paths from parent links and recomputes tree and folder checksums for later comparison.
 * The Kit it fills refers into the archive, which keep holds alive. CheckFile and ExpandFile then
 * verify and inflate each file, reading bytes kept outside the archive through the file's
 * ByteSource.
 */
#include "builder/kit.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "builder/archivestructure.h"
#include "integrity/checksum.h"
#include "mk/datafile.h"
#include "mk/model.h"

namespace builder {
namespace {

// A folder path the builder could have read is far shorter: a longer one
// comes from damaged or made-up parent links, and would make the paths of
// a deep chain of folders cost memory in the square of its depth.
constexpr size_t kPathLimit = 4096;

// Deflate cannot expand one byte to more than 1032 bytes.
constexpr uint64_t kMaxExpansion = 1032;

// The archive's structure: the check properties and the view integrity
// unless `checks` is false, mode always. Only archives that hold links
// have the link property: the kit handler then knows from the structure
// alone whether it must look for links. Likewise at, stored and length for
// files kept outside the archive.
std::string Structure(bool checks, bool links, bool outside) {
  std::string s = kArchiveStructureStart;
  // For example, checks true with no links and no outside files gives the start, then
  // ",check:L,mode:I],check:L]", then the integrity view.
  if (checks) s += ",check:L";
  s += ",mode:I";
  if (links) s += ",link:S";
  if (outside) s += ",at:L,stored:L,length:L";
  s += "]";
  if (checks) s += ",check:L";
  s += "]";
  if (checks) s += ",integrity[tree:L,runtime:L,runtimeSize:L,tail:L,tailSize:L]";
  return s;
}

std::string DirName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name with a slash or NUL, or a dot entry, could refer outside its folder or be cut short, so
// such names are refused.
bool UsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Index of the property `name` of type `t`, or -1.
int Column(const mk::View &v, const char *name, mk::Type t) {
  // A property of the wrong type counts as missing.
  int i = v.find(name);
  if (i < 0 || v.layout()->props[size_t(i)].type != t) return -1;
  return i;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Sequence(std::string_view s, size_t i) {
  // Past the end, at() yields 0, which is never a continuation byte, so a truncated sequence
  // returns 0.
  auto at = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  uint8_t b = at(0);
  if (b < 0x80) return 1;
  // C0 and C1 are excluded because they could only encode overlong ASCII.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 the second byte must be A0 or more, to exclude overlong forms; after ED it must be
    // at most 9F, which excludes surrogates.
    uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 needs a second byte of 90 or more to exclude overlong forms, and F4 at most 8F to stay
    // within U+10FFFF.
    uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Names (and link texts) as the Tcl library will see them; two names that
// become one would hide each other.
bool MakeNamesValid(Kit *kit, std::string *error) {
  // One set serves folders and files, so a file cannot share its path with a folder either.
  std::set<std::string> seen;
  for (std::string &d : kit->dirs) {
    d = ValidUtf8(d);
    if (!seen.insert(d).second) {
      *error = "two folders are named " + d + " once their names are read as UTF-8";
      return false;
    }
  }
  for (KitFile &f : kit->files) {
    f.path = ValidUtf8(f.path);
    f.link = ValidUtf8(f.link);
    if (!seen.insert(f.path).second) {
      *error = "two entries are named " + f.path + " once their names are read as UTF-8";
      return false;
    }
  }
  return true;
}

// The model of the kit without the files' contents, and where each file's
// row is: files[i] is row rowOf[i] of the files view of folder row dirOf[i],
// whose contents are in column `contents`.
struct Model {
  mk::Storage storage;
  std::vector<size_t> dirOf, rowOf;
  // The files view columns 0 to 3 are name, size, date and contents.
  size_t contents = 3;
};

void BuildModel(const Kit &kit, bool checks, Model *m) {
  bool links = std::any_of(kit.files.begin(), kit.files.end(), [](const KitFile &f) { return f.isLink(); });
  bool outside = std::any_of(kit.files.begin(), kit.files.end(), [](const KitFile &f) { return f.outside; });
  mk::LayoutPtr layout;
  // The return value is ignored; the structure is built from fixed pieces.
  mk::parseStructure(Structure(checks, links, outside), &layout);  // a constant that parses
  m->storage.root.restructure(layout);
  // Columns of the files view, in the order of Structure.
  size_t col = 4;
  size_t cCheck = checks ? col++ : 0;
  size_t cMode = col++;
  size_t cLink = links ? col++ : 0;
  size_t cAt = outside ? col : 0;
  mk::View &dirs = *m->storage.view("dirs");
  dirs.insertRows(0, kit.dirs.size());
  std::map<std::string, size_t> dirRow;
  std::vector<std::pair<std::string, int64_t>> treeRows;
  for (size_t r = 0; r < kit.dirs.size(); ++r) {
    const std::string &d = kit.dirs[r];
    dirRow[d] = r;
    // Row 0 is the root, with parent -1. Every other folder's parent must come earlier in
    // kit.dirs, or dirRow.at throws std::out_of_range.
    treeRows.emplace_back(r == 0 ? "<root>" : BaseName(d), r == 0 ? -1 : int64_t(dirRow.at(DirName(d))));
    dirs.setBytes(r, 0, treeRows.back().first);
    dirs.setInt(r, 1, treeRows.back().second);
  }
  std::vector<std::vector<const KitFile *>> folderRows(kit.dirs.size());
  for (const KitFile &f : kit.files) {
    // Each file's folder must be in kit.dirs, or at() throws.
    size_t d = dirRow.at(DirName(f.path));
    folderRows[d].push_back(&f);
    mk::View &files = dirs.subview(d, 2);
    size_t row = files.rows();
    files.insertRows(row, 1);
    files.setBytes(row, 0, BaseName(f.path));
    // The row size is clamped to kRowSizeLimit; an outside file's full size goes into the length
    // column.
    files.setInt(row, 1, int64_t(std::min(f.size, kRowSizeLimit)));
    files.setInt(row, 2, f.date);
    if (checks) files.setInt(row, cCheck, int64_t(f.check));
    files.setInt(row, cMode, f.mode);
    if (links) files.setBytes(row, cLink, f.link);
    if (outside) {
      files.setInt(row, cAt, f.outside ? int64_t(f.storedAt) : 0);
      files.setInt(row, cAt + 1, f.outside ? int64_t(f.storedSize) : 0);
      files.setInt(row, cAt + 2, f.outside ? int64_t(f.size) : 0);
    }
    m->dirOf.push_back(d);
    m->rowOf.push_back(row);
  }
  if (checks) {
    for (size_t r = 0; r < folderRows.size(); ++r) {
      // withMode is true because the mode column is always written.
      dirs.setInt(r, 3, int64_t(FolderCheck(folderRows[r], true, links, outside)));
    }
    mk::View &sums = *m->storage.view("integrity");
    sums.insertRows(0, 1);
    // The tree checksum covers the same name and parent pairs just written, in row order.
    sums.setInt(0, 0, int64_t(TreeCheck(treeRows)));
    sums.setInt(0, 1, int64_t(kit.around.runtime));
    sums.setInt(0, 2, int64_t(kit.around.runtimeSize));
    sums.setInt(0, 3, int64_t(kit.around.tail));
    sums.setInt(0, 4, int64_t(kit.around.tailSize));
  }
}

}  // namespace

std::string ValidUtf8(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t n = Utf8Sequence(name, i);
    if (n > 0) {
      out.append(name.substr(i, n));
      i += n;
    } else {
      uint8_t b = uint8_t(name[i++]);
      // A byte that starts no valid sequence is written as the two-byte UTF-8 form of its value,
      // so 0xFF becomes C3 BF. Valid input comes back unchanged, and the output is always valid
      // UTF-8.
      out.push_back(char(0xC0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

uint64_t TreeCheck(const std::vector<std::pair<std::string, int64_t>> &rows) {
  integrity::RecordText t;
  // Fields are summed in row order, so reordering rows changes the sum.
  for (const auto &r : rows) t.Field(r.first).Field(r.second);
  return t.Sum();
}

uint64_t FolderCheck(const std::vector<const KitFile *> &rows, bool withMode, bool withLink, bool withOutside) {
  integrity::RecordText t;
  for (const KitFile *f : rows) {
    // The size is clamped as in BuildModel, so a recomputed sum matches the stored one.
    t.Field(BaseName(f->path)).Field(int64_t(std::min(f->size, kRowSizeLimit))).Field(int64_t(f->date));
    t.Field(int64_t(f->check));
    if (withMode) t.Field(int64_t(f->mode));
    if (withLink) t.Field(f->link);
    if (withOutside) {
      // As the rows hold them: zero for a file inside the archive.
      t.Field(f->outside ? int64_t(f->storedAt) : 0).Field(f->outside ? int64_t(f->storedSize) : 0);
      t.Field(f->outside ? int64_t(f->size) : 0);
    }
  }
  return t.Sum();
}

namespace {

constexpr size_t kPiece = 256 << 10;

// Hands the stored bytes of a file kept outside to `sink` in pieces, and
// sets *actual to their checksum.
bool ReadOutside(const KitFile &f, const std::function<bool(const char *, size_t, std::string *)> &sink,
                 uint64_t *actual, std::string *error) {
  integrity::Hasher sum;
  // The buffer is no larger than the file's stored bytes, so a small file does not allocate a
  // whole piece.
  std::string buf(size_t(std::min<uint64_t>(kPiece, f.storedSize)), '\0');
  for (uint64_t at = 0; at < f.storedSize;) {
    size_t n = size_t(std::min<uint64_t>(kPiece, f.storedSize - at));
    if (f.source == nullptr || !f.source->ReadAt(f.pieceStart + at, &buf[0], n, error)) {
      // Without a source there is no read error to report, so the message says why.
      if (f.source == nullptr) *error = "its bytes are not at hand";
      *error = f.path + ": damaged (" + *error + ")";
      return false;
    }
    sum.Update(buf.data(), n);
    if (!sink(buf.data(), n, error)) return false;
    at += n;
  }
  *actual = sum.Digest();
  return true;
}

}  // namespace

bool CheckFile(const KitFile &f, uint64_t *actual, std::string *readError) {
  if (!f.outside) {
    *actual = integrity::Checksum(f.stored);
    return !f.hasCheck || *actual == f.check;
  }
  std::string error;
  if (!ReadOutside(f, [](const char *, size_t, std::string *) { return true; }, actual, &error)) {
    if (readError != nullptr) *readError = error;
    *actual = ~f.check;
    return false;
  }
  return !f.hasCheck || *actual == f.check;
}

bool EncodeArchiveEnd(Kit *kit, uint64_t end, std::string *header, std::string *rest, std::string *error,
                      bool checks) {
  // Names are made valid before the model is built, so the folder checksums cover the names as
  // written.
  if (!MakeNamesValid(kit, error)) return false;
  Model m;
  BuildModel(*kit, checks, &m);
  // Each files view's row -> index in kit.files, to answer the writer.
  const mk::View &dirs = *m.storage.view("dirs");
  std::map<const mk::View *, std::vector<size_t>> index;
  for (size_t i = 0; i < kit->files.size(); ++i) {
    // Keyed by subview address. Each files view's row numbers map back to indices in kit->files,
    // because the writer asks by view and row.
    std::vector<size_t> &rows = index[&dirs.subview(m.dirOf[i], 2)];
    if (rows.size() <= m.rowOf[i]) rows.resize(m.rowOf[i] + 1);
    rows[m.rowOf[i]] = i;
  }
  // The writer is told where a file's contents already lie; empty contents, outside files and
  // other columns get no placement.
  mk::PlacedItems placed = [&](const mk::View &v, size_t col, size_t row, uint32_t *pos, uint32_t *size) {
    if (col != m.contents) return false;
    auto it = index.find(&v);
    if (it == index.end() || row >= it->second.size()) return false;
    const KitFile &f = kit->files[it->second[row]];
    if (f.storedSize == 0 || f.outside) return false;
    *pos = uint32_t(f.storedAt);
    *size = uint32_t(f.storedSize);
    return true;
  };
  mk::Status st = mk::writeStreamAfter(m.storage, end, placed, header, rest);
  if (!st.ok()) *error = "cannot write the archive: " + st.message();
  return st.ok();
}

bool EncodeArchive(Kit *kit, const std::vector<std::string> &stored, std::string *image, std::string *error,
                   bool checks) {
  // Stored bytes start at offset 8. The header then overwrites the start of out, and rest is
  // appended after the stored bytes.
  std::string out(8, '\0');
  for (size_t i = 0; i < kit->files.size(); ++i) {
    KitFile &f = kit->files[i];
    // Outside files keep the storedAt and storedSize the caller gave them.
    if (f.outside) continue;  // where they are is the caller's
    f.storedAt = out.size();
    f.storedSize = uint32_t(stored[i].size());
    // A check supplied by the caller is kept; otherwise it is computed over the stored bytes.
    if (!f.hasCheck) {
      f.check = integrity::Checksum(stored[i]);
      f.hasCheck = true;
    }
    out += stored[i];
  }
  std::string header, rest;
  if (!EncodeArchiveEnd(kit, out.size(), &header, &rest, error, checks)) return false;
  out.replace(0, header.size(), header);
  out += rest;
  *image = std::move(out);
  return true;
}

bool DecodeArchive(std::string_view archive, std::shared_ptr<const void> keep, Kit *kit, std::string *error) {
  // Without a keeper the bytes are copied, so the views into them stay valid after the caller's
  // buffer goes.
  if (!keep) {
    // The stored views must outlive the caller's bytes.
    auto copy = std::make_shared<const std::string>(archive);
    archive = *copy;
    keep = copy;
  }
  mk::Storage s;
  mk::Status st = mk::readStream(archive, keep, &s);
  if (!st.ok()) {
    *error = "the archive does not load: " + st.message();
    return false;
  }
  const mk::View *dirs = s.view("dirs");
  int dName = dirs ? Column(*dirs, "name", mk::Type::kString) : -1;
  int dParent = dirs ? Column(*dirs, "parent", mk::Type::kInt) : -1;
  int dFiles = dirs ? Column(*dirs, "files", mk::Type::kView) : -1;
  int dCheck = dirs ? Column(*dirs, "check", mk::Type::kLong) : -1;
  // At least the root row is required, since row 0 is taken as the root below.
  if (dName < 0 || dParent < 0 || dFiles < 0 || dirs->rows() == 0) {
    *error = "the archive has no folder view dirs[name:S,parent:I,files[...]]";
    return false;
  }
  size_t n = dirs->rows();
  kit->dirs.assign(n, std::string());
  kit->dirChecks.assign(n, CheckPair());
  std::vector<std::pair<std::string, int64_t>> treeRows(n);
  for (size_t r = 0; r < n; ++r) {
    treeRows[r] = {std::string(dirs->getBytes(r, size_t(dName))), dirs->getInt(r, size_t(dParent))};
  }
  // Each folder's path from its parent's: every row is walked once, so a
  // chain of any depth costs time in proportion to its length. A row on
  // the chain being walked again means the parents form a cycle.
  enum : char { kNew, kWalking, kDone };
  std::vector<char> state(n, kNew);
  // Row 0, the root, has the empty path and needs no walk.
  state[0] = kDone;
  std::vector<size_t> chain;
  for (size_t r = 1; r < n; ++r) {
    size_t cur = r;
    while (state[cur] == kNew) {
      int64_t p = treeRows[cur].second;
      // A bad parent or name stops the walk with cur still new, which the test below reports as
      // damage.
      if (p < 0 || uint64_t(p) >= n || size_t(p) == cur || !UsableName(treeRows[cur].first)) break;
      state[cur] = kWalking;
      chain.push_back(cur);
      cur = size_t(p);
    }
    // A cycle shows as reaching a walking row. For example, 1 has parent 2 and 2 has parent 1:
    // both are marked walking, cur returns to 1, and the row is reported.
    if (state[cur] != kDone) {
      *error = "the archive's folder row " + std::to_string(cur) + " is damaged";
      return false;
    }
    // The chain is built child first, so walking it backwards fills parents before children. For a
    // chain of 5 then 3, where 3's parent is the root, 3 gets its path first.
    for (auto i = chain.rbegin(); i != chain.rend(); ++i) {
      const std::string &parent = kit->dirs[size_t(treeRows[*i].second)];
      const std::string &name = treeRows[*i].first;
      // Each path is bounded before it is built, which keeps a deep chain from growing paths
      // without limit.
      if (parent.size() + 1 + name.size() > kPathLimit) {
        *error = "the archive's folder row " + std::to_string(*i) + " is damaged (its path is too long)";
        return false;
      }
      kit->dirs[*i] = parent.empty() ? name : parent + "/" + name;
      state[*i] = kDone;
    }
    chain.clear();
  }
  const mk::View *sums = s.view("integrity");
  // An archive with checks has both the folders' and the view integrity;
  // damage to its structure that hides one of them must not pass for an
  // archive made without checks.
  if (dCheck >= 0 || sums != nullptr) {
    kit->tree.present = true;
    kit->tree.actual = TreeCheck(treeRows);
    // The stored value starts as the opposite of the computed one, so the tree reads as damaged
    // unless the integrity view supplies a matching value.
    kit->tree.stored = ~kit->tree.actual;
  }
  // The surroundings are read only with exactly one integrity row and a folder check column; any
  // missing column clears present.
  if (sums != nullptr && sums->rows() == 1 && dCheck >= 0) {
    int tree = Column(*sums, "tree", mk::Type::kLong);
    if (tree >= 0) kit->tree.stored = uint64_t(sums->getInt(0, size_t(tree)));
    const char *names[] = {"runtime", "runtimeSize", "tail", "tailSize"};
    uint64_t *fields[] = {&kit->around.runtime, &kit->around.runtimeSize, &kit->around.tail, &kit->around.tailSize};
    kit->around.present = true;
    for (size_t i = 0; i < 4; ++i) {
      int c = Column(*sums, names[i], mk::Type::kLong);
      if (c < 0) {
        kit->around.present = false;
      } else {
        *fields[i] = uint64_t(sums->getInt(0, size_t(c)));
      }
    }
  }
  kit->files.clear();
  for (size_t r = 0; r < n; ++r) {
    const mk::View &files = dirs->subview(r, size_t(dFiles));
    size_t first = kit->files.size();
    bool withMode = false, withLink = false, withOutside = false;
    if (files.rows() > 0) {
      int fName = Column(files, "name", mk::Type::kString);
      int fSize = Column(files, "size", mk::Type::kInt);
      int fDate = Column(files, "date", mk::Type::kInt);
      int fContents = Column(files, "contents", mk::Type::kBytes);
      int fCheck = Column(files, "check", mk::Type::kLong);
      int fMode = Column(files, "mode", mk::Type::kInt);
      int fLink = Column(files, "link", mk::Type::kString);
      int fAt = Column(files, "at", mk::Type::kLong);
      int fStored = Column(files, "stored", mk::Type::kLong);
      int fLength = Column(files, "length", mk::Type::kLong);
      withMode = fMode >= 0;
      withLink = fLink >= 0;
      withOutside = fAt >= 0 && fStored >= 0 && fLength >= 0;
      if (fName < 0 || fSize < 0 || fContents < 0) {
        *error = "the archive's file view has no name, size or contents";
        return false;
      }
      for (size_t i = 0; i < files.rows(); ++i) {
        KitFile f;
        std::string name(files.getBytes(i, size_t(fName)));
        if (!UsableName(name)) {
          *error = "the archive holds a file with an unusable name in folder \"" + kit->dirs[r] + "\"";
          return false;
        }
        f.path = kit->dirs[r].empty() ? name : kit->dirs[r] + "/" + name;
        // The size is read as 32 bits without sign.
        f.size = uint64_t(uint32_t(files.getInt(i, size_t(fSize))));
        f.date = fDate < 0 ? 0 : int32_t(files.getInt(i, size_t(fDate)));
        // The check covers the mode as stored; only the permission bits
        // are used.
        f.mode = fMode < 0 ? 0 : uint32_t(files.getInt(i, size_t(fMode)));
        if (fLink >= 0) f.link = std::string(files.getBytes(i, size_t(fLink)));
        f.stored = files.getBytes(i, size_t(fContents));
        f.storedSize = f.stored.size();
        int64_t at = withOutside ? files.getInt(i, size_t(fAt)) : 0;
        int64_t stored = withOutside ? files.getInt(i, size_t(fStored)) : 0;
        int64_t length = withOutside ? files.getInt(i, size_t(fLength)) : 0;
        if (at != 0 || stored != 0 || length != 0) {
          // Where the bytes are is checked against the installer by
          // OpenInstaller; here only what the row alone can say.
          if (at <= 0 || stored < 0 || length < 0 || stored > at || !f.stored.empty() ||
              f.size != uint64_t(std::min<int64_t>(length, int64_t(kRowSizeLimit)))) {
            *error = "the archive's row of " + f.path + " is damaged (where its bytes are)";
            return false;
          }
          f.outside = true;
          f.storedAt = uint64_t(at);
          f.storedSize = uint64_t(stored);
          f.size = uint64_t(length);
        }
        if (fCheck >= 0) {
          f.check = uint64_t(files.getInt(i, size_t(fCheck)));
          f.hasCheck = true;
        }
        kit->files.push_back(std::move(f));
      }
    }
    // The folder checksum is recomputed over the rows just appended for this folder, with the
    // optional columns it actually has.
    if (dCheck >= 0) {
      std::vector<const KitFile *> rows;
      for (size_t i = first; i < kit->files.size(); ++i) rows.push_back(&kit->files[i]);
      kit->dirChecks[r] = {true, uint64_t(dirs->getInt(r, size_t(dCheck))),
                           FolderCheck(rows, withMode, withLink, withOutside)};
    }
  }
  // Modes are reduced to permission bits only after the folder checksums, which cover the mode as
  // stored.
  for (KitFile &f : kit->files) f.mode &= 0777;
  // Sorted by path; the stable sort keeps the decoded order among equal paths.
  std::stable_sort(kit->files.begin(), kit->files.end(),
                   [](const KitFile &a, const KitFile &b) { return a.path < b.path; });
  kit->keep = std::move(keep);
  return true;
}

namespace {

// Expands (or copies) stored bytes handed in pieces.
class Expander {
 public:
  // Holds references to the file and the sink, so it must not outlive either.
  Expander(const KitFile &f, const std::function<bool(const char *, size_t, std::string *)> &sink)
      : f_(f), sink_(sink) {}
  ~Expander() {
    if (open_) inflateEnd(&z_);
  }
  bool Start(std::string *error) {
    if (!f_.compressed()) return true;
    // A size that the stored bytes cannot expand to is damage, said before
    // any work is done for it.
    if (f_.size > f_.storedSize * kMaxExpansion + 64) {
      *error = f_.path + ": damaged (its size " + std::to_string(f_.size) + " is more than its " +
               std::to_string(f_.storedSize) + " stored bytes can hold)";
      return false;
    }
    if (inflateInit(&z_) != Z_OK) {
      *error = f_.path + ": cannot expand (out of memory)";
      return false;
    }
    open_ = true;
    // One byte beyond the size lets an over-long expansion show up as total_ > size.
    out_.assign(size_t(std::min<uint64_t>(kPiece, f_.size + 1)), '\0');
    return true;
  }
  bool Feed(const char *p, size_t n, bool last, std::string *error) {
    if (!f_.compressed()) return sink_(p, n, error);
    z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
    z_.avail_in = uInt(n);
    for (;;) {
      if (ended_) {
        // Input left over after the stream's end means trailing bytes, reported like a size
        // mismatch.
        if (z_.avail_in > 0) return Bad("content does not expand to its size " + std::to_string(f_.size), error);
        return true;
      }
      z_.next_out = reinterpret_cast<Bytef *>(&out_[0]);
      z_.avail_out = uInt(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = out_.size() - z_.avail_out;
      total_ += got;
      if (total_ > f_.size) return Bad("content does not expand to its size " + std::to_string(f_.size), error);
      if (got > 0 && !sink_(out_.data(), got, error)) return false;
      if (rc == Z_STREAM_END) {
        if (total_ != f_.size) return Bad("content does not expand to its size " + std::to_string(f_.size), error);
        ended_ = true;
        continue;
      }
      // With all input used, zlib needs the next piece; only on the last piece does that mean the
      // content ends early.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        if (last) return Bad("content ends early", error);
        return true;
      }
      if (rc != Z_OK) return Bad(z_.msg ? z_.msg : zError(rc), error);
    }
  }
  bool Finish(std::string *error) {
    if (f_.compressed() && !ended_) return Bad("content ends early", error);
    return true;
  }

 private:
  bool Bad(const std::string &why, std::string *error) {
    *error = f_.path + ": damaged (" + why + ")";
    return false;
  }
  const KitFile &f_;
  const std::function<bool(const char *, size_t, std::string *)> &sink_;
  z_stream z_{};
  bool open_ = false, ended_ = false;
  std::string out_;
  uint64_t total_ = 0;
};

}  // namespace

bool ExpandFile(const KitFile &f, const std::function<bool(const char *, size_t, std::string *)> &sink,
                std::string *error) {
  if (f.outside) {
    // Read in pieces and checked on the way: the bytes may have changed
    // since a check made before.
    Expander x(f, sink);
    if (!x.Start(error)) return false;
    uint64_t fed = 0, actual = 0;
    // The piece is marked last once the bytes fed reach storedSize.
    auto feed = [&](const char *p, size_t n, std::string *e) {
      fed += n;
      return x.Feed(p, n, fed == f.storedSize, e);
    };
    if (!ReadOutside(f, feed, &actual, error) || !x.Finish(error)) return false;
    // The checksum is known only after all pieces are read, so the sink may already have received
    // bytes from a changed file.
    if (f.hasCheck && actual != f.check) {
      *error = f.path + ": damaged (its stored bytes have changed)";
      return false;
    }
    return true;
  }
  if (!f.compressed()) {
    for (size_t at = 0; at < f.stored.size(); at += kPiece) {
      // Uncompressed contents go to the sink in pieces of kPiece bytes at most.
      if (!sink(f.stored.data() + at, std::min(kPiece, f.stored.size() - at), error)) return false;
    }
    return true;
  }
  // A size that the stored bytes cannot expand to is damage, said before
  // any work is done for it.
  if (int32_t(f.size) < 0 || f.size > f.stored.size() * kMaxExpansion + 64) {
    *error = f.path + ": damaged (its size " + std::to_string(f.size) + " is more than its " +
             std::to_string(f.stored.size()) + " stored bytes can hold)";
    return false;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    *error = f.path + ": cannot expand (out of memory)";
    return false;
  }
  struct End {
    z_stream *z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // As in Expander, one byte beyond the size makes an over-long expansion detectable.
  std::string out(std::min<size_t>(kPiece, size_t(f.size) + 1), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(f.stored.data()));
  z.avail_in = uInt(f.stored.size());
  uint64_t total = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = out.size() - z.avail_out;
    total += got;
    // Going past the size falls through to the size-mismatch message after the loop.
    if (total > f.size) break;
    if (got > 0 && !sink(out.data(), got, error)) return false;
    if (rc == Z_STREAM_END) {
      if (total == f.size) return true;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      *error = f.path + ": damaged (content ends early)";
      return false;
    }
    if (rc != Z_OK) {
      *error = f.path + ": damaged (" + (z.msg ? z.msg : zError(rc)) + ")";
      return false;
    }
  }
  *error = f.path + ": damaged (content does not expand to its size " + std::to_string(f.size) + ")";
  return false;
}

bool ExpandFile(const KitFile &f, std::string *out, std::string *error) {
  // The output is cleared first, so it holds only this file's contents, possibly partial on
  // failure.
  out->clear();
  return ExpandFile(
      f, [out](const char *p, size_t n, std::string *) { return out->append(p, n), true; }, error);
}

}  // namespace builder
