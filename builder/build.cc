// velmox-build build: folder in, installer out.
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "builder/commands.h"
#include "builder/elf.h"
#include "builder/encodings.h"
#include "builder/fileio.h"
#include "builder/kit.h"
#include "builder/layout.h"
#include "builder/locate.h"
#include "builder/pack.h"
#include "builder/scan.h"
#include "builder/tclscript.h"
#include "integrity/checksum.h"
#include "integrity/signature.h"
#include "mk/model.h"

extern const unsigned char payloadBoot[];
extern const size_t payloadBootSize;
extern const unsigned char payloadVfsIndex[];
extern const size_t payloadVfsIndexSize;
extern const unsigned char payloadKitExtra[];
extern const size_t payloadKitExtraSize;

namespace builder {
namespace {

// Where the kit keeps what the payload brings; a folder may not use them.
constexpr const char *kBootName = "boot.tcl";
constexpr const char *kTclLibraryDir = "lib/tcl8.6";
constexpr const char *kVfsDir = "lib/vfs" TCLVFS_VERSION;
// The kit handler's code that only some kits or runs need.
constexpr const char *kHandlerDir = "lib/velmox";
// Tk's scripts and module, with --tk; the module's name beside the runtime
// and in the kit.
constexpr const char *kTkDir = "lib/tk8.6";
constexpr const char *kTkModule = "libtk8.6.so";
// tclvfs's scripts that the kit carries (the rest serve other handlers).
const char *const kVfsScripts[] = {"mk4vfs.tcl", "tarvfs.tcl", "vfslib.tcl", "vfsUtils.tcl", "zipvfs.tcl"};
// Offsets in an archive are signed 32-bit numbers.
constexpr uint64_t kArchiveLimit = 0x7fffffff;

int Fail(const std::string &message) {
  fprintf(stderr, "velmox-build: %s\n", message.c_str());
  return 1;
}

void Warn(const std::string &message) { fprintf(stderr, "velmox-build: warning: %s\n", message.c_str()); }

// Whether the folder's entry would clash with the payload. The runtime
// finds the boot record by name without regard to letter case, so any
// spelling of boot.tcl would make a second one.
bool Reserved(const ScanEntry &e, bool tk) {
  for (const char *r : {kTclLibraryDir, kVfsDir, kHandlerDir, tk ? kTkDir : kTclLibraryDir}) {
    std::string p = r;
    if (e.rel == p || e.rel.compare(0, p.size() + 1, p + "/") == 0) return true;
  }
  return mk::sameName(e.rel, kBootName) || (e.rel == "lib" && !e.isDir);
}

// Where the runtime keeps the record of its own length, which its early
// checks read (see app/layout/earlycheck.h), or npos for a runtime from an
// older build. velmox-build fills it in each installer's copy of the
// runtime: that copy then knows its length whatever was done to the runtime
// file after it was linked (stripped, for instance).
size_t LengthRecord(std::string_view runtime) {
  constexpr std::string_view magic = "velmox-length-->";
  size_t at = runtime.find(magic);
  if (at == std::string_view::npos || at + magic.size() + 8 > runtime.size()) return std::string_view::npos;
  return at + magic.size();
}

bool ParseEpoch(int32_t *out, std::string *error) {
  const char *v = getenv("SOURCE_DATE_EPOCH");
  if (v == nullptr) return false;
  char *end = nullptr;
  long long n = strtoll(v, &end, 10);
  if (*v == '\0' || *end != '\0' || n < 0 || n > 0x7fffffffLL) {
    *error = "SOURCE_DATE_EPOCH must be a number of seconds from 0 to 2147483647, not \"" +
             std::string(v) + "\"";
    return true;
  }
  *out = int32_t(n);
  return true;
}

int LevelFor(const BuildOptions &o, const std::string &rel) {
  int level = o.level;
  for (const auto &g : o.fileLevels) {
    if (fnmatch(g.first.c_str(), rel.c_str(), 0) == 0) level = g.second;
  }
  return level;
}

struct Progress {
  PackProgress counters;
  size_t totalFiles = 0;
  uint64_t totalBytes = 0;
  bool show = false;
  bool shown = false;
};

void ShowProgress(void *arg) {
  Progress *p = static_cast<Progress *>(arg);
  if (!p->show) return;
  size_t f = p->counters.files.load();
  uint64_t b = p->counters.bytes.load();
  int pct = p->totalBytes ? int(b * 100 / p->totalBytes) : 100;
  fprintf(stderr, "\rvelmox-build: packing %zu/%zu files, %llu/%llu MiB (%d%%) ", f, p->totalFiles,
          (unsigned long long)(b >> 20), (unsigned long long)(p->totalBytes >> 20), pct);
  p->shown = true;
}

void AddTree(const std::string &kitRoot, int32_t date, int level, const std::vector<ScanEntry> &entries,
             std::vector<PackSource> *sources, std::set<std::string> *dirs) {
  for (const ScanEntry &e : entries) {
    std::string rel = kitRoot + "/" + e.rel;
    if (e.isDir) {
      dirs->insert(rel);
      continue;
    }
    PackSource s;
    s.path = rel;
    s.disk = e.disk;
    s.date = date != 0 ? date : int32_t(e.mtime);
    s.mode = e.mode;
    s.level = level;
    sources->push_back(std::move(s));
  }
}

// Reads the runtime and checks that it is a bare velmox runtime for `arch`
// (when given); fills in *arch and the Tcl patch level it was built with.
bool CheckRuntime(const std::string &path, const MappedFile &file, std::string *arch, RuntimeNote *note,
                  std::string *error) {
  ElfHeader h;
  if (!ParseElfHeader(file.bytes(), &h) || !FindRuntimeNote(file.bytes(), note)) {
    *error = path + " is not a velmox runtime (give the velmox executable with --runtime)";
    return false;
  }
  std::string runtimeArch = ElfArch(h);
  if (runtimeArch.empty()) {
    *error = path + " is a runtime for " + ElfDescription(h) + ", not for x86_64 or i386";
    return false;
  }
  if (!arch->empty() && *arch != runtimeArch) {
    *error = path + " is an " + runtimeArch + " runtime, not " + *arch;
    return false;
  }
  *arch = runtimeArch;
  Placement p;
  std::string ignored;
  if (LocateArchive(file.bytes(), &p, &ignored)) {
    *error = path + " already carries an archive: give the bare runtime";
    return false;
  }
  return true;
}

// The device and inode of an existing file, or false.
bool Identity(const std::string &path, std::pair<uint64_t, uint64_t> *id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

// Whether the file at `path` is an installer (an executable carrying an
// archive), which a build may replace. Installers made before runtimes
// carried their note count too.
bool IsInstaller(const std::string &path) {
  MappedFile f;
  std::string ignored;
  ElfHeader h;
  Placement p;
  return f.Open(path, &ignored) && ParseElfHeader(f.bytes(), &h) && LocateArchive(f.bytes(), &p, &ignored);
}

// The refusals that keep a build from destroying what its author has: an
// output inside the folder, onto one of the inputs or the runtime, or over
// a file that is not an installer (unless forced).
bool CheckOutput(const BuildOptions &o, const std::string &runtime,
                 const std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> &inputs,
                 std::string *error) {
  std::string out = o.output;
  size_t slash = out.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *error = "cannot write " + out + ": name the installer file, not a folder";
    return false;
  }
  char real[PATH_MAX];
  if (realpath(parent.c_str(), real) == nullptr) {
    *error = "cannot write " + out + ": " + strerror(errno);
    return false;
  }
  std::string outReal = std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
  char folderReal[PATH_MAX];
  if (realpath(o.folder.c_str(), folderReal) != nullptr) {
    std::string f = folderReal;
    if (outReal == f || outReal.compare(0, f.size() + 1, f + "/") == 0) {
      *error = "refusing to write the installer into " + o.folder +
               ", the folder it is built from (the next build would pack it): write it elsewhere";
      return false;
    }
  }
  struct stat st;
  if (stat(out.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    *error = "cannot write " + out + ": it is a folder";
    return false;
  }
  std::pair<uint64_t, uint64_t> id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  std::pair<uint64_t, uint64_t> rt;
  if (Identity(runtime, &rt) && rt == id) {
    *error = "refusing to write the installer over the runtime " + runtime;
    return false;
  }
  for (const auto &in : inputs) {
    if (in.second == id) {
      *error = "refusing to write the installer over " + in.first + ", one of the files it is built from";
      return false;
    }
  }
  if (!o.force && !IsInstaller(out)) {
    *error = out + " exists and is not a velmox installer: refusing to replace it (--force replaces it)";
    return false;
  }
  return true;
}

// Checks every script of the folder with Tcl's parser; false after
// reporting each one that would not load.
bool CheckScripts(const std::string &folder, const std::vector<ScanEntry> &entries) {
  bool ok = true;
  for (const ScanEntry &e : entries) {
    if (e.isDir || e.isLink || e.rel.size() < 4 || e.rel.compare(e.rel.size() - 4, 4, ".tcl") != 0) continue;
    std::string text, error;
    // Scripts this large are data; they are not held in memory to check.
    if (e.size > (64u << 20)) continue;
    if (!ReadWholeFile(e.disk, &text, &error)) {
      fprintf(stderr, "velmox-build: %s\n", error.c_str());
      ok = false;
      continue;
    }
    int line;
    std::string what;
    if (!ScriptComplete(text, &line, &what)) {
      fprintf(stderr, "%s/%s:%d: %s (Tcl would not load this script)\n", folder.c_str(), e.rel.c_str(), line,
              what.c_str());
      ok = false;
    }
  }
  return ok;
}

class AsideSink : public PackSink {
 public:
  AsideSink(AsideFile *f, uint64_t base) : f_(f), base_(base) {}
  bool Write(uint64_t pos, const char *data, size_t len, std::string *error) override {
    return f_->WriteAt(base_ + pos, data, len, error);
  }

 private:
  AsideFile *f_;
  uint64_t base_;
};

}  // namespace

int BuildInstaller(const BuildOptions &o) {
  std::string error;
  // The runtime.
  std::string arch = o.arch;
  std::string runtimePath = o.runtime;
  if (runtimePath.empty()) {
    if (arch.empty()) arch = sizeof(void *) == 8 ? "x86_64" : "i386";
    std::string tried;
    runtimePath = FindRuntime(arch, &tried);
    if (runtimePath.empty()) {
      return Fail("no " + arch + " runtime beside velmox-build (looked for " + tried + "); name one with --runtime");
    }
  }
  MappedFile runtime;
  if (!runtime.Open(runtimePath, &error)) return Fail(error);
  RuntimeNote note;
  if (!CheckRuntime(runtimePath, runtime, &arch, &note, &error)) return Fail(error);

  // The library scripts, which must be those of the runtime's Tcl.
  std::string tclLibrary = o.tclLibrary, vfsScripts = o.vfsScripts;
  if (tclLibrary.empty() || vfsScripts.empty()) {
    std::string tried;
    std::string share = FindShare(&tried);
    if (share.empty()) {
      return Fail("no Tcl library beside velmox-build (looked for " + tried + "); name one with " +
                  (tclLibrary.empty() ? "--tcl-library" : "--vfs-scripts"));
    }
    if (tclLibrary.empty()) tclLibrary = share + "/tcl8.6";
    if (vfsScripts.empty()) vfsScripts = share + "/vfs";
  }
  {
    std::string init;
    if (!ReadWholeFile(tclLibrary + "/init.tcl", &init, &error, 1 << 20)) {
      return Fail("the Tcl library: " + error);
    }
    std::string level = RequiredTclPatchLevel(init);
    if (level != note.tcl) {
      return Fail("the Tcl library " + tclLibrary + " is " +
                  (level.empty() ? "not one Tcl can start with (its init.tcl names no version)"
                                 : "that of Tcl " + level) +
                  ", but the runtime " + runtimePath + " has Tcl " + note.tcl +
                  ": every installer would fail to start; give the library of Tcl " + note.tcl +
                  " with --tcl-library");
    }
  }

  // Tk: the module built for this runtime lies beside it; the scripts are
  // those installed with this program.
  std::string tkModule, tkScripts;
  if (o.tk) {
    tkModule = runtimePath.substr(0, runtimePath.rfind('/') + 1) + kTkModule;
    MappedFile module;
    ElfHeader h;
    if (!module.Open(tkModule, &error)) {
      return Fail("--tk: no Tk module beside the runtime: " + error);
    }
    if (!ParseElfHeader(module.bytes(), &h) || ElfArch(h) != arch) {
      return Fail("--tk: " + tkModule + " is not a Tk module for " + arch);
    }
    std::string tried;
    std::string share = FindShare(&tried);
    tkScripts = share + "/tk8.6";
    struct stat st;
    if (share.empty() || stat((tkScripts + "/pkgIndex.tcl").c_str(), &st) != 0) {
      return Fail("--tk: no Tk library beside velmox-build (looked for tk8.6/pkgIndex.tcl in " +
                  (share.empty() ? tried : share) + ")");
    }
  }

  // An installer that checks its signature finds it at the runtime's own
  // length, which the runtime must therefore be able to record.
  size_t lengthAt = LengthRecord(runtime.bytes());
  if (lengthAt == std::string_view::npos && o.requireSignature) {
    return Fail(runtimePath + " cannot record its own length, so an installer made from it could not find its "
                "signature (use a runtime from this build)");
  }

  int32_t date = 0;
  bool fixedDate = ParseEpoch(&date, &error);
  if (!error.empty()) return Fail(error);

  // The folder.
  ScanRules rules;
  rules.keepLinks = true;
  rules.checkDates = !fixedDate;
  if (o.defaultExcludes) rules.excludes = DefaultExcludes();
  for (const std::string &x : o.excludes) rules.excludes.push_back({x, false});
  std::vector<ScanEntry> entries;
  std::vector<std::string> leftOut;
  if (!ScanFolder(o.folder, rules, &entries, &leftOut, &error)) return Fail(error);
  if (!leftOut.empty()) {
    std::string names;
    for (size_t i = 0; i < leftOut.size() && i < 5; ++i) names += (i ? ", " : "") + leftOut[i];
    if (leftOut.size() > 5) names += " and " + std::to_string(leftOut.size() - 5) + " more";
    fprintf(stderr,
            "velmox-build: left out version control folders and editor backups: %s "
            "(--no-default-excludes keeps them)\n",
            names.c_str());
  }
  bool hasMain = false, hasInteractive = false;
  for (const ScanEntry &e : entries) {
    if (e.rel == "allow_interactive" && !e.isDir && !e.isLink) hasInteractive = true;
    if (Reserved(e, o.tk)) {
      return Fail(o.folder + "/" + e.rel + ": this path is reserved for the payload's own files");
    }
    if (e.rel == "main.tcl" && !e.isDir && !e.isLink) hasMain = true;
  }
  if (!o.interactive && !hasMain) {
    return Fail(o.folder + " has no main.tcl (use --interactive for a kit that runs as a shell)");
  }
  if (o.interactive && hasMain) {
    return Fail(o.folder + " has a main.tcl, which would run instead of the shell that --interactive asks for");
  }
  if (o.tclCheck && !CheckScripts(o.folder, entries)) {
    return Fail("the installer would not work: fix the scripts above (or build with --no-tcl-check)");
  }

  if (!fixedDate) {
    for (const ScanEntry &e : entries) date = std::max<int32_t>(date, int32_t(e.mtime));
  }
  int32_t fileDate = fixedDate ? date : 0;  // 0: each file's own time

  // Everything read from disk, for the output checks.
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> inputs;
  for (const ScanEntry &e : entries) {
    if (!e.isDir && !e.isLink) inputs.push_back({e.disk, {e.dev, e.ino}});
  }

  // What goes into the kit: the payload's files first, then the folder's.
  std::vector<PackSource> sources;
  std::set<std::string> dirs{"", "lib", kTclLibraryDir, kVfsDir, kHandlerDir};
  PackSource boot;
  boot.path = kBootName;
  if (!o.boot.empty()) {
    if (!ReadWholeFile(o.boot, &boot.data, &error, 64 << 20)) return Fail(error);
    std::pair<uint64_t, uint64_t> id;
    if (Identity(o.boot, &id)) inputs.push_back({o.boot, id});
  } else {
    boot.data.assign(reinterpret_cast<const char *>(payloadBoot), payloadBootSize);
  }
  boot.date = date;
  boot.level = 9;
  // Compressed even where that saves nothing: the runtime evaluates the
  // record before anything can check the kit, and inflating it is what
  // catches a damaged record (its checksum) before a wrong run.
  boot.mustCompress = true;
  sources.push_back(std::move(boot));
  if (o.interactive && !hasInteractive) {
    PackSource marker;
    marker.path = "allow_interactive";
    marker.date = date;
    sources.push_back(std::move(marker));
  }
  std::vector<ScanEntry> lib;
  ScanRules libRules;
  libRules.checkDates = !fixedDate;
  if (!ScanFolder(tclLibrary, libRules, &lib, nullptr, &error)) return Fail("the Tcl library: " + error);
  if (!SelectEncodings(o.encodings, &lib, &error)) return Fail(error);
  AddTree(kTclLibraryDir, fileDate, 9, lib, &sources, &dirs);
  // Every start reads init.tcl: stored as it is, it costs no inflation
  // (about 6% of a hello installer's start) for 16 KiB more.
  for (PackSource &s : sources) {
    if (s.path == std::string(kTclLibraryDir) + "/init.tcl") s.level = 0;
  }
  for (const ScanEntry &e : lib) {
    if (!e.isDir) inputs.push_back({e.disk, {e.dev, e.ino}});
  }
  if (o.tk) {
    std::vector<ScanEntry> tk;
    if (!ScanFolder(tkScripts, libRules, &tk, nullptr, &error)) return Fail("the Tk library: " + error);
    dirs.insert(kTkDir);
    AddTree(kTkDir, fileDate, 9, tk, &sources, &dirs);
    for (const ScanEntry &e : tk) {
      if (!e.isDir) inputs.push_back({e.disk, {e.dev, e.ino}});
    }
    PackSource module;
    module.path = std::string(kTkDir) + "/" + kTkModule;
    module.disk = tkModule;
    module.date = date;
    // Stored as it is: the kit serves it from the mapped installer, where
    // inflating it cost a window's first start about a tenth of its time,
    // for some 850 KiB more.
    module.level = 0;
    sources.push_back(std::move(module));
    std::pair<uint64_t, uint64_t> id;
    if (Identity(tkModule, &id)) inputs.push_back({tkModule, id});
  }
  PackSource extra;
  extra.path = std::string(kHandlerDir) + "/kit.tcl";
  extra.data.assign(reinterpret_cast<const char *>(payloadKitExtra), payloadKitExtraSize);
  extra.date = date;
  extra.level = 9;
  sources.push_back(std::move(extra));
  PackSource index;
  index.path = std::string(kVfsDir) + "/pkgIndex.tcl";
  index.data.assign(reinterpret_cast<const char *>(payloadVfsIndex), payloadVfsIndexSize);
  index.date = date;
  index.level = 9;
  sources.push_back(std::move(index));
  for (const char *name : kVfsScripts) {
    PackSource s;
    s.path = std::string(kVfsDir) + "/" + name;
    s.disk = vfsScripts + "/" + name;
    s.date = date;
    s.level = 9;
    sources.push_back(std::move(s));
    std::pair<uint64_t, uint64_t> id;
    if (Identity(s.disk, &id)) inputs.push_back({s.disk, id});
  }
  Progress progress;
  for (const ScanEntry &e : entries) {
    if (e.isDir) {
      dirs.insert(e.rel);
      continue;
    }
    PackSource s;
    s.path = e.rel;
    s.date = fixedDate ? date : int32_t(e.mtime);
    if (e.isLink) {
      s.link = e.target;
    } else {
      s.disk = e.disk;
      s.mode = e.mode;
      s.level = LevelFor(o, e.rel);
      s.checkElf = true;
      progress.totalBytes += e.size;
    }
    sources.push_back(std::move(s));
  }
  progress.totalFiles = sources.size();
  std::sort(sources.begin(), sources.end(),
            [](const PackSource &a, const PackSource &b) { return a.path < b.path; });
  // Large files go outside the archive, which the boot loads whole: its
  // cost then does not grow with them.
  std::vector<PackSource> outside;
  {
    std::set<std::string> large;
    for (const ScanEntry &e : entries) {
      if (!e.isDir && !e.isLink && uint64_t(e.size) > o.outsideThreshold) large.insert(e.rel);
    }
    std::vector<PackSource> inside;
    for (PackSource &s : sources) (large.count(s.path) ? outside : inside).push_back(std::move(s));
    sources.swap(inside);
  }

  std::string tail;
  if (!o.tail.empty()) {
    std::string bytes;
    if (!ReadWholeFile(o.tail, &bytes, &error, kMarkerWindow)) return Fail(error);
    if (bytes.size() + kTailMarker.size() > kMarkerWindow) {
      return Fail("the tail section would be " + std::to_string(bytes.size() + kTailMarker.size()) +
                  " bytes (the marker and " + o.tail + "); at most " + std::to_string(kMarkerWindow) +
                  " are allowed");
    }
    tail = std::string(kTailMarker) + bytes;
    std::pair<uint64_t, uint64_t> id;
    if (Identity(o.tail, &id)) inputs.push_back({o.tail, id});
  }

  std::string seed;
  if (!o.signKey.empty()) {
    std::string text;
    if (!ReadWholeFile(o.signKey, &text, &error, 1 << 20)) return Fail(error);
    if (!integrity::ParseKeyFile(text, true, &seed, &error)) return Fail("cannot sign with " + o.signKey + ": " + error);
    std::pair<uint64_t, uint64_t> id;
    if (Identity(o.signKey, &id)) inputs.push_back({o.signKey, id});
  }

  if (!CheckOutput(o, runtimePath, inputs, &error)) return Fail(error);

  // The installer: runtime, signature block when signed, archive, optional
  // tail section, written aside. The installer's copy of the runtime records
  // its length; the archive carries the checksums of runtime and tail.
  AsideFile out;
  if (!out.Open(o.output, &error)) return Fail(error);
  std::string_view rt = runtime.bytes();
  if (!out.Write(rt.data(), rt.size(), &error)) return Fail(error);
  Kit kit;
  {
    integrity::Hasher sum;
    if (lengthAt == std::string_view::npos) {
      sum.Update(rt.data(), rt.size());
    } else {
      char length[8];
      for (size_t i = 0; i < 8; ++i) length[i] = char((uint64_t(rt.size()) >> (8 * i)) & 0xff);
      if (!out.WriteAt(lengthAt, length, sizeof length, &error)) return Fail(error);
      sum.Update(rt.data(), lengthAt);
      sum.Update(length, sizeof length);
      sum.Update(rt.data() + lengthAt + 8, rt.size() - lengthAt - 8);
    }
    kit.around = {true, sum.Digest(), rt.size(), integrity::Checksum(tail), tail.size()};
  }
  // The signature block sits between the runtime and the archive, where
  // the runtime finds it (at its own length) and the locator never looks;
  // the files kept outside the archive follow it.
  size_t blockSize = seed.empty() ? 0 : integrity::kSignatureBlockSize;
  uint64_t front = rt.size() + blockSize;

  // Reading and compressing, in parallel. The progress display is for a
  // person watching a large folder being packed.
  progress.show = isatty(2) && (progress.totalBytes > (64u << 20) || progress.totalFiles > 2000);
  PackJob job;
  job.threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  job.arch = arch;
  job.start = 8;  // after the archive's header
  job.limit = kArchiveLimit;
  job.progress = &progress.counters;
  job.tick = ShowProgress;
  job.tickArg = &progress;
  kit.dirs.assign(dirs.begin(), dirs.end());  // sorted: parents before children
  std::vector<std::string> warnings;
  // The files kept outside first, one after the other from the front on:
  // the archive starts where they end.
  std::vector<KitFile> outsideFiles;
  uint64_t outsideEnd = 0;
  bool packed = true;
  if (!outside.empty()) {
    PackJob big = job;
    big.start = 0;
    big.limit = uint64_t(INT64_MAX) - front;
    big.limitMessage = "the installer would be larger than 8 EiB";
    big.maxContent = uint64_t(INT64_MAX);
    AsideSink bigSink(&out, front);
    packed = PackAll(&outside, big, &bigSink, &outsideFiles, &outsideEnd, &warnings, &error);
  }
  uint64_t base = front + outsideEnd;
  AsideSink sink(&out, base);
  uint64_t end = 0;
  if (packed) packed = PackAll(&sources, job, &sink, &kit.files, &end, &warnings, &error);
  if (progress.shown) fprintf(stderr, "\n");
  if (!packed) return Fail(error);
  for (const std::string &w : warnings) Warn(w);
  for (KitFile &f : outsideFiles) {
    f.outside = true;
    f.storedAt = outsideEnd - f.storedAt;  // counted back from the archive's first byte
    kit.files.push_back(std::move(f));
  }
  std::stable_sort(kit.files.begin(), kit.files.end(),
                   [](const KitFile &a, const KitFile &b) { return a.path < b.path; });

  std::string header, rest;
  // Installers without checks only serve to measure what the checks cost.
  const char *noChecks = getenv("VELMOX_BUILD_NO_CHECKS");
  if (!EncodeArchiveEnd(&kit, end, &header, &rest, &error, noChecks == nullptr || *noChecks == '\0')) {
    return Fail(error);
  }
  uint64_t archiveEnd = base + end + rest.size();
  uint64_t total = archiveEnd + tail.size();
  if (!out.WriteAt(base, header.data(), header.size(), &error) ||
      !out.WriteAt(base + end, rest.data(), rest.size(), &error) ||
      !out.WriteAt(archiveEnd, tail.data(), tail.size(), &error)) {
    return Fail(error);
  }
  if (!seed.empty()) {
    // Signed over what was written, read back from the file in pieces.
    integrity::SignatureBlock sig;
    sig.flags = o.requireSignature ? integrity::kRequireSignature : 0;
    auto read = [&out](uint64_t pos, char *data, size_t len) {
      std::string ignored;
      return out.ReadAt(pos, data, len, &ignored);
    };
    if (!integrity::SignFile(read, rt.size(), total, seed, &sig, &error)) return Fail(error + " " + out.temp());
    std::string block = integrity::FormatSignatureBlock(sig);
    if (!out.WriteAt(rt.size(), block.data(), block.size(), &error)) return Fail(error);
  }
  // Only the installer's end matters to the locator.
  std::string window(size_t(std::min<uint64_t>(total, kMarkerWindow)), '\0');
  if (!out.ReadAt(total - window.size(), &window[0], window.size(), &error)) return Fail(error);
  if (!CheckMarkerWindow(window, tail.size(), &error, total - window.size())) {
    return Fail("cannot build a loadable installer: " + error +
                " (a name, or the stored bytes of a file, near the end of the archive holds it)");
  }

  mode_t mask = umask(0);
  umask(mask);
  if (!out.Commit(total, 0777 & ~mask, &error)) return Fail(error);
  if (isatty(1)) {
    printf("velmox-build: wrote %s (%s, %zu files, %llu bytes)\n", o.output.c_str(), arch.c_str(),
           kit.files.size(), (unsigned long long)total);
  }
  return 0;
}

}  // namespace builder
