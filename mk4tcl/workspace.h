// The storages an interpreter has open under their tags, and the temporary
// rows of `mk::row create`. One Workspace per interpreter, kept as its
// associated data; storages opened with -shared are also reachable from
// every other interpreter of the process through a registry.
#pragma once

#include <tcl.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mk/datafile.h"
#include "mk/model.h"

namespace mk4tcl {

struct Entry {
  std::string tag;
  std::string fileName;  // as given; empty for an in-memory storage
  std::string filePath;  // absolute, fixed at open: later cd's do not move it
  bool inMemory = true;
  bool readonly = false;
  bool autocommit = false;
  bool shared = false;
  bool dirty = false;   // changed since the last commit, load or open
  bool closed = false;  // a -shared storage closed from another interpreter
  // A subview got a run-time property of its own, which the next commit
  // drops by visiting the subviews.
  bool runtimeInSubviews = false;
  mk::Storage storage;
  // The open datafile the storage reads from and commits to (null in memory).
  std::unique_ptr<mk::Datafile> file;
  mk::Location Location() const { return file ? file->location() : mk::Location(); }
};
using EntryPtr = std::shared_ptr<Entry>;

class Workspace {
 public:
  explicit Workspace(Tcl_Interp *interp) : interp_(interp) {}
  ~Workspace();

  // The workspace of an interpreter, created on first use.
  static Workspace *Get(Tcl_Interp *interp);

  // The storage under this tag (own ones first, then -shared ones), or null.
  Entry *Find(std::string_view tag);
  // Adds a storage under e->tag in the first free slot.
  void Add(EntryPtr e);
  // Removes the storage from this workspace (and the shared registry).
  void Remove(Entry *e);
  // Flat list tag file tag file ... of this interpreter's storages.
  Tcl_Obj *List();

  // Temporary rows: each is a one-row view of its own.
  long NewTemp();
  mk::View *Temp(long id);

  // A token that expires when the workspace is deleted, for channels that
  // may outlive their interpreter.
  std::weak_ptr<Workspace *> Token() { return alive_; }

  // Commits every autocommit storage and releases them all (interpreter
  // deletion and process exit).
  void CloseAll();

 private:
  Tcl_Interp *interp_;
  std::shared_ptr<Workspace *> alive_ = std::make_shared<Workspace *>(this);
  std::vector<EntryPtr> slots_;  // null where a closed storage was
  std::map<long, mk::View> temps_;
  long nextTemp_ = 1;
};

}  // namespace mk4tcl
