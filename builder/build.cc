// velmox-build build: folder in, installer out.
#include <elf.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "builder/commands.h"
#include "builder/encodings.h"
#include "builder/fileio.h"
#include "builder/kit.h"
#include "builder/locate.h"
#include "builder/pack.h"
#include "builder/scan.h"
#include "integrity/checksum.h"
#include "integrity/signature.h"

extern const unsigned char payloadBoot[];
extern const size_t payloadBootSize;
extern const unsigned char payloadVfsIndex[];
extern const size_t payloadVfsIndexSize;

namespace builder {
namespace {

// Where the kit keeps what the payload brings; a folder may not use them.
constexpr const char *kBootName = "boot.tcl";
constexpr const char *kTclLibraryDir = "lib/tcl8.6";
constexpr const char *kVfsDir = "lib/vfs1.4.2";
// tclvfs's scripts that the kit carries (the rest serve other handlers).
const char *const kVfsScripts[] = {"mk4vfs.tcl", "tarvfs.tcl", "vfslib.tcl", "vfsUtils.tcl", "zipvfs.tcl"};

int Fail(const std::string &message) {
  fprintf(stderr, "velmox-build: %s\n", message.c_str());
  return 1;
}

// Whether the folder's entry would clash with the payload. The runtime
// finds the boot record by name without regard to letter case, so any
// spelling of boot.tcl would make a second one.
bool Reserved(const ScanEntry &e) {
  for (const char *r : {kTclLibraryDir, kVfsDir}) {
    std::string p = r;
    if (e.rel == p || e.rel.compare(0, p.size() + 1, p + "/") == 0) return true;
  }
  std::string lower = e.rel;
  for (char &c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == kBootName || (e.rel == "lib" && !e.isDir);
}

// The architecture of an ELF executable, or "" when it is none we build.
std::string ElfArch(const std::string &bytes) {
  if (bytes.size() < sizeof(Elf32_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return "";
  uint16_t machine = uint16_t(uint8_t(bytes[18]) | uint8_t(bytes[19]) << 8);
  if (machine == EM_X86_64) return "x86_64";
  if (machine == EM_386) return "i386";
  return "";
}

// Writes the runtime's length into the record that its early checks read
// (see app/layout/earlycheck.h): the installer's copy of the runtime then
// knows its own length, whatever was done to the runtime file after it
// was linked (stripped, for instance). False when the runtime has no such
// record (one from an older build).
bool RecordLength(std::string *runtime) {
  const std::string magic = "velmox-length-->";
  size_t at = runtime->find(magic);
  if (at == std::string::npos || at + magic.size() + 8 > runtime->size()) return false;
  for (size_t i = 0; i < 8; ++i) (*runtime)[at + magic.size() + i] = char((uint64_t(runtime->size()) >> (8 * i)) & 0xff);
  return true;
}

std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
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
  bool shown = false;
};

void ShowProgress(void *arg) {
  Progress *p = static_cast<Progress *>(arg);
  size_t f = p->counters.files.load();
  uint64_t b = p->counters.bytes.load();
  int pct = p->totalBytes ? int(b * 100 / p->totalBytes) : 100;
  fprintf(stderr, "\rvelmox-build: packing %zu/%zu files, %llu/%llu MiB (%d%%) ", f, p->totalFiles,
          (unsigned long long)(b >> 20), (unsigned long long)(p->totalBytes >> 20), pct);
  p->shown = true;
}

void AddTree(const std::string &kitRoot, int32_t date, int level,
             std::vector<ScanEntry> *entries, std::vector<PackSource> *sources, std::set<std::string> *dirs) {
  for (const ScanEntry &e : *entries) {
    std::string rel = kitRoot + "/" + e.rel;
    if (e.isDir) {
      dirs->insert(rel);
      continue;
    }
    PackSource s;
    s.path = rel;
    s.disk = e.disk;
    s.date = date != 0 ? date : int32_t(e.mtime);
    s.level = level;
    sources->push_back(std::move(s));
  }
}

}  // namespace

int BuildInstaller(const BuildOptions &o) {
  std::string error;
  // The runtime.
  std::string arch = o.arch;
  std::string runtimePath = o.runtime;
  if (runtimePath.empty()) {
    if (arch.empty()) arch = sizeof(void *) == 8 ? "x86_64" : "i386";
    runtimePath = SelfDir() + "/../" + arch + "/velmox";
  }
  std::string runtime;
  if (!ReadWholeFile(runtimePath, &runtime, &error)) {
    return Fail(error + (o.runtime.empty() ? " (build the runtime for " + arch + ", or name one with --runtime)" : ""));
  }
  std::string runtimeArch = ElfArch(runtime);
  if (runtimeArch.empty()) return Fail(runtimePath + " is not an x86_64 or i386 executable");
  if (!arch.empty() && arch != runtimeArch) {
    return Fail(runtimePath + " is an " + runtimeArch + " runtime, not " + arch);
  }
  {
    Placement p;
    std::string ignored;
    if (LocateArchive(runtime, &p, &ignored)) {
      return Fail(runtimePath + " already carries an archive: give the bare runtime");
    }
  }

  // An installer that checks its signature finds it at the runtime's own
  // length, which the runtime must therefore be able to record.
  if (!RecordLength(&runtime) && o.requireSignature) {
    return Fail(runtimePath + " cannot record its own length, so an installer made from it could not find its "
                "signature (use a runtime from this build)");
  }

  // The folder.
  std::vector<ScanEntry> entries;
  if (!ScanFolder(o.folder, &entries, &error)) return Fail(error);
  bool hasMain = false, hasInteractive = false;
  for (const ScanEntry &e : entries) {
    if (e.rel == "allow_interactive" && !e.isDir) hasInteractive = true;
    if (Reserved(e)) {
      return Fail(o.folder + "/" + e.rel + ": this path is reserved for the payload's own files");
    }
    if (e.rel == "main.tcl" && !e.isDir) hasMain = true;
  }
  if (!o.interactive && !hasMain) {
    return Fail(o.folder + " has no main.tcl (use --interactive for a kit that runs as a shell)");
  }
  if (o.interactive && hasMain) {
    return Fail(o.folder + " has a main.tcl, which would run instead of the shell that --interactive asks for");
  }

  int32_t date = 0;
  bool fixedDate = ParseEpoch(&date, &error);
  if (!error.empty()) return Fail(error);
  if (!fixedDate) {
    for (const ScanEntry &e : entries) date = std::max<int32_t>(date, int32_t(e.mtime));
  }
  int32_t fileDate = fixedDate ? date : 0;  // 0: each file's own time

  // What goes into the kit: the payload's files first, then the folder's.
  std::vector<PackSource> sources;
  std::set<std::string> dirs{"", "lib", kTclLibraryDir, kVfsDir};
  PackSource boot;
  boot.path = kBootName;
  if (!o.boot.empty()) {
    if (!ReadWholeFile(o.boot, &boot.data, &error)) return Fail(error);
  } else {
    boot.data.assign(reinterpret_cast<const char *>(payloadBoot), payloadBootSize);
  }
  boot.date = date;
  boot.level = 9;
  boot.mustCompress = true;
  sources.push_back(std::move(boot));
  if (o.interactive && !hasInteractive) {
    PackSource marker;
    marker.path = "allow_interactive";
    marker.date = date;
    sources.push_back(std::move(marker));
  }
  std::vector<ScanEntry> lib;
  if (!ScanFolder(o.tclLibrary, &lib, &error)) return Fail("the Tcl library: " + error);
  if (!SelectEncodings(o.encodings, &lib, &error)) return Fail(error);
  AddTree(kTclLibraryDir, fileDate, 9, &lib, &sources, &dirs);
  PackSource index;
  index.path = std::string(kVfsDir) + "/pkgIndex.tcl";
  index.data.assign(reinterpret_cast<const char *>(payloadVfsIndex), payloadVfsIndexSize);
  index.date = date;
  index.level = 9;
  sources.push_back(std::move(index));
  for (const char *name : kVfsScripts) {
    PackSource s;
    s.path = std::string(kVfsDir) + "/" + name;
    s.disk = o.vfsScripts + "/" + name;
    s.date = date;
    s.level = 9;
    sources.push_back(std::move(s));
  }
  Progress progress;
  for (const ScanEntry &e : entries) {
    if (e.isDir) {
      dirs.insert(e.rel);
      continue;
    }
    PackSource s;
    s.path = e.rel;
    s.disk = e.disk;
    s.date = fixedDate ? date : int32_t(e.mtime);
    s.level = LevelFor(o, e.rel);
    sources.push_back(std::move(s));
  }
  progress.totalFiles = sources.size();
  for (const PackSource &s : sources) {
    struct stat st;
    progress.totalBytes += s.disk.empty() ? s.data.size() : stat(s.disk.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  std::sort(sources.begin(), sources.end(),
            [](const PackSource &a, const PackSource &b) { return a.path < b.path; });

  // Reading and compressing, in parallel. The progress display is for a
  // person watching a large folder being packed.
  bool showProgress = isatty(2) && (progress.totalBytes > (64u << 20) || progress.totalFiles > 2000);
  unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  Kit kit;
  kit.dirs.assign(dirs.begin(), dirs.end());  // sorted: parents before children
  bool packed = PackAll(&sources, &kit.files, threads, &progress.counters, showProgress ? ShowProgress : nullptr,
                        &progress, &error);
  if (progress.shown) fprintf(stderr, "\n");
  if (!packed) return Fail(error);

  // The installer: runtime, archive, optional tail section. The archive
  // carries the checksums of the other two.
  std::string tail;
  if (!o.tail.empty()) {
    std::string bytes;
    if (!ReadWholeFile(o.tail, &bytes, &error)) return Fail(error);
    if (bytes.size() + kTailMarker.size() > kMarkerWindow) {
      return Fail("the tail section would be " + std::to_string(bytes.size() + kTailMarker.size()) +
                  " bytes (the marker and " + o.tail + "); at most " + std::to_string(kMarkerWindow) +
                  " are allowed");
    }
    tail = std::string(kTailMarker) + bytes;
  }
  kit.around = {true, integrity::Checksum(runtime), runtime.size(), integrity::Checksum(tail), tail.size()};
  std::string seed;
  if (!o.signKey.empty()) {
    std::string text;
    if (!ReadWholeFile(o.signKey, &text, &error)) return Fail(error);
    if (!integrity::ParseKeyFile(text, true, &seed, &error)) return Fail("cannot sign with " + o.signKey + ": " + error);
  }
  std::string archive;
  size_t fileCount = kit.files.size();
  // Installers without checks only serve to measure what the checks cost.
  const char *noChecks = getenv("VELMOX_BUILD_NO_CHECKS");
  if (!EncodeArchive(&kit, &archive, &error, noChecks == nullptr || *noChecks == '\0')) return Fail(error);
  // The signature block sits between the runtime and the archive, where
  // the runtime finds it (at its own length) and the locator never looks.
  std::string block;
  if (!seed.empty()) {
    integrity::SignatureBlock sig;
    sig.flags = o.requireSignature ? integrity::kRequireSignature : 0;
    if (!integrity::Sign({runtime, {archive, tail}}, seed, &sig, &error)) return Fail(error);
    block = integrity::FormatSignatureBlock(sig);
  }
  // Only the installer's end matters to the locator.
  size_t total = runtime.size() + block.size() + archive.size() + tail.size();
  std::string end;
  for (const std::string *part : {&runtime, &block, &archive, &tail}) end += std::string_view(*part).substr(
      part->size() > kMarkerWindow ? part->size() - kMarkerWindow : 0);
  if (end.size() > kMarkerWindow) end.erase(0, end.size() - kMarkerWindow);
  if (!CheckMarkerWindow(end, tail.size(), &error, total - end.size())) {
    return Fail("cannot build a loadable installer: " + error +
                " (a name, or the stored bytes of a file, near the end of the archive holds it)");
  }

  AsideFile out;
  mode_t mask = umask(0);
  umask(mask);
  if (!out.Open(o.output, &error) || !out.Write(runtime.data(), runtime.size(), &error) ||
      !out.Write(block.data(), block.size(), &error) || !out.Write(archive.data(), archive.size(), &error) || !out.Write(tail.data(), tail.size(), &error) ||
      !out.Commit(0777 & ~mask, &error)) {
    return Fail(error);
  }
  if (isatty(1)) {
    printf("velmox-build: wrote %s (%s, %zu files, %zu bytes)\n", o.output.c_str(), runtimeArch.c_str(),
           fileCount, total);
  }
  return 0;
}

}  // namespace builder
