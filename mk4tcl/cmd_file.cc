// mk::file: opening, closing, committing, loading and saving storages.
#include <climits>
#include <cstring>
#include <memory>

#include "commands.h"
#include "loadimage.h"
#include "path.h"
#include "spelling.h"
#include "storage.h"
#include "workspace.h"

namespace mk4tcl {

namespace {

const char kUsage[] = "mk::file option ?tag ...?";

// Reads a stream through a Tcl channel, in whatever sizes the reader asks.
class ChannelSource : public mk::Source {
 public:
  explicit ChannelSource(Tcl_Channel ch) : ch_(ch) {}
  // Asks Tcl for at most INT_MAX bytes because Tcl_Read takes an int count. A short count is
  // returned as it is, and any negative result from Tcl_Read becomes -1.
  long read(char *buf, size_t len) override {
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int n = Tcl_Read(ch_, buf, want);
    return n < 0 ? -1 : n;
  }

 private:
  Tcl_Channel ch_;
};

// Returns null when no open storage has the leading name of the word.
Entry *FindTag(Workspace *ws, Tcl_Obj *word) {
  int len;
  const char *s = Tcl_GetStringFromObj(word, &len);
  return ws->Find(LeadingName(std::string_view(s, len)));
}

// With only the subcommand word, this lists the open storages. Options are read from the end
// backwards while more than three words remain, so the tag is never read as an option. A file name
// that begins with '-' would be read as one. An unknown option fails before anything is opened.
int Open(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc == 2) {
    Tcl_SetObjResult(interp, ws->List());
    return TCL_OK;
  }
  static const char *const opts[] = {"-readonly", "-extend", "-nocommit", "-shared", nullptr};
  bool readonly = false, nocommit = false, shared = false;
  int n = objc;
  while (n > 3 && Tcl_GetString(objv[n - 1])[0] == '-') {
    int idx;
    if (Tcl_GetIndexFromObj(interp, objv[n - 1], opts, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
    if (idx == 0) readonly = true;
    if (idx == 2) nocommit = true;
    if (idx == 3) shared = true;
    // -extend: commits never overwrite the previous generation anyway.
    --n;
  }
  std::string tag = Tcl_GetString(objv[2]);
  // An empty tag and a tag already in use both get this same message.
  if (tag.empty() || ws->Find(tag)) return Fail(interp, "file already open");
  auto e = std::make_shared<Entry>();
  e->tag = tag;
  // Without a file name, the storage lives in memory only, so it is never read-only and never
  // autocommits. A file storage autocommits unless -readonly or -nocommit was given.
  e->inMemory = n < 4;
  if (!e->inMemory) e->fileName = Tcl_GetString(objv[3]);
  e->readonly = readonly && !e->inMemory;
  e->autocommit = !e->inMemory && !readonly && !nocommit;
  e->shared = shared;
  // The entry joins the workspace only after its storage has opened, so a failed open leaves the
  // workspace unchanged.
  if (OpenStorage(interp, e.get()) != TCL_OK) return TCL_ERROR;
  NoteSpellings(*e->storage.root.layout());
  ws->Add(e);
  Tcl_SetObjResult(interp, objv[2]);
  return TCL_OK;
}

// Reports the end offset of the datafile's data. A failure flagged corrupt or not supported, or a
// file where no location was found, is reported as not a datafile. Every other failure is reported
// as a missing file.
int End(Tcl_Interp *interp, Tcl_Obj *name) {
  mk::Storage s;
  std::unique_ptr<mk::Datafile> file;
  mk::Status st = mk::openFile(Tcl_GetString(name), &s, &file);
  // A file that cannot be read at all, as against one without valid data.
  if (!st.ok()) {
    return Fail(interp, st.isCorrupt() || st.isNotSupported() ? "not a Metakit datafile" : "no such file", st);
  }
  if (!file->location().found) return Fail(interp, "not a Metakit datafile");
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(file->location().end)));
  return TCL_OK;
}

// Puts a freshly read storage in the place of e's.
void Replace(Entry *e, mk::Storage s) {
  // The old view names stay listed, without structure, until a commit.
  auto root = std::make_shared<mk::Layout>(*s.root.layout());
  // Example: the old root has views a and b, and the loaded root has b and c. The new root is b,
  // c, a, with a as an empty view. Restructure runs only when such names were added.
  for (const mk::Property &old : e->storage.root.layout()->props) {
    if (root->find(old.name) >= 0) continue;
    mk::Property p;
    p.name = old.name;
    p.type = mk::Type::kView;
    p.sub = std::make_shared<mk::Layout>();
    root->props.push_back(std::move(p));
  }
  if (root->props.size() != s.root.layout()->props.size()) s.root.restructure(root);
  e->storage = std::move(s);
  e->dirty = true;
  NoteSpellings(*e->storage.root.layout());
}

// The channel is switched to binary translation before reading and stays that way afterwards. The
// entry's storage changes only when the whole stream reads and nothing follows it. On any failure
// the old storage is kept.
int Load(Tcl_Interp *interp, Entry *e, Tcl_Obj *chanName) {
  int mode;
  Tcl_Channel ch = Tcl_GetChannel(interp, Tcl_GetString(chanName), &mode);
  if (!ch || !(mode & TCL_READABLE)) return Fail(interp, "load from channel failed");
  if (Tcl_SetChannelOption(interp, ch, "-translation", "binary") != TCL_OK) {
    return Fail(interp, "load from channel failed");
  }
  ChannelSource src(ch);
  mk::Storage s;
  mk::Status st = mk::readStream(&src, &s);
  if (st.ok()) {
    // The stream must be the last thing the channel delivers.
    char extra;
    if (Tcl_Read(ch, &extra, 1) != 0) st = mk::Status::Corrupt("more data follows its end");
  }
  if (!st.ok()) return Fail(interp, "load error", st);
  Replace(e, std::move(s));
  return TCL_OK;
}

// Saving lets top-level views that have no rows drop their run-time
// properties (those a new layout left out, or that were set at run time):
// scripts written for Mk4tcl see them gone after a save, and without rows
// no value goes with them.
void DropRuntimeOfEmptyViews(mk::Storage &s) {
  const mk::Layout &rl = *s.root.layout();
  for (size_t i = 0; i < rl.props.size(); ++i) {
    if (rl.props[i].type != mk::Type::kView) continue;
    // Row 0 of the root holds the top-level views. Only views with no rows can lose properties,
    // and such a view is restructured only when at least one of its properties is transient.
    mk::View &v = s.root.subview(0, i);
    if (v.rows() > 0) continue;
    auto layout = std::make_shared<mk::Layout>();
    for (const mk::Property &p : v.layout()->props) {
      if (!p.transient) layout->props.push_back(p);
    }
    if (layout->props.size() != v.layout()->props.size()) v.restructure(layout);
  }
}

// The transient properties of empty top-level views are dropped from the entry's own storage
// before the image is built. They stay dropped even if writing fails later.
int Save(Tcl_Interp *interp, Entry *e, Tcl_Obj *chanName) {
  int mode;
  Tcl_Channel ch = Tcl_GetChannel(interp, Tcl_GetString(chanName), &mode);
  if (!ch || !(mode & TCL_WRITABLE)) return Fail(interp, "save to channel failed");
  if (Tcl_SetChannelOption(interp, ch, "-translation", "binary") != TCL_OK) {
    return Fail(interp, "save to channel failed");
  }
  DropRuntimeOfEmptyViews(e->storage);
  std::string image;
  mk::Status st;
  {
    PersistentView pv(e->storage);
    st = mk::writeStream(pv.storage(), &image);
  }
  if (!st.ok()) return Fail(interp, "save to channel failed", st);
  const char *p = image.data();
  size_t left = image.size();
  while (left > 0) {
    // Tcl_Write takes an int count, so the image is written in pieces of at most 2^30 bytes. A
    // failed piece stops the save, and the pieces written before it stay in the channel.
    int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    if (Tcl_Write(ch, p, chunk) < 0) return Fail(interp, "save to channel failed");
    p += chunk;
    left -= chunk;
  }
  return TCL_OK;
}

}  // namespace

int FileCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *ws = static_cast<Workspace *>(cd);
  if (objc < 2 || objc > 6) return WrongArgs(interp, kUsage);
  static const char *const options[] = {"open",  "end",   "close", "commit", "rollback",   "load",
                                        "save",  "views", "aside", "autocommit", "space", nullptr};
  enum { kOpen, kEnd, kClose, kCommit, kRollback, kLoad, kSave, kViews, kAside, kAutocommit, kSpace };
  int idx;
  if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &idx) != TCL_OK) return TCL_ERROR;
  // Open is handled first because it alone accepts just the subcommand word.
  if (idx == kOpen) return Open(ws, interp, objc, objv);
  // An unknown tag is reported before a wrong argument count.
  if ((idx == kAside || idx == kAutocommit) && objc >= 3 && !FindTag(ws, objv[2])) {
    return Fail(interp, "no storage with this name");
  }
  if (idx == kAside && objc != 4) return Fail(interp, "mk::file aside: needs 2 storage args");
  if (idx == kAutocommit && objc > 3) return Fail(interp, "mk::file autocommit: too many args");
  if (objc < 3) return WrongArgs(interp, kUsage);
  // End takes a file name, not a tag, so it is dispatched before any tag lookup.
  if (idx == kEnd) return End(interp, objv[2]);
  if ((idx == kLoad || idx == kSave) && objc < 4) return WrongArgs(interp, kUsage);

  Entry *e = FindTag(ws, objv[2]);
  if (!e) return Fail(interp, "no storage with this name");
  int rc = TCL_OK;
  switch (idx) {
    case kClose: {
      // The storage leaves the workspace whatever the commit returned, and that result is still
      // the command's result.
      rc = AutoCommit(interp, e);
      ws->Remove(e);
      break;
    }
    case kCommit:
      rc = CommitStorage(interp, e);
      break;
    case kRollback:
      rc = RollbackStorage(interp, e);
      // The restored root layout goes through NoteSpellings, as it does after an open or a load.
      if (rc == TCL_OK) NoteSpellings(*e->storage.root.layout());
      break;
    case kLoad:
      rc = Load(interp, e, objv[3]);
      break;
    case kSave:
      rc = Save(interp, e, objv[3]);
      break;
    case kViews: {
      Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
      for (const mk::Property &p : e->storage.root.layout()->props) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(Spelling(p.name).c_str(), -1));
      }
      Tcl_SetObjResult(interp, list);
      return TCL_OK;
    }
    case kAside:
      // Aside checks that its second storage exists, then always fails.
      if (!FindTag(ws, objv[3])) return Fail(interp, "no storage with this name");
      return Fail(interp, "mk::file aside: commit-aside mode is not supported");
    case kAutocommit:
      e->autocommit = true;
      break;
    case kSpace: {
      // Only a file storage has a location. The result is the start and end offsets from
      // e->Location().
      if (e->inMemory) return Fail(interp, "storage is not persistent");
      Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
      mk::Location loc = e->Location();
      Tcl_ListObjAppendElement(nullptr, list, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(loc.start)));
      Tcl_ListObjAppendElement(nullptr, list, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(loc.end)));
      Tcl_SetObjResult(interp, list);
      return TCL_OK;
    }
  }
  // Subcommands that break out of the switch report the tag on success. Views, space and aside
  // have already returned above.
  if (rc == TCL_OK) Tcl_SetObjResult(interp, objv[2]);
  return rc;
}

// The storage is found through the interpreter's workspace, not through a command's client data.
// The bytes and keep go to mk::readStream, and the entry is replaced only when reading succeeds.
int LoadImage(Tcl_Interp *interp, const char *tag, std::string_view bytes, std::shared_ptr<const void> keep) {
  return CatchEngine(interp, [&]() {
    Entry *e = Workspace::Get(interp)->Find(LeadingName(tag));
    if (!e) return Fail(interp, "no storage with this name");
    mk::Storage s;
    // The image must hold exactly one stream, as the channel must end
    // where the stream does.
    mk::Status st = mk::readStream(bytes, std::move(keep), &s);
    if (!st.ok()) return Fail(interp, "load error", st);
    Replace(e, std::move(s));
    return TCL_OK;
  });
}

}  // namespace mk4tcl
