// Opening, committing and rolling back the storage of an Entry, and the
// storage as a commit or save writes it.
#pragma once

#include <tcl.h>

#include <utility>
#include <vector>

#include "mk/model.h"
#include "workspace.h"

namespace mk4tcl {

// Storage lifecycle; each returns TCL_OK or sets the message in interp
// (interp may be null when nobody is told).
int OpenStorage(Tcl_Interp *interp, Entry *e);
int CommitStorage(Tcl_Interp *interp, Entry *e);
int RollbackStorage(Tcl_Interp *interp, Entry *e);
// Commits if the storage is in autocommit mode and has changes.
int AutoCommit(Tcl_Interp *interp, Entry *e);

// The storage as it is written: top-level views that have no properties are
// left out (the run-time properties the writer skips by itself). The subview
// data is lent to the copy and given back by Restore.
class PersistentView {
 public:
  explicit PersistentView(mk::Storage &s);
  ~PersistentView();
  const mk::Storage &storage() const { return out_; }

 private:
  mk::Storage &src_;
  mk::Storage out_;
  std::vector<std::pair<size_t, size_t>> moved_;  // (src col, out col)
};

// Drops run-time properties and top-level views without properties from
// the storage itself, as a commit does; with `subviews`, also the run-time
// properties that single subviews have of their own.
void PruneStorage(mk::Storage &s, bool subviews);

}  // namespace mk4tcl
