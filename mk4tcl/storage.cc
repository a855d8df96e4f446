// Storage lifecycle: opening a storage's file, committing it and rolling it
// back, and the storage as it is written (run-time properties left out).
#include "storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <new>

#include "commands.h"
#include "mk/stored.h"

namespace mk4tcl {

namespace {

// Joins a relative name to the current directory. If getcwd fails, for instance on a directory
// longer than the buffer, the name is returned unchanged. The result becomes filePath, which
// RollbackStorage reopens, so a later change of directory does not change which file is reread.
std::string AbsolutePath(const std::string &name) {
  if (!name.empty() && name[0] == '/') return name;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return name;
  return std::string(buf) + "/" + name;
}

// True when at least one property is not a run-time one; an empty layout, or one with only
// run-time properties, gives false.
bool HasDeclared(const mk::Layout &l) {
  for (const mk::Property &p : l.props) {
    if (!p.transient) return true;
  }
  return false;
}

// The layout without run-time properties; `memo` keeps shared layouts shared.
mk::LayoutPtr Strip(const mk::LayoutPtr &l, std::map<const mk::Layout *, mk::LayoutPtr> &memo) {
  // The memo is keyed by layout address, so a layout shared by several subviews is stripped once
  // and its result is shared as well.
  auto it = memo.find(l.get());
  if (it != memo.end()) return it->second;
  auto out = std::make_shared<mk::Layout>();
  bool changed = false;
  for (const mk::Property &p : l->props) {
    if (p.transient) {
      changed = true;
      continue;
    }
    mk::Property q = p;
    // A recursive subview's layout is the one being stripped, so it is not descended into.
    if (p.type == mk::Type::kView && p.sub && !p.recursive) {
      q.sub = Strip(p.sub, memo);
      changed |= q.sub != p.sub;
    }
    out->props.push_back(std::move(q));
  }
  // When nothing was removed, the original pointer comes back, so callers detect a change by
  // comparing pointers.
  mk::LayoutPtr r = changed ? mk::LayoutPtr(out) : l;
  memo[l.get()] = r;
  return r;
}


}  // namespace

int OpenStorage(Tcl_Interp *interp, Entry *e) {
  // The entry is reset first, so any failure below leaves it with an empty storage and no file.
  e->storage = mk::Storage();
  e->file.reset();
  e->dirty = false;
  if (e->inMemory) return TCL_OK;
  std::string path = e->filePath = AbsolutePath(e->fileName);
  struct stat st;
  // A missing file is created empty unless the storage is read-only.
  if (stat(path.c_str(), &st) != 0) {
    if (e->readonly) return Fail(interp, "file open failed", mk::Status::IoError(""));
    FILE *f = std::fopen(path.c_str(), "ab");
    if (!f) return Fail(interp, "file open failed", mk::Status::IoError(""));
    std::fclose(f);
  } else if (S_ISDIR(st.st_mode)) {
    if (e->readonly) {
      // A read-only directory opens as an empty storage with no datafile.
      return TCL_OK;
    }
    return Fail(interp, "file open failed", mk::Status::IoError(""));
  } else if (!e->readonly && access(path.c_str(), W_OK) != 0) {
    return Fail(interp, "file open failed", mk::Status::IoError(""));
  }
  // Only the structure is read now; values are read when first used.
  mk::Storage s;
  std::unique_ptr<mk::Datafile> file;
  mk::Status status = mk::openFile(path, &s, &file);
  if (!status.ok()) return Fail(interp, "file open failed", status);
  e->storage = std::move(s);
  e->file = std::move(file);
  return TCL_OK;
}

// Pruning runs even when nothing changed, so run-time properties are dropped at every commit. Only
// a dirty storage is written. A failed write keeps dirty set, so a later commit tries again.
int CommitStorage(Tcl_Interp *interp, Entry *e) {
  if (e->inMemory) return Fail(interp, "cannot commit temporary dataset");
  if (e->readonly) return Fail(interp, "I/O error during commit");
  // Also reached outside any command (interpreter deletion, process exit):
  // subviews of a damaged file that pruning has to decode fail here.
  try {
    PruneStorage(e->storage, e->runtimeInSubviews);
  } catch (const std::bad_alloc &) {
    return Fail(interp, "I/O error during commit", mk::Status::NoMemory());
  } catch (const mk::DataError &x) {
    return Fail(interp, "I/O error during commit", x.status());
  }
  e->runtimeInSubviews = false;
  if (!e->dirty) return TCL_OK;
  // No datafile is open, for example after a read-only open of a directory.
  if (!e->file) return Fail(interp, "I/O error during commit");
  mk::Status status = mk::commitFile(e->file.get(), &e->storage);
  if (!status.ok()) return Fail(interp, "I/O error during commit", status);
  e->dirty = false;
  return TCL_OK;
}

// Rereads the file at filePath and discards everything in memory. If the open fails, the current
// storage and file stay as they were.
int RollbackStorage(Tcl_Interp *interp, Entry *e) {
  if (e->inMemory) return Fail(interp, "cannot rollback temporary dataset");
  mk::Storage s;
  std::unique_ptr<mk::Datafile> file;
  mk::Status status = mk::openFile(e->filePath, &s, &file);
  if (!status.ok()) return Fail(interp, "file open failed", status);
  e->storage = std::move(s);
  e->file = std::move(file);
  e->dirty = false;
  return TCL_OK;
}

int AutoCommit(Tcl_Interp *interp, Entry *e) {
  // Temporary and read-only storages are never committed here, so AutoCommit never reports their
  // commit errors.
  if (!e->autocommit || e->inMemory || e->readonly || !e->dirty) return TCL_OK;
  return CommitStorage(interp, e);
}

namespace {

// Subviews that carry a run-time property of their own have a layout that
// differs from their siblings'; restructuring a parent does not reach those
// whose parent keeps its layout, so they are visited one by one.
void StripSubviews(mk::View &v, std::map<const mk::Layout *, mk::LayoutPtr> &memo) {
  const mk::Layout &l = *v.layout();
  for (size_t i = 0; i < l.props.size(); ++i) {
    if (l.props[i].type != mk::Type::kView) continue;
    for (mk::View &sub : v.column(i).views) {
      mk::LayoutPtr stripped = Strip(sub.layout(), memo);
      if (stripped != sub.layout()) {
        sub.restructure(stripped);  // reaches every level below
      } else {
        StripSubviews(sub, memo);
      }
    }
  }
}

}  // namespace

// Example: a root with views a (only run-time properties) and b (one declared property). Strip
// gives a an empty sub-layout, and the loop below drops a, so the root becomes {b}. The root is
// restructured only when something was removed.
void PruneStorage(mk::Storage &s, bool subviews) {
  std::map<const mk::Layout *, mk::LayoutPtr> memo;
  const mk::LayoutPtr &old = s.root.layout();
  mk::LayoutPtr stripped = Strip(old, memo);
  auto root = std::make_shared<mk::Layout>();
  for (const mk::Property &p : stripped->props) {
    if (p.type == mk::Type::kView && p.sub && p.sub->props.empty()) continue;
    root->props.push_back(p);
  }
  if (root->props.size() != old->props.size() || stripped != old) s.root.restructure(root);
  if (subviews) StripSubviews(s.root, memo);
}

// Builds out_ with the root's non-run-time columns, leaving out subview columns whose layout
// declares nothing. moved_ maps each kept source column to its out_ column. Subview data is
// swapped in rather than copied, and the destructor swaps it back. The source root must therefore
// keep its layout for the lifetime of this object.
PersistentView::PersistentView(mk::Storage &s) : src_(s) {
  out_.bigEndian = s.bigEndian;
  auto layout = std::make_shared<mk::Layout>();
  const mk::Layout &rl = *s.root.layout();
  for (size_t i = 0; i < rl.props.size(); ++i) {
    const mk::Property &p = rl.props[i];
    if (p.transient || (p.type == mk::Type::kView && p.sub && !HasDeclared(*p.sub))) continue;
    moved_.emplace_back(i, layout->props.size());
    layout->props.push_back(p);
  }
  out_.root = mk::View(layout);
  // One row is needed so that each out_ column has a views[0] to swap with.
  out_.root.insertRows(0, 1);
  for (auto &m : moved_) {
    if (rl.props[m.first].type == mk::Type::kView) {
      std::swap(src_.root.column(m.first).views[0], out_.root.column(m.second).views[0]);
    }
  }
}

PersistentView::~PersistentView() {
  // Swapping the same pairs again returns every subview to its source column and leaves out_ with
  // empty ones.
  for (auto &m : moved_) {
    if (src_.root.layout()->props[m.first].type == mk::Type::kView) {
      std::swap(src_.root.column(m.first).views[0], out_.root.column(m.second).views[0]);
    }
  }
}

}  // namespace mk4tcl
