#include "builder/kit.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "integrity/checksum.h"
#include "mk/datafile.h"
#include "mk/model.h"

namespace builder {
namespace {

constexpr const char *kStructure =
    "dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B,check:L],check:L],"
    "integrity[tree:L,runtime:L,runtimeSize:L,tail:L,tailSize:L]";
// The layout of archives without checks, as made before they were added.
constexpr const char *kPlainStructure = "dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]";

// A folder path the builder could have read is far shorter: a longer one
// comes from damaged or made-up parent links, and would make the paths of
// a deep chain of folders cost memory in the square of its depth.
constexpr size_t kPathLimit = 4096;

// Deflate cannot expand one byte to more than 1032 bytes.
constexpr uint64_t kMaxExpansion = 1032;

std::string DirName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool UsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Index of the property `name` of type `t`, or -1.
int Column(const mk::View &v, const char *name, mk::Type t) {
  int i = v.find(name);
  if (i < 0 || v.layout()->props[size_t(i)].type != t) return -1;
  return i;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  uint8_t b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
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
      out.push_back(char(0xC0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

uint64_t TreeCheck(const std::vector<std::pair<std::string, int64_t>> &rows) {
  integrity::RecordText t;
  for (const auto &r : rows) t.Field(r.first).Field(r.second);
  return t.Sum();
}

uint64_t FolderCheck(const std::vector<KitFile *> &rows) {
  integrity::RecordText t;
  for (const KitFile *f : rows) {
    t.Field(BaseName(f->path)).Field(int64_t(f->size)).Field(int64_t(f->date)).Field(int64_t(f->check));
  }
  return t.Sum();
}

bool CheckFile(const KitFile &f, uint64_t *actual) {
  *actual = integrity::Checksum(f.stored);
  return !f.hasCheck || *actual == f.check;
}

bool EncodeArchive(Kit *kit, std::string *image, std::string *error, bool checks) {
  // Names as the Tcl library will see them; two names that become one
  // would hide each other.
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
    if (!seen.insert(f.path).second) {
      *error = "two entries are named " + f.path + " once their names are read as UTF-8";
      return false;
    }
    if (checks && !f.hasCheck) {
      f.check = integrity::Checksum(f.stored);
      f.hasCheck = true;
    }
  }
  mk::LayoutPtr layout;
  std::string ignored;  // the structure is a constant that parses
  mk::parseStructure(checks ? kStructure : kPlainStructure, &layout, &ignored);
  mk::Storage s;
  s.root.restructure(layout);
  mk::View &dirs = *s.view("dirs");
  dirs.insertRows(0, kit->dirs.size());
  std::map<std::string, size_t> dirRow;
  std::vector<std::pair<std::string, int64_t>> treeRows;
  for (size_t r = 0; r < kit->dirs.size(); ++r) {
    const std::string &d = kit->dirs[r];
    dirRow[d] = r;
    treeRows.emplace_back(r == 0 ? "<root>" : BaseName(d), r == 0 ? -1 : int64_t(dirRow.at(DirName(d))));
    dirs.setBytes(r, 0, treeRows.back().first);
    dirs.setInt(r, 1, treeRows.back().second);
  }
  std::vector<std::vector<KitFile *>> folderRows(kit->dirs.size());
  for (KitFile &f : kit->files) {
    size_t d = dirRow.at(DirName(f.path));
    folderRows[d].push_back(&f);
    mk::View &files = dirs.subview(d, 2);
    size_t row = files.rows();
    files.insertRows(row, 1);
    files.setBytes(row, 0, BaseName(f.path));
    files.setInt(row, 1, f.size);
    files.setInt(row, 2, f.date);
    if (checks) files.setInt(row, 4, int64_t(f.check));
  }
  if (checks) {
    for (size_t r = 0; r < folderRows.size(); ++r) dirs.setInt(r, 3, int64_t(FolderCheck(folderRows[r])));
    mk::View &sums = *s.view("integrity");
    sums.insertRows(0, 1);
    sums.setInt(0, 0, int64_t(TreeCheck(treeRows)));
    sums.setInt(0, 1, int64_t(kit->around.runtime));
    sums.setInt(0, 2, int64_t(kit->around.runtimeSize));
    sums.setInt(0, 3, int64_t(kit->around.tail));
    sums.setInt(0, 4, int64_t(kit->around.tailSize));
  }
  // The stored bytes move last: the folder checks above read the files.
  for (size_t r = 0; r < folderRows.size(); ++r) {
    mk::View &files = dirs.subview(r, 2);
    for (size_t i = 0; i < folderRows[r].size(); ++i) {
      files.setBytes(i, 3, std::move(folderRows[r][i]->stored));
    }
  }
  mk::Status st = mk::writeStream(s, image);
  if (!st.ok()) *error = "cannot write the archive: " + st.message();
  return st.ok();
}

bool DecodeArchive(std::string_view archive, Kit *kit, std::string *error) {
  mk::Storage s;
  mk::Status st = mk::readStream(archive, &s);
  if (!st.ok()) {
    *error = "the archive does not load: " + st.message();
    return false;
  }
  const mk::View *dirs = s.view("dirs");
  int dName = dirs ? Column(*dirs, "name", mk::Type::kString) : -1;
  int dParent = dirs ? Column(*dirs, "parent", mk::Type::kInt) : -1;
  int dFiles = dirs ? Column(*dirs, "files", mk::Type::kView) : -1;
  int dCheck = dirs ? Column(*dirs, "check", mk::Type::kLong) : -1;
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
  state[0] = kDone;
  std::vector<size_t> chain;
  for (size_t r = 1; r < n; ++r) {
    size_t cur = r;
    while (state[cur] == kNew) {
      int64_t p = treeRows[cur].second;
      if (p < 0 || uint64_t(p) >= n || size_t(p) == cur || !UsableName(treeRows[cur].first)) break;
      state[cur] = kWalking;
      chain.push_back(cur);
      cur = size_t(p);
    }
    if (state[cur] != kDone) {
      *error = "the archive's folder row " + std::to_string(cur) + " is damaged";
      return false;
    }
    for (auto i = chain.rbegin(); i != chain.rend(); ++i) {
      const std::string &parent = kit->dirs[size_t(treeRows[*i].second)];
      const std::string &name = treeRows[*i].first;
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
    kit->tree.stored = ~kit->tree.actual;
  }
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
    std::vector<KitFile *> rows;
    size_t first = kit->files.size();
    if (files.rows() > 0) {
      int fName = Column(files, "name", mk::Type::kString);
      int fSize = Column(files, "size", mk::Type::kInt);
      int fDate = Column(files, "date", mk::Type::kInt);
      int fContents = Column(files, "contents", mk::Type::kBytes);
      int fCheck = Column(files, "check", mk::Type::kLong);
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
        f.size = uint32_t(files.getInt(i, size_t(fSize)));
        f.date = fDate < 0 ? 0 : int32_t(files.getInt(i, size_t(fDate)));
        f.stored = files.getBytes(i, size_t(fContents));
        if (fCheck >= 0) {
          f.check = uint64_t(files.getInt(i, size_t(fCheck)));
          f.hasCheck = true;
        }
        kit->files.push_back(std::move(f));
      }
    }
    if (dCheck >= 0) {
      for (size_t i = first; i < kit->files.size(); ++i) rows.push_back(&kit->files[i]);
      kit->dirChecks[r] = {true, uint64_t(dirs->getInt(r, size_t(dCheck))), FolderCheck(rows)};
    }
  }
  std::stable_sort(kit->files.begin(), kit->files.end(),
                   [](const KitFile &a, const KitFile &b) { return a.path < b.path; });
  return true;
}

bool ExpandFile(const KitFile &f, std::string *out, std::string *error) {
  if (!f.compressed()) {
    *out = f.stored;
    return true;
  }
  // The size is checked against what the stored bytes can expand to before
  // anything is allocated for it.
  if (int32_t(f.size) < 0 || f.size > f.stored.size() * kMaxExpansion + 64) {
    *error = f.path + ": damaged (its size " + std::to_string(f.size) + " is more than its " +
             std::to_string(f.stored.size()) + " stored bytes can hold)";
    return false;
  }
  out->assign(f.size, '\0');
  uLongf len = f.size;
  int rc = uncompress(reinterpret_cast<Bytef *>(&(*out)[0]), &len,
                      reinterpret_cast<const Bytef *>(f.stored.data()), uLong(f.stored.size()));
  if (rc == Z_BUF_ERROR || (rc == Z_OK && len != f.size)) {
    *error = f.path + ": damaged (content does not expand to its size " + std::to_string(f.size) + ")";
    return false;
  }
  if (rc != Z_OK) {
    *error = f.path + ": damaged (" + zError(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace builder
