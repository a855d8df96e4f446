// The kit file system's procedures (see fs.h).
#include "kitfs/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "integrity/checkcmd.h"
#include "kitfs/channel.h"
#include "piece/piece_channel.h"

namespace kitfs {
namespace {

struct MountPoint {
  std::string path;
  std::shared_ptr<Kit> kit;
};

// Every mount of the process; the file system's client data.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<MountPoint>> mounts;
};

// A path in a mounted kit: Tcl keeps one with each path value it has
// found to be ours.
struct Rep {
  std::shared_ptr<MountPoint> mount;
  std::string rel;
};

extern const Tcl_Filesystem kKitFilesystem;

Registry *TheRegistry() { return static_cast<Registry *>(Tcl_FSData(&kKitFilesystem)); }

int InFilesystem(Tcl_Obj *path, ClientData *out) {
  Registry *reg = TheRegistry();
  if (reg == nullptr) return -1;
  Tcl_Obj *norm = Tcl_FSGetNormalizedPath(nullptr, path);
  if (norm == nullptr) return -1;
  int length;
  const char *text = Tcl_GetStringFromObj(norm, &length);
  std::lock_guard<std::mutex> lock(reg->mu);
  for (const auto &m : reg->mounts) {
    size_t n = m->path.size();
    if (size_t(length) < n || std::memcmp(text, m->path.data(), n) != 0) continue;
    if (size_t(length) == n) {
      *out = new Rep{m, std::string()};
      return TCL_OK;
    }
    if (text[n] == '/') {
      *out = new Rep{m, std::string(text + n + 1, size_t(length) - n - 1)};
      return TCL_OK;
    }
  }
  return -1;
}

ClientData DupRep(ClientData data) { return new Rep(*static_cast<Rep *>(data)); }

void FreeRep(ClientData data) { delete static_cast<Rep *>(data); }

Tcl_Obj *ToNormalized(ClientData data) {
  const Rep *r = static_cast<Rep *>(data);
  std::string path = r->rel.empty() ? r->mount->path : r->mount->path + "/" + r->rel;
  return Tcl_NewStringObj(path.data(), int(path.size()));
}

Tcl_Obj *PathType(Tcl_Obj *) { return Tcl_NewStringObj("velmoxkit", -1); }

Tcl_Obj *Separator(Tcl_Obj *) { return Tcl_NewStringObj("/", 1); }

const Rep *RepOf(Tcl_Obj *path) { return static_cast<const Rep *>(Tcl_FSGetInternalRep(path, &kKitFilesystem)); }

// Looks up a path, following links. Damage and other failures become
// errno values: EIO, as a failed disk read would.
bool FindEntry(Tcl_Obj *path, const Rep **rep, Entry *e) {
  *rep = RepOf(path);
  if (*rep == nullptr) {
    Tcl_SetErrno(ENOENT);
    return false;
  }
  try {
    *e = (*rep)->mount->kit->Find((*rep)->rel);
  } catch (const std::exception &) {
    Tcl_SetErrno(EIO);
    return false;
  }
  if (e->kind == Entry::kNone) {
    Tcl_SetErrno(ENOENT);
    return false;
  }
  return true;
}

int Stat(Tcl_Obj *path, Tcl_StatBuf *buf) {
  const Rep *rep;
  Entry e;
  if (!FindEntry(path, &rep, &e)) return -1;
  std::memset(buf, 0, sizeof *buf);
  if (e.kind == Entry::kDir) {
    buf->st_mode = S_IFDIR | 0555;
    buf->st_ino = decltype(buf->st_ino)(e.dir + 1);
    buf->st_nlink = 2;
    return 0;
  }
  const FileRow *f = e.file;
  buf->st_mode = S_IFREG | mode_t(f->Permissions());
  // The field types of Tcl's stat buffer: 64-bit sizes on i386 too.
  buf->st_size = decltype(buf->st_size)(f->size);
  buf->st_mtime = buf->st_atime = buf->st_ctime = time_t(f->date);
  buf->st_ino = decltype(buf->st_ino)(((uint64_t(e.dir) + 1) << 20) + f->row + 1);
  buf->st_nlink = 1;
  return 0;
}

int Access(Tcl_Obj *path, int mode) {
  if (mode & W_OK) {
    Tcl_SetErrno(EROFS);
    return -1;
  }
  const Rep *rep;
  Entry e;
  if (!FindEntry(path, &rep, &e)) return -1;
  // Executable only when the recorded bits say so.
  if ((mode & X_OK) && e.kind == Entry::kFile && !(e.file->Permissions() & 0111)) {
    Tcl_SetErrno(EACCES);
    return -1;
  }
  return 0;
}

Tcl_Channel OpenFailed(Tcl_Interp *interp, Tcl_Obj *path, int error) {
  Tcl_SetErrno(error);
  if (interp != nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s", Tcl_GetString(path), Tcl_PosixError(interp)));
  }
  return nullptr;
}

Tcl_Channel Open(Tcl_Interp *interp, Tcl_Obj *path, int mode, int) {
  if ((mode & O_ACCMODE) != O_RDONLY || (mode & (O_CREAT | O_TRUNC | O_APPEND))) {
    return OpenFailed(interp, path, EROFS);
  }
  const Rep *rep = RepOf(path);
  if (rep == nullptr) return OpenFailed(interp, path, ENOENT);
  std::string bytes;
  try {
    Entry e = rep->mount->kit->Find(rep->rel);
    if (e.kind == Entry::kDir) return OpenFailed(interp, path, EISDIR);
    if (e.kind == Entry::kNone) return OpenFailed(interp, path, ENOENT);
    if (e.file->outside) {
      // Kept outside the archive: streamed from the kit file by a channel
      // of its own, checked as its bytes go by.
      piece::PieceRef ref;
      ref.file = rep->mount->path;
      ref.at = uint64_t(e.file->at);
      ref.stored = uint64_t(e.file->stored);
      ref.length = uint64_t(e.file->size);
      ref.hasCheck = rep->mount->kit->Checked();
      ref.check = uint64_t(e.file->check);
      ref.shownPath = rep->mount->path + "/" + rep->rel;
      ref.message = DamageMessage(rep->mount->path, rep->rel);
      return piece::OpenPiece(interp, ref, RememberDamage);
    }
    bytes = rep->mount->kit->Contents(rep->rel, e);
  } catch (const Damage &d) {
    if (interp != nullptr) {
      ReportDamage(interp, rep->mount->path, d.rel);
    } else {
      Tcl_SetErrno(EIO);
    }
    return nullptr;
  } catch (const std::exception &) {
    return OpenFailed(interp, path, EIO);
  }
  return OpenBytesChannel(std::move(bytes));
}

// The path of `name` in the folder `dir`. A name that starts with ~ goes
// through ./, or Tcl would take it for a user's home folder.
void AddChild(Tcl_Obj *result, Tcl_Obj *dir, const std::string &name) {
  Tcl_Obj *tail = name[0] == '~' ? Tcl_ObjPrintf("./%s", name.c_str()) : Tcl_NewStringObj(name.data(), int(name.size()));
  Tcl_IncrRefCount(tail);
  Tcl_Obj *joined = Tcl_FSJoinToPath(dir, 1, &tail);
  Tcl_DecrRefCount(tail);
  Tcl_ListObjAppendElement(nullptr, result, joined);
}

// The mounts that are entries of the folder `dir` (not in a kit), for
// glob's question about mount points.
int MatchMounts(Tcl_Obj *result, Tcl_Obj *dir, const char *pattern) {
  Registry *reg = TheRegistry();
  Tcl_Obj *norm = Tcl_FSGetNormalizedPath(nullptr, dir);
  if (reg == nullptr || norm == nullptr) return TCL_OK;
  std::string base = Tcl_GetString(norm);
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(reg->mu);
    for (const auto &m : reg->mounts) {
      size_t slash = m->path.rfind('/');
      if (slash == std::string::npos) continue;
      std::string parent = slash == 0 ? "/" : m->path.substr(0, slash);
      std::string name = m->path.substr(slash + 1);
      if (parent == base && (pattern == nullptr || Tcl_StringMatch(name.c_str(), pattern))) names.push_back(name);
    }
  }
  for (const std::string &name : names) AddChild(result, dir, name);
  return TCL_OK;
}

int Match(Tcl_Interp *interp, Tcl_Obj *result, Tcl_Obj *path, const char *pattern, Tcl_GlobTypeData *types) {
  int type = types == nullptr ? 0 : types->type;
  if (type & TCL_GLOB_TYPE_MOUNT) return MatchMounts(result, path, pattern);
  const Rep *rep = RepOf(path);
  if (rep == nullptr) return TCL_OK;
  bool wantDirs = type == 0 || (type & TCL_GLOB_TYPE_DIR);
  bool wantFiles = type == 0 || (type & TCL_GLOB_TYPE_FILE);
  Kit &kit = *rep->mount->kit;
  try {
    Entry e = kit.Find(rep->rel);
    if (pattern == nullptr) {
      if ((e.kind == Entry::kDir && wantDirs) || (e.kind == Entry::kFile && wantFiles)) {
        Tcl_ListObjAppendElement(nullptr, result, path);
      }
      return TCL_OK;
    }
    if (e.kind != Entry::kDir) return TCL_OK;
    if (wantDirs) {
      for (const auto &sub : kit.Subdirs(e.dir).list) {
        if (Tcl_StringMatch(sub.first.c_str(), pattern)) AddChild(result, path, sub.first);
      }
    }
    std::string dirRel = kit.Path(e.dir);
    for (const auto &f : kit.Files(e.dir).list) {
      if (!Tcl_StringMatch(f.first.c_str(), pattern)) continue;
      bool take = wantFiles;
      if (!f.second.link.empty() && type != 0) {
        // A link matches as a link and as what it leads to.
        Entry to = kit.Find(dirRel.empty() ? f.first : dirRel + "/" + f.first);
        take = (type & TCL_GLOB_TYPE_LINK) || ((type & TCL_GLOB_TYPE_FILE) && to.kind == Entry::kFile) ||
               ((type & TCL_GLOB_TYPE_DIR) && to.kind == Entry::kDir);
      }
      if (take) AddChild(result, path, f.first);
    }
  } catch (const Damage &d) {
    if (interp != nullptr) return ReportDamage(interp, rep->mount->path, d.rel);
    return TCL_ERROR;
  }
  return TCL_OK;
}

int ReadOnly(...) {
  Tcl_SetErrno(EROFS);
  return -1;
}

int Utime(Tcl_Obj *, struct utimbuf *) { return ReadOnly(); }
int CreateDirectory(Tcl_Obj *) { return ReadOnly(); }
int RemoveDirectory(Tcl_Obj *, int, Tcl_Obj **) { return ReadOnly(); }
int DeleteFile(Tcl_Obj *) { return ReadOnly(); }
int RenameFile(Tcl_Obj *, Tcl_Obj *) { return ReadOnly(); }

// `file readlink` of a path in the kit (links are never made there).
Tcl_Obj *Link(Tcl_Obj *path, Tcl_Obj *to, int) {
  if (to != nullptr) {
    Tcl_SetErrno(EROFS);
    return nullptr;
  }
  const Rep *rep = RepOf(path);
  if (rep == nullptr || rep->rel.empty()) {
    Tcl_SetErrno(rep == nullptr ? ENOENT : EINVAL);
    return nullptr;
  }
  Kit &kit = *rep->mount->kit;
  size_t slash = rep->rel.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : rep->rel.substr(0, slash);
  std::string name = rep->rel.substr(slash == std::string::npos ? 0 : slash + 1);
  try {
    Entry dir = kit.Find(parent);
    if (dir.kind == Entry::kDir) {
      if (const FileRow *f = kit.Files(dir.dir).Get(name)) {
        if (f->link.empty()) {
          Tcl_SetErrno(EINVAL);
          return nullptr;
        }
        Tcl_Obj *target = Tcl_NewStringObj(f->link.data(), int(f->link.size()));
        Tcl_IncrRefCount(target);
        return target;
      }
    }
  } catch (const std::exception &) {
    Tcl_SetErrno(EIO);
    return nullptr;
  }
  Tcl_SetErrno(ENOENT);
  return nullptr;
}

const char *const kAttributes[] = {"-permissions", nullptr};

const char *const *AttrStrings(Tcl_Obj *, Tcl_Obj **) { return kAttributes; }

int AttrGet(Tcl_Interp *interp, int, Tcl_Obj *path, Tcl_Obj **out) {
  const Rep *rep;
  Entry e;
  if (!FindEntry(path, &rep, &e)) {
    if (interp != nullptr) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not read \"%s\": %s", Tcl_GetString(path), Tcl_PosixError(interp)));
    }
    return TCL_ERROR;
  }
  *out = Tcl_ObjPrintf("%05o", e.kind == Entry::kDir ? 0555 : e.file->Permissions());
  return TCL_OK;
}

int AttrSet(Tcl_Interp *interp, int, Tcl_Obj *path, Tcl_Obj *) {
  Tcl_SetErrno(EROFS);
  if (interp != nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not set permissions for file \"%s\": %s", Tcl_GetString(path),
                                           Tcl_PosixError(interp)));
  }
  return TCL_ERROR;
}

const Tcl_Filesystem kKitFilesystem = {
    "velmoxkit",
    sizeof(Tcl_Filesystem),
    TCL_FILESYSTEM_VERSION_1,
    InFilesystem,
    DupRep,
    FreeRep,
    ToNormalized,
    nullptr,  // createInternalRep: paths outside a mount are not ours
    nullptr,  // normalizePath: kits hold no "." or ".." entries
    PathType,
    Separator,
    Stat,
    Access,
    Open,
    Match,
    Utime,
    Link,
    nullptr,  // listVolumes
    AttrStrings,
    AttrGet,
    AttrSet,
    CreateDirectory,
    RemoveDirectory,
    DeleteFile,
    nullptr,  // copyFile: Tcl copies across file systems itself
    RenameFile,
    nullptr,  // copyDirectory
    Stat,     // lstat: links in a kit read as what they lead to
    nullptr,  // loadFile: Tcl copies the library out first
    nullptr,  // getCwd
    nullptr,  // chdir: Tcl checks that the folder exists
};

TCL_DECLARE_MUTEX(registerMutex)

// The registry, the file system registered on first use.
Registry *Registered() {
  Tcl_MutexLock(&registerMutex);
  Registry *reg = TheRegistry();
  if (reg == nullptr) {
    reg = new Registry;  // lives as long as the process: Tcl may ask it at exit
    Tcl_FSRegister(reg, &kKitFilesystem);
  }
  Tcl_MutexUnlock(&registerMutex);
  return reg;
}

}  // namespace

bool Mount(const std::string &at, std::shared_ptr<Kit> kit) {
  Registry *reg = Registered();
  {
    std::lock_guard<std::mutex> lock(reg->mu);
    for (const auto &m : reg->mounts) {
      if (m->path == at) return false;
    }
    reg->mounts.push_back(std::make_shared<MountPoint>(MountPoint{at, std::move(kit)}));
  }
  // Paths that Tcl has already found to be elsewhere are looked at again.
  Tcl_FSMountsChanged(&kKitFilesystem);
  return true;
}

bool Mounted(const std::string &at) {
  Registry *reg = TheRegistry();
  if (reg == nullptr) return false;
  std::lock_guard<std::mutex> lock(reg->mu);
  for (const auto &m : reg->mounts) {
    if (m->path == at) return true;
  }
  return false;
}

std::string DamageMessage(const std::string &mount, const std::string &rel) {
  size_t slash = mount.rfind('/');
  std::string tail = slash == std::string::npos ? mount : mount.substr(slash + 1);
  return "The installer " + tail + " is damaged: its file \"" + rel +
         "\" does not hold what was put into it. Please download the installer again.";
}

int ReportDamage(Tcl_Interp *interp, const std::string &mount, const std::string &rel) {
  std::string message = DamageMessage(mount, rel);
  std::string path = rel.empty() ? mount : mount + "/" + rel;
  Tcl_Obj *words[] = {Tcl_NewStringObj("::velmox::damaged", -1), Tcl_NewStringObj(message.data(), int(message.size())),
                      Tcl_NewStringObj(path.data(), int(path.size()))};
  for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
  int code = DamagedObjCmd(nullptr, interp, 3, words);
  for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
  return code;
}

}  // namespace kitfs
