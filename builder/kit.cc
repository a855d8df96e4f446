#include "builder/kit.h"

#include <zlib.h>

#include <algorithm>
#include <map>

#include "mk/datafile.h"
#include "mk/model.h"

namespace builder {
namespace {

constexpr const char *kStructure = "dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]";

std::string DirName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool UsableName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Index of the property `name` of type `t`, or -1.
int Column(const mk::View &v, const char *name, mk::Type t) {
  int i = v.find(name);
  if (i < 0 || v.layout()->props[size_t(i)].type != t) return -1;
  return i;
}

}  // namespace

bool EncodeArchive(Kit *kit, std::string *image, std::string *error) {
  mk::LayoutPtr layout;
  std::string ignored;  // the structure is a constant that parses
  mk::parseStructure(kStructure, &layout, &ignored);
  mk::Storage s;
  s.root.restructure(layout);
  mk::View &dirs = *s.view("dirs");
  dirs.insertRows(0, kit->dirs.size());
  std::map<std::string, size_t> dirRow;
  for (size_t r = 0; r < kit->dirs.size(); ++r) {
    const std::string &d = kit->dirs[r];
    dirRow[d] = r;
    dirs.setBytes(r, 0, r == 0 ? "<root>" : BaseName(d));
    dirs.setInt(r, 1, r == 0 ? -1 : int64_t(dirRow.at(DirName(d))));
  }
  for (KitFile &f : kit->files) {
    mk::View &files = dirs.subview(dirRow.at(DirName(f.path)), 2);
    size_t row = files.rows();
    files.insertRows(row, 1);
    files.setBytes(row, 0, BaseName(f.path));
    files.setInt(row, 1, f.size);
    files.setInt(row, 2, f.date);
    files.setBytes(row, 3, std::move(f.stored));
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
  if (dName < 0 || dParent < 0 || dFiles < 0 || dirs->rows() == 0) {
    *error = "the archive has no folder view dirs[name:S,parent:I,files[...]]";
    return false;
  }
  size_t n = dirs->rows();
  kit->dirs.assign(n, std::string());
  // Resolve each folder's path by walking up to the root; a walk longer
  // than the number of rows means the parents form a cycle.
  for (size_t r = 1; r < n; ++r) {
    std::string path;
    size_t cur = r;
    for (size_t steps = 0; cur != 0; ++steps) {
      int64_t p = dirs->getInt(cur, size_t(dParent));
      std::string name(dirs->getBytes(cur, size_t(dName)));
      if (steps >= n || p < 0 || uint64_t(p) >= n || size_t(p) == cur || !UsableName(name)) {
        *error = "the archive's folder row " + std::to_string(cur) + " is damaged";
        return false;
      }
      path = path.empty() ? name : name + "/" + path;
      cur = size_t(p);
    }
    kit->dirs[r] = path;
  }
  kit->files.clear();
  for (size_t r = 0; r < n; ++r) {
    const mk::View &files = dirs->subview(r, size_t(dFiles));
    if (files.rows() == 0) continue;
    int fName = Column(files, "name", mk::Type::kString);
    int fSize = Column(files, "size", mk::Type::kInt);
    int fDate = Column(files, "date", mk::Type::kInt);
    int fContents = Column(files, "contents", mk::Type::kBytes);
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
      kit->files.push_back(std::move(f));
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
  if (int32_t(f.size) < 0) {
    *error = f.path + ": damaged (impossible size)";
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
